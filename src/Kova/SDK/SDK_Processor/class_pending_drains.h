// Serial queues that a barrier let go with nobody to drain them: its last entry was dropped
// undelivered (its object or its queue ended), so no drainer passed it to set the parked
// queues going, and what waits behind it there (other objects' entries of a shared queue
// among them) would wait for the next packet on each. Each queue comes with the hold its
// parker left; a listener drains it at the end of its packet, or at a wake token that a
// writer outside the listeners sends once it has given the write lock up.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

namespace Kova {

class class_thread_qbuffer;

namespace SDK {
namespace SDK_Processor {

class class_pending_drains {
public:
    class_pending_drains() = default;
    class_pending_drains(const class_pending_drains&) = delete;
    class_pending_drains& operator=(const class_pending_drains&) = delete;

    // The caller holds no queue's lock.
    void proc_add(const std::vector<class_thread_qbuffer*>& in_queues);
    // What waits, each with its hold, now the caller's to drain and release.
    std::vector<class_thread_qbuffer*> proc_take();
    // Read without the lock: a listener's look at the end of every packet.
    bool has_any() const { return m_any.load(std::memory_order_acquire); }
    // Releases every hold undrained, also of the queues that the releases let go in turn.
    void proc_release_all();

private:
    std::mutex m_mutex;  // guards m_queues
    std::vector<class_thread_qbuffer*> m_queues;
    std::atomic<bool> m_any{false};
};

}  // namespace SDK_Processor
}  // namespace SDK
}  // namespace Kova
