/*
 * Queues one connection's one-way packets in a class_pipe_backlog, which has no room past its ring
 * here, and tracks its own press in m_pressure. The process-wide count of pressing queues is kept
 * in s_pressing. proc_offer acts on the ring's offer, freeing or counting as the case needs.
 * proc_take_front and proc_take_all drain the queue, and each size change runs
 * proc_update_pressure. The caller must hold the connection's lock across these calls.
 */
#include "Kova/Center/INet_Relay/EPoll/class_link_queue.h"

#include <algorithm>
#include <chrono>

#include "Kova/Common/Global/kova_flow_bounds.h"
#include "Kova/Common/Global/kova_global.h"
#include "Kova/Common/Global/kova_send.h"
#include "Kova/Common/Interface/kova_memory_interface.h"

namespace Kova {
namespace Center {
namespace INet_Relay {
namespace EPoll {

using Common::Global::class_behind_clock;
using Common::Interface::get_header;
using Common::Interface::safe_free_token;

// Shared by every queue in the process; relaxed order suffices since it is only a count that is
// read.
std::atomic<std::size_t> class_link_queue::s_pressing(0);

class_link_queue::class_link_queue(std::size_t in_capacity)
    : m_queue(Common::Global::get_process_share(), in_capacity, Common::Global::c_link_soft_count),
      m_dropped("one-way packet dropped: its connection's queue at its bound"),
      m_replaced(0) {}

class_link_queue::~class_link_queue() {
    // Ending a press first keeps s_pressing from counting a queue that no longer exists.
    proc_end_press();
    for (; !m_queue.empty(); m_queue.pop_front()) {
        struct_token token = m_queue.front();
        safe_free_token(token, __FILE__, __LINE__);
    }
}

class_link_queue::enum_offer class_link_queue::proc_offer(struct_token& io_token, const struct_packet* pin_pkt) {
    struct_token out;
    // false: one-way packets never use room past the ring.
    const enum_offer offer = m_queue.proc_offer(
        io_token, pin_pkt->get_overflow_rule(), false, pin_pkt->get_held_bytes(),
        [pin_pkt](const struct_token& in_waiting) { return get_header(in_waiting)->is_same_stream(*pin_pkt); }, &out);
    proc_update_pressure();
    switch (offer) {
        case enum_offer::append:
            io_token.reset();
            break;
        case enum_offer::replace:
            ++m_replaced;
            safe_free_token(out, __FILE__, __LINE__);
            io_token.reset();
            break;
        case enum_offer::evict:
            m_dropped.proc_count(out, __FILE__, __LINE__);
            safe_free_token(out, __FILE__, __LINE__);
            io_token.reset();
            break;
        case enum_offer::drop:
            m_dropped.proc_count(io_token, __FILE__, __LINE__);
            safe_free_token(io_token, __FILE__, __LINE__);
            break;
        case enum_offer::refuse:
            // Counted but not freed; the token stays with the caller for its busy answer.
            m_dropped.proc_count(io_token, __FILE__, __LINE__);
            break;
    }
    return offer;
}

bool class_link_queue::proc_take_front(struct_token& out_token) {
    // This expects a non-empty queue.
    out_token = m_queue.front();
    m_queue.pop_front();
    // With room again, the drop run ends and its count is reported.
    if (m_queue.has_room(0)) m_dropped.proc_end_run(__FILE__, __LINE__);
    return proc_update_pressure();
}

void class_link_queue::proc_take_all(std::vector<struct_token>& out_tokens) {
    for (; !m_queue.empty(); m_queue.pop_front()) out_tokens.push_back(m_queue.front());
    m_dropped.proc_end_run(__FILE__, __LINE__);
    // An empty queue is below its mark, so any press ends.
    proc_end_press();
}

bool class_link_queue::proc_update_pressure() {
    if (m_queue.is_above_mark()) {
        if (m_pressure.proc_above(class_behind_clock::clock_t::now())) s_pressing.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // A queue that is behind or not pressing clears without waking anyone; only the end of a real
    // press returns true.
    if (m_pressure.proc_clear() != class_behind_clock::enum_state::pressing) return false;
    s_pressing.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void class_link_queue::proc_end_press() {
    if (m_pressure.proc_clear() == class_behind_clock::enum_state::pressing)
        s_pressing.fetch_sub(1, std::memory_order_relaxed);
}

bool class_link_queue::proc_mark_behind(class_behind_clock::clock_t::time_point in_now, double* pio_wait_s) {
    // Queues that are behind or not pressing do not touch the wait.
    if (!m_pressure.is_pressing()) return false;
    if (m_pressure.proc_mark_behind(in_now)) {
        s_pressing.fetch_sub(1, std::memory_order_relaxed);
        Common::Global::kova_debug_send('C', struct_token(), __FILE__, __LINE__,
                                        "a connection falls behind: %zu one-way packets wait on it, they press no longer",
                                        m_queue.size());
        return false;
    }
    *pio_wait_s = std::min(*pio_wait_s, std::chrono::duration<double>(m_pressure.get_behind_at() - in_now).count());
    return true;
}

}  // namespace EPoll
}  // namespace INet_Relay
}  // namespace Center
}  // namespace Kova
