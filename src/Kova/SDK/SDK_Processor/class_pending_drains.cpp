/*
 * Collects queues that barriers let go, guarding the list with m_mutex. m_any lets a listener skip
 * the lock when nothing waits. proc_release_all keeps taking until a take comes back empty.
 */
#include "Kova/SDK/SDK_Processor/class_pending_drains.h"

#include "Kova/SDK/SDK_Processor/class_thread_qbuffer.h"

namespace Kova {
namespace SDK {
namespace SDK_Processor {

void class_pending_drains::proc_add(const std::vector<class_thread_qbuffer*>& in_queues) {
    // An empty batch leaves m_any unchanged, so listeners are not sent to the lock for nothing.
    if (in_queues.empty()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queues.insert(m_queues.end(), in_queues.begin(), in_queues.end());
    m_any.store(true, std::memory_order_release);
}

std::vector<class_thread_qbuffer*> class_pending_drains::proc_take() {
    std::vector<class_thread_qbuffer*> queues;
    if (!has_any()) return queues;
    std::lock_guard<std::mutex> lock(m_mutex);
    queues.swap(m_queues);
    // Cleared under the lock, so a proc_add waiting for it sets m_any again after this take.
    m_any.store(false, std::memory_order_release);
    return queues;
}

void class_pending_drains::proc_release_all() {
    // Releasing can let further queues go here through proc_add, so the loop takes again until
    // nothing is left.
    for (std::vector<class_thread_qbuffer*> queues = proc_take(); !queues.empty(); queues = proc_take())
        for (class_thread_qbuffer* queue : queues)
            // A merge hands the hold on to the queue that took the entries.
            for (class_thread_qbuffer* q = queue; q != nullptr;) q = class_thread_qbuffer::proc_release(q, 0, 1);
}

}  // namespace SDK_Processor
}  // namespace SDK
}  // namespace Kova
