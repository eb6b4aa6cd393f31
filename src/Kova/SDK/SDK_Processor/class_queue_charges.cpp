/*
 * Counts the charges and bytes of queued packets in a fixed table of slots, with a stack of free
 * slot indices beside it, all guarded by m_free_lock. take and take_until pop a slot through
 * take_locked and then set its holder count to 1; add and release move that count, and the release
 * that brings it to zero pushes the slot back and may wake a waiting take_until. Each change to a
 * charge's bytes or count is also passed to the host's waiting count through proc_charge_waiting.
 */
#include "Kova/SDK/SDK_Processor/class_queue_charges.h"

#include "Kova/General_Common/Memory/class_host_waiting.h"

#include <algorithm>

namespace Kova {
namespace SDK {
namespace SDK_Processor {

class_queue_charges::class_queue_charges()
    : m_slots(new struct_slot[c_slots]),
      m_free(new std::uint32_t[c_slots]),
      m_free_count(c_slots) {
    // Indices are stacked in reverse, so pops from the top hand out slot 0 first, then 1, and so
    // on.
    for (std::uint32_t i = 0; i < c_slots; ++i) m_free[i] = c_slots - 1 - i;
}

std::uint32_t class_queue_charges::take_locked(std::size_t in_bytes, std::size_t in_byte_bound, bool in_behind,
                                               std::size_t in_count) {
    // c_slots - m_free_count is the number of charges in use; with in_count 4 and 4 in use, 4 >= 4
    // refuses.
    if (m_free_count == 0 || c_slots - m_free_count >= in_count) return c_none;
    if (in_byte_bound != 0 && m_bytes.load(std::memory_order_relaxed) + in_bytes > in_byte_bound) return c_none;
    if (in_behind && !General_Common::Memory::has_waiting_room(in_bytes)) return c_none;
    // The host count is charged only after every bound has passed, so a refusal leaves nothing to
    // undo.
    General_Common::Memory::proc_charge_waiting(static_cast<std::int64_t>(in_bytes), 1);
    const std::uint32_t slot = m_free[--m_free_count];
    m_slots[slot].bytes = in_bytes;
    m_slots[slot].taken_at = std::chrono::steady_clock::now();
    m_bytes.fetch_add(in_bytes, std::memory_order_relaxed);
    m_count.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

std::uint32_t class_queue_charges::take(std::size_t in_bytes, std::size_t in_byte_bound, bool in_behind,
                                        std::size_t in_count) {
    std::uint32_t slot = c_none;
    {
        std::lock_guard<std::mutex> lock(m_free_lock);
        slot = take_locked(in_bytes, in_byte_bound, in_behind, in_count);
    }
    // Set outside the lock: the slot was just popped, so no other holder can reach it yet.
    if (slot != c_none) m_slots[slot].holders.store(1, std::memory_order_release);
    return slot;
}

std::uint32_t class_queue_charges::take_until(std::size_t in_bytes, std::size_t in_byte_bound,
                                              std::chrono::steady_clock::time_point in_until, std::size_t in_count,
                                              std::size_t in_resume) {
    std::uint32_t slot = c_none;
    {
        std::unique_lock<std::mutex> lock(m_free_lock);
        // Clamped so the wait can end at all: in_count 4 with in_resume 10 gives 3.
        const std::size_t resume = std::min(in_resume, in_count - 1);
        // Makes release notify only once the charges in use drop to resume, rather than at every
        // release.
        m_wake_count = resume;
        m_given_back.wait_until(lock, in_until, [&] {
            // Tries a take only when the count is at or below resume; the behind check is skipped
            // here.
            return c_slots - m_free_count <= resume &&
                   (slot = take_locked(in_bytes, in_byte_bound, false, in_count)) != c_none;
        });
        // Back to c_slots, under which every release notifies.
        m_wake_count = c_slots;
    }
    if (slot != c_none) m_slots[slot].holders.store(1, std::memory_order_release);
    return slot;
}

std::chrono::steady_clock::time_point class_queue_charges::get_oldest_taken_at() const {
    std::lock_guard<std::mutex> lock(m_free_lock);
    std::chrono::steady_clock::time_point oldest = std::chrono::steady_clock::time_point::max();
    // Free slots hold the maximum, so the minimum over all slots is the oldest held one, or the
    // maximum when none is held.
    for (std::uint32_t i = 0; i < c_slots; ++i) oldest = std::min(oldest, m_slots[i].taken_at);
    return oldest;
}

void class_queue_charges::add(std::uint32_t in_slot) {
    if (in_slot != c_none) m_slots[in_slot].holders.fetch_add(1, std::memory_order_relaxed);
}

void class_queue_charges::release(std::uint32_t in_slot) {
    // Only the release that brings holders from 1 to 0 goes on to free the slot.
    if (in_slot == c_none || m_slots[in_slot].holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard<std::mutex> lock(m_free_lock);
    General_Common::Memory::proc_charge_waiting(-static_cast<std::int64_t>(m_slots[in_slot].bytes), -1);
    m_bytes.fetch_sub(m_slots[in_slot].bytes, std::memory_order_relaxed);
    // Marks the slot free for get_oldest_taken_at.
    m_slots[in_slot].taken_at = std::chrono::steady_clock::time_point::max();
    m_count.fetch_sub(1, std::memory_order_relaxed);
    m_free[m_free_count++] = in_slot;
    if (c_slots - m_free_count <= m_wake_count) m_given_back.notify_all();
}

void class_queue_charges::recharge(std::uint32_t in_slot, std::size_t in_bytes) {
    if (in_slot == c_none) return;
    std::lock_guard<std::mutex> lock(m_free_lock);
    struct_slot& slot = m_slots[in_slot];
    const bool shrinks = in_bytes < slot.bytes;
    General_Common::Memory::proc_charge_waiting(static_cast<std::int64_t>(in_bytes) - static_cast<std::int64_t>(slot.bytes), 0);
    // Adding before subtracting keeps the unsigned total from wrapping: 100 to 40 bytes adds 40,
    // then takes 100.
    m_bytes.fetch_add(in_bytes, std::memory_order_relaxed);
    m_bytes.fetch_sub(slot.bytes, std::memory_order_relaxed);
    slot.bytes = in_bytes;
    // Bytes given back make room as a released charge does.
    if (shrinks) m_given_back.notify_all();
}

}  // namespace SDK_Processor
}  // namespace SDK
}  // namespace Kova
