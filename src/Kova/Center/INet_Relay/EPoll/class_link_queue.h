// The one-way packets (events, broadcasts, information values, commands) waiting on one TCP
// connection, apart from its calls, returns, acknowledgements and control, which go first: the
// send pump takes one of these only when nothing else waits, so a call across the link is never
// queued behind a burst.
//
// The same rules as the center's backlog for a local process that falls behind, by the same
// classes: bounded by count (c_backlog_capacity) and by the bytes of packet memory its packets
// hold (the share of one process); beyond a bound a packet fares by the overflow policy (an event
// or broadcast is dropped and counted, a value or command replaces the older one of its stream).
// Above its mark the queue presses: the center thread takes nothing from its pipe, so that the
// publisher waits as on one host while its packets cannot leave; still above it c_behind_s later
// the connection has fallen behind (class_behind_clock) and presses no more until it has come
// down to its mark.
//
// Guarded by the record's send_queue_lock: the center thread offers, the send pump takes, the
// center thread marks the presses that have lasted. The number of pressing queues of the process
// is an atomic the center thread reads without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "Kova/Center/Center_Relay/class_pipe_backlog.h"
#include "Kova/Common/Global/class_behind_clock.h"
#include "Kova/Common/Global/class_drop_count.h"
#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/struct_token.h"

namespace Kova {
namespace Center {
namespace INet_Relay {
namespace EPoll {

class class_link_queue {
public:
    typedef Center_Relay::class_pipe_backlog::enum_offer enum_offer;

    // in_capacity: the packets its ring keeps (tests ask for fewer).
    explicit class_link_queue(std::size_t in_capacity = Common::Global::c_backlog_capacity);
    // What still waits is released.
    ~class_link_queue();
    class_link_queue(const class_link_queue&) = delete;
    class_link_queue& operator=(const class_link_queue&) = delete;

    // The packets of the kinds that wait here: those that may be dropped or replaced.
    static bool is_one_way(const struct_packet& in_pkt) {
        return in_pkt.get_overflow_rule() != struct_packet::enum_overflow::keep;
    }

    // Offers in_token, a one-way packet, by its rule. Appended or replacing: the queue has it.
    // Dropped (an event beyond the bound; the older one of a replace is freed): freed and
    // counted. Refused (a value of a new stream with the ring full of others): counted, and it
    // stays the caller's, to be answered busy.
    enum_offer proc_offer(struct_token& io_token, const struct_packet* pin_pkt);

    bool empty() const { return m_queue.empty(); }
    std::size_t size() const { return m_queue.size(); }
    // The front packet, now the pump's. True when that ended a press (the center thread waits for
    // word of it).
    bool proc_take_front(struct_token& out_token);
    // Every packet, in order, into out_tokens (a closing connection sends or returns them).
    void proc_take_all(std::vector<struct_token>& out_tokens);

    // A press that has lasted c_behind_s at in_now falls behind. True while it still presses;
    // *pio_wait_s is lowered to the time until it falls behind.
    bool proc_mark_behind(Common::Global::class_behind_clock::clock_t::time_point in_now, double* pio_wait_s);
    bool is_pressing() const { return m_pressure.is_pressing(); }
    // Queues of this process that press now.
    static std::size_t get_pressing_count() { return s_pressing.load(std::memory_order_relaxed); }

    std::size_t get_dropped_count() const { return m_dropped.get_count(); }
    std::size_t get_replaced_count() const { return m_replaced; }

private:
    // Its size changed: whether it is above its mark. True when a press ended.
    bool proc_update_pressure();
    void proc_end_press();

    Center_Relay::class_pipe_backlog m_queue;
    Common::Global::class_behind_clock m_pressure;
    Common::Global::class_drop_count m_dropped;
    std::size_t m_replaced;
    static std::atomic<std::size_t> s_pressing;
};

}  // namespace EPoll
}  // namespace INet_Relay
}  // namespace Center
}  // namespace Kova
