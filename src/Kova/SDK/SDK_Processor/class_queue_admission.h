// The admission of one-way packets (events, values, commands) into this process's serial
// queues: each is charged once against the queues' bounds (class_queue_charges), however many
// queues it waits in. A listener that finds c_queue_press_count charges held (or the bytes at
// their bound) presses: it waits for a charge to come back, taking nothing more from the listen
// pipe, so that the center's backlog for the process grows and the center holds the publishers
// back while the callbacks catch up. Once the oldest charge held has waited c_behind_s, the
// process has fallen behind (class_behind_clock): its callbacks have stopped, or take a packet
// more slowly than that. It presses no more, its queues take up to their bounds, and beyond them
// its packets fare by the overflow policy (class_overflow_policy), until its queues have come
// down to their marks. What is dropped is counted, a run at a time.
// Whatever the bound, a reader behind a stream (its oldest entry waiting c_newest_after_s) is
// on the newest of it: a value or command replaces the older one of its stream waiting, and
// one that reaches the front with a newer one behind it is passed over.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Kova/Common/Global/class_behind_clock.h"
#include "Kova/Common/Global/class_drop_count.h"
#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/struct_token.h"
#include "Kova/SDK/SDK_Processor/class_queue_charges.h"
#include "Kova/SDK/SDK_Processor/class_thread_qbuffer.h"

namespace Kova {
namespace SDK {
namespace SDK_Processor {

class class_queue_admission {
public:
    // A packet's charge as its listener holds it until the packet is queued everywhere.
    struct struct_admission {
        std::uint32_t charge = class_queue_charges::c_none;
        bool over_bound = false;  // a one-way packet that found the charges at their bound
    };
    // What became of a packet offered to a queue past its bound.
    enum class enum_offer { append, replace, drop };

    class_queue_admission();
    class_queue_admission(const class_queue_admission&) = delete;
    class_queue_admission& operator=(const class_queue_admission&) = delete;

    // The charge of in_packet (none for the kinds the policy keeps), waiting for one while the
    // process presses; room after a run of drops tells the run. The caller holds the serial lock.
    struct_admission proc_admit(const struct_packet& in_packet);
    // The listener's own hold of the charge goes (c_none: nothing).
    void proc_release(std::uint32_t in_charge) { m_charges.release(in_charge); }
    // Applies the overflow policy to in_packet for pin_object offered to io_queue (the caller
    // holds its lock):
    // replace takes the older entry of its stream out, and *io_charge becomes that entry's
    // charge, which the new one holds; drop: the caller leaves the packet out and counts it.
    enum_offer proc_offer(class_thread_qbuffer& io_queue, const struct_packet& in_packet, const void* pin_object,
                          const struct_admission& in_admission, std::uint32_t* io_charge);
    // Whether in_front, just taken from the front of io_queue (the caller holds its lock), is to
    // be passed over: a value or command that has waited c_newest_after_s with a newer one of its
    // stream waiting behind it. Counted as replaced; the caller releases it undelivered.
    bool proc_pass_over(const class_thread_qbuffer& in_queue, const struct_qtoken& in_front);
    // An event dropped at the bound: counted, the first of a run told to the log with in_token.
    void proc_count_drop(const struct_token& in_token) { m_dropped.proc_count(in_token, __FILE__, __LINE__); }

    class_queue_charges& get_charges() { return m_charges; }
    const class_queue_charges& get_charges() const { return m_charges; }
    std::size_t get_dropped_count() const { return m_dropped.get_count(); }
    std::size_t get_replaced_count() const { return m_replaced.load(std::memory_order_relaxed); }

private:
    // A charge for in_bytes (c_none: over the bound), pressing as the class says.
    std::uint32_t take_charge(std::size_t in_bytes, std::size_t in_byte_bound);

    class_queue_charges m_charges;
    Common::Global::class_behind_clock m_pressure;  // under the serial lock
    Common::Global::class_drop_count m_dropped;
    std::atomic<std::size_t> m_replaced{0};
};

}  // namespace SDK_Processor
}  // namespace SDK
}  // namespace Kova
