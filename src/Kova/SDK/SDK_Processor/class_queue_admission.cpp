#include "Kova/SDK/SDK_Processor/class_queue_admission.h"

#include "Kova/Common/Global/class_overflow_policy.h"
#include "Kova/Common/Global/kova_flow_bounds.h"
#include "Kova/Common/Global/kova_global.h"
#include "Kova/Common/Interface/kova_memory_interface.h"

namespace Kova {
namespace SDK {
namespace SDK_Processor {

using Common::Global::class_behind_clock;
using Common::Global::class_overflow_policy;
using Common::Global::c_mark_divisor;
using Common::Global::c_queue_press_count;

namespace {

// A value or command of in_packet's stream for pin_object (a packet handed to several objects
// waits once for each: those are not older ones of each other).
bool is_same_stream(const struct_qtoken& in_entry, const struct_packet& in_packet, const void* pin_object) {
    if (in_entry.p_barrier || in_entry.p_object != pin_object) return false;
    const struct_packet* waiting = Common::Interface::get_header(in_entry.token);
    return waiting->get_overflow_rule() == struct_packet::enum_overflow::newest && waiting->is_same_stream(in_packet);
}

// Its reader is behind in_queue, of which in_entry is the oldest: the entry has waited
// c_newest_after_s and the last callback took c_slow_callback_s (a slow callback, not a process
// slowed as a whole).
bool is_slow(const class_thread_qbuffer& in_queue, const struct_qtoken& in_entry) {
    return in_queue.m_last_callback_s >= Common::Global::c_slow_callback_s &&
           class_behind_clock::is_stale(in_entry.queued_at, class_behind_clock::clock_t::now());
}

// A serial queue as the overflow policy asks it about one offered packet. Past the charges'
// bound a queue has room for what is kept: a value or command with none of its stream waiting
// (so at most one per stream uncharged) and the kinds that take no charge.
struct struct_queue_offer {
    struct_queue_offer(class_thread_qbuffer& in_queue, const struct_packet& in_packet, const void* pin_object,
                       bool in_within)
        : m_queue(in_queue), m_packet(in_packet), mp_object(pin_object), m_within(in_within) {}
    bool is_behind() const { return !m_queue.empty() && is_slow(m_queue, m_queue.front()); }
    bool is_within_bound() const { return m_within; }
    bool find_older() {
        for (auto it = m_queue.end(); it != m_queue.begin();) {
            if (!is_same_stream(*--it, m_packet, mp_object)) continue;
            m_older = it;
            return true;
        }
        return false;
    }
    bool has_room() const { return true; }
    bool find_droppable() const { return false; }
    bool has_room_beyond() const { return false; }

    class_thread_qbuffer& m_queue;
    const struct_packet& m_packet;
    const void* const mp_object;
    const bool m_within;
    class_thread_qbuffer::iterator m_older;
};

}  // namespace

class_queue_admission::class_queue_admission() : m_dropped("event dropped: this process's queues at their bound") {}

class_queue_admission::struct_admission class_queue_admission::proc_admit(const struct_packet& in_packet) {
    struct_admission admission;
    if (in_packet.get_overflow_rule() == struct_packet::enum_overflow::keep) return admission;
    admission.charge = take_charge(in_packet.get_held_bytes(), Common::Global::get_process_share());
    admission.over_bound = admission.charge == class_queue_charges::c_none;
    // Room again after drops: the run is told with its own count.
    if (!admission.over_bound) m_dropped.proc_end_run(__FILE__, __LINE__);
    return admission;
}

std::uint32_t class_queue_admission::take_charge(std::size_t in_bytes, std::size_t in_byte_bound) {
    // Below the press mark, or fallen behind: a charge as far as the bounds allow.
    const bool behind = m_pressure.get_state() == class_behind_clock::enum_state::behind;
    std::uint32_t charge =
        m_charges.take(in_bytes, in_byte_bound, behind, behind ? class_queue_charges::c_slots : c_queue_press_count);
    if (charge != class_queue_charges::c_none) {
        if (!m_pressure.is_clear() && m_charges.get_count() <= class_queue_charges::c_slots / c_mark_divisor &&
            (in_byte_bound == 0 || m_charges.get_bytes() <= in_byte_bound / c_mark_divisor))
            m_pressure.proc_clear();
        return charge;
    }
    if (behind) return charge;
    // Presses: waits for a charge to come back until the oldest waiting has waited c_behind_s.
    const class_behind_clock::clock_t::time_point now = class_behind_clock::clock_t::now();
    m_pressure.proc_above(now);
    m_pressure.proc_follow_oldest(m_charges.get_oldest_taken_at());
    if (!m_pressure.proc_mark_behind(now)) {
        charge = m_charges.take_until(in_bytes, in_byte_bound, m_pressure.get_behind_at(), c_queue_press_count,
                                      c_queue_press_count - c_queue_press_count / c_mark_divisor);
        if (charge != class_queue_charges::c_none) return charge;
        m_pressure.proc_mark_behind(class_behind_clock::clock_t::now());
    }
    // Fallen behind (or about to: the wait ran out): what the bounds still allow.
    return m_charges.take(in_bytes, in_byte_bound, m_pressure.get_state() == class_behind_clock::enum_state::behind);
}

class_queue_admission::enum_offer class_queue_admission::proc_offer(class_thread_qbuffer& io_queue,
                                                                     const struct_packet& in_packet,
                                                                     const void* pin_object,
                                                                     const struct_admission& in_admission,
                                                                     std::uint32_t* io_charge) {
    struct_queue_offer offer(io_queue, in_packet, pin_object, !in_admission.over_bound);
    switch (class_overflow_policy::decide(offer, in_packet.get_overflow_rule())) {
    case class_overflow_policy::enum_verdict::drop: return enum_offer::drop;
    case class_overflow_policy::enum_verdict::replace: {
        // Past the bound the newer takes the older one's charge, so that the queue holds no more
        // than before; within it (a reader behind) each holds its own.
        struct_qtoken& older = *offer.m_older;
        if (in_admission.over_bound) {
            *io_charge = older.charge;
            older.charge = class_queue_charges::c_none;
            m_charges.recharge(*io_charge, in_packet.get_held_bytes());
        }
        io_queue.proc_release_entry(older);
        io_queue.erase(offer.m_older);
        m_replaced.fetch_add(1, std::memory_order_relaxed);
        return enum_offer::replace;
    }
    default: return enum_offer::append;  // charged when within the bound
    }
}

bool class_queue_admission::proc_pass_over(const class_thread_qbuffer& in_queue, const struct_qtoken& in_front) {
    if (in_front.p_barrier || in_queue.empty() || !is_slow(in_queue, in_front)) return false;
    const struct_packet* front = Common::Interface::get_header(in_front.token);
    if (front->get_overflow_rule() != struct_packet::enum_overflow::newest) return false;
    for (auto it = in_queue.rbegin(); it != in_queue.rend(); ++it)
        if (is_same_stream(*it, *front, in_front.p_object)) {
            m_replaced.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    return false;
}

}  // namespace SDK_Processor
}  // namespace SDK
}  // namespace Kova
