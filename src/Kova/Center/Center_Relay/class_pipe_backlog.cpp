/*
 * Keeps the packets waiting for one pipe in a fixed ring, with a deque behind it for what the ring
 * cannot take. Every removal ends in proc_move_up, so the overflow's front refills the ring in
 * arrival order. Each slot's bytes are charged to this backlog and to the host's waiting count
 * when it enters, and are taken off when it leaves.
 */
#include "Kova/Center/Center_Relay/class_pipe_backlog.h"

namespace Kova {
namespace Center {
namespace Center_Relay {

// A capacity of 0 becomes 1, so the modulo in at() never divides by zero.
class_pipe_backlog::class_pipe_backlog(std::size_t in_byte_bound, std::size_t in_capacity, std::size_t in_soft_count)
    : m_capacity(in_capacity != 0 ? in_capacity : 1),
      m_slots(new struct_slot[m_capacity]),
      m_head(0),
      m_size(0),
      m_bytes(0),
      m_byte_bound(in_byte_bound),
      m_soft_count(in_soft_count) {}

void class_pipe_backlog::push_back(const struct_token& in_token, enum_rule in_rule, std::size_t in_bytes) {
    const struct_slot s{in_token, static_cast<std::uint32_t>(in_bytes), in_rule, clock_t::now()};
    if (m_size < m_capacity && m_overflow.empty())
        at(m_size++) = s;
    else
        m_overflow.push_back(s);
    m_bytes += s.bytes;
    General_Common::Memory::proc_charge_waiting(s.bytes, 1);
}

class_pipe_backlog::clock_t::time_point class_pipe_backlog::get_oldest_kept_at() const {
    // The overflow moves up whenever the ring has room: the ring's front is the oldest.
    return m_size != 0 ? at(0).kept_at : clock_t::time_point::max();
}

// The host's waiting count is given back the slot's bytes and one packet, the reverse of the
// charge push_back makes.
void class_pipe_backlog::proc_uncount(const struct_slot& in_slot) {
    m_bytes -= in_slot.bytes;
    General_Common::Memory::proc_charge_waiting(-static_cast<std::int64_t>(in_slot.bytes), -1);
}

void class_pipe_backlog::pop_front() { pop_front(1); }

// The loop stops early once the ring is empty. Example: with capacity 4, head 3 and a count of 2,
// the head moves 3 to 0 to 1.
void class_pipe_backlog::pop_front(std::size_t in_count) {
    for (std::size_t i = 0; i < in_count && m_size != 0; ++i) {
        proc_uncount(m_slots[m_head]);
        m_head = (m_head + 1) % m_capacity;
        --m_size;
    }
    proc_move_up();
}

void class_pipe_backlog::proc_move_up() {
    for (; m_size < m_capacity && !m_overflow.empty(); m_overflow.pop_front()) at(m_size++) = m_overflow.front();
}

// The ring is read before the overflow, because that is the order in which the packets arrived.
std::size_t class_pipe_backlog::copy_front(struct_token* pout_tokens, std::size_t in_max) const {
    std::size_t n = 0;
    for (; n < in_max && n < m_size; ++n) pout_tokens[n] = at(n).token;
    for (std::size_t i = 0; n < in_max && i < m_overflow.size(); ++i) pout_tokens[n++] = m_overflow[i].token;
    return n;
}

// Later slots shift down by one to keep the order, so in_offset must be a ring offset below
// m_size.
void class_pipe_backlog::erase(std::size_t in_offset) {
    proc_uncount(at(in_offset));
    for (std::size_t i = in_offset; i + 1 < m_size; ++i) at(i) = at(i + 1);
    --m_size;
    proc_move_up();
}

}  // namespace Center_Relay
}  // namespace Center
}  // namespace Kova
