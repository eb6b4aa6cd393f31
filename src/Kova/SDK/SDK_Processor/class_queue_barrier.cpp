/*
 * Counts a barrier's entries down under m_mutex. The last queue to reach its entry delivers the
 * packet. If the last entry is dropped instead, the parked queues go to the pending drains and the
 * barrier deletes itself.
 */
#include "Kova/SDK/SDK_Processor/class_queue_barrier.h"

#include "Kova/SDK/SDK_Processor/class_pending_drains.h"
#include "Kova/SDK/SDK_Processor/class_thread_qbuffer.h"
#include "Pimo/OS/Linux/class_locker.h"

namespace Kova {

bool class_queue_barrier::proc_reach(class_thread_qbuffer* pin_queue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Example: with 3 entries, the first two reaches park their queues (m_left goes 2, then 1) and
    // the third returns true without parking.
    if (--m_left == 0) return true;
    m_parked.push_back(pin_queue);
    return false;
}

std::vector<class_thread_qbuffer*> class_queue_barrier::proc_take_parked() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<class_thread_qbuffer*> parked;
    parked.swap(m_parked);
    return parked;
}

void class_queue_barrier::proc_drop(class_queue_barrier* pin_barrier) {
    {
        std::lock_guard<std::mutex> lock(pin_barrier->m_mutex);
        // A drop that is not the last only counts down; the parked queues stay with the barrier.
        if (--pin_barrier->m_left != 0) return;
    }
    const std::vector<class_thread_qbuffer*> parked = pin_barrier->proc_take_parked();
    for (class_thread_qbuffer* queue : parked) {
        // The barrier's mutex is already given up here, so no queue lock is ever taken while it is
        // held.
        Pimo::OS::class_locker lock(queue->m_lock);
        queue->m_parked = false;
    }
    // With their holds: what waits behind the barrier in them is still to be delivered.
    pin_barrier->mp_pending->proc_add(parked);
    // After this the caller must not touch pin_barrier.
    delete pin_barrier;
}

}  // namespace Kova
