// What the one-way packets (events, values, commands) waiting in this process's serial queues
// hold, counted once per packet however many queues it waits in: a fixed table of c_slots
// charges (the count bound, taken at its creation, so that charging allocates nothing) and
// a total of bytes (the byte bound, the process's share of the packet memory). A listener
// takes a charge for a packet before it queues it, each queue entry adds to it, and the charge
// is given back with its last entry. The byte bound comes with each take, since the memory's
// size is known only once the SDK has opened it. Every charge is also counted in the host's count
// of what waits (class_host_waiting), by this process, which alone changes its queues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Kova/Common/Global/kova_flow_bounds.h"

namespace Kova {
namespace SDK {
namespace SDK_Processor {

class class_queue_charges {
public:
    static constexpr std::uint32_t c_slots = Common::Global::c_queue_charge_slots;
    // An entry that holds no charge.
    static constexpr std::uint32_t c_none = 0xFFFFFFFFu;

    class_queue_charges();
    class_queue_charges(const class_queue_charges&) = delete;
    class_queue_charges& operator=(const class_queue_charges&) = delete;

    // A charge of in_bytes, held once by the caller; c_none when either bound is reached
    // (in_byte_bound 0: no bound by bytes; in_count: charges held at most, c_slots at most), or
    // for a process that has fallen behind (in_behind) when the host's count of what waits has no
    // room (class_host_waiting).
    std::uint32_t take(std::size_t in_bytes, std::size_t in_byte_bound, bool in_behind = false,
                       std::size_t in_count = c_slots);
    // As take, but while a bound is reached waits for a charge to come back, until in_until; the
    // count must first come down to in_resume (at most in_count - 1), so that a waiter presses a
    // few packets at a time rather than waking at every callback's end.
    std::uint32_t take_until(std::size_t in_bytes, std::size_t in_byte_bound,
                             std::chrono::steady_clock::time_point in_until, std::size_t in_count = c_slots,
                             std::size_t in_resume = c_slots - 1);
    // When the oldest charge held now was taken (the time point's maximum when none is).
    std::chrono::steady_clock::time_point get_oldest_taken_at() const;
    // One more holder of in_slot (c_none: nothing).
    void add(std::uint32_t in_slot);
    // One holder less of in_slot (c_none: nothing); the last gives the charge back.
    void release(std::uint32_t in_slot);
    // in_slot now charges in_bytes (c_none: nothing): a newer packet of one stream that took the
    // older one's place holds its charge, or every such replacement would free a charge for the
    // next packet while the newer one waits beside it uncounted.
    void recharge(std::uint32_t in_slot, std::size_t in_bytes);

    std::size_t get_count() const { return m_count.load(std::memory_order_relaxed); }
    std::size_t get_bytes() const { return m_bytes.load(std::memory_order_relaxed); }

private:
    // With m_free_lock held.
    std::uint32_t take_locked(std::size_t in_bytes, std::size_t in_byte_bound, bool in_behind, std::size_t in_count);

    struct struct_slot {
        std::atomic<std::uint32_t> holders{0};
        std::size_t bytes = 0;  // under m_free_lock
        // Under m_free_lock: when it was taken; the maximum while it is free.
        std::chrono::steady_clock::time_point taken_at = std::chrono::steady_clock::time_point::max();
    };

    std::unique_ptr<struct_slot[]> m_slots;
    mutable std::mutex m_free_lock;  // guards the free list
    std::condition_variable m_given_back;  // a charge went back to the free list
    std::size_t m_wake_count = c_slots;     // under m_free_lock: a release wakes waiters at or below
    std::unique_ptr<std::uint32_t[]> m_free;
    std::uint32_t m_free_count;
    std::atomic<std::size_t> m_count{0};
    std::atomic<std::size_t> m_bytes{0};
};

}  // namespace SDK_Processor
}  // namespace SDK
}  // namespace Kova
