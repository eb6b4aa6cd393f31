#include "Kova/SDK/SDK_Processor/kova_sdk_processor.h"

#include <chrono>

#include <algorithm>
#include <vector>

#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/class_delivered_releases.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/SDK/SDK_Processor/class_queue_barrier.h"
#include "Pimo/OS/Linux/class_locker.h"

// The end of an object's peers behind barriers (class_queue_barrier): queued on each of the
// object's connection kinds' queues at once, delivered once every one of them has reached it;
// the drain of a queue, which parks it at a barrier and sets the parked ones going again; and
// the entries of an object that ends.

namespace Kova {
namespace SDK {
namespace SDK_Processor {

using Common::Interface::safe_add_ref_token;
using Pimo::OS::class_locker;

namespace {

bool is_connection_kind(transaction_t in_transaction) {
    return in_transaction == c_transaction_event || in_transaction == c_transaction_command ||
           in_transaction == c_transaction_information;
}

}  // namespace

// A proxy destroyed, a node's link lost (at a stub), the bound stub gone or the link to its
// host lost (at a proxy): it must reach each connection kind behind what that peer sent before it.
bool kova_sdk_processor::is_end_of_peers(const struct_header& in_header) {
    if (in_header.type != c_mt_ctrl) return false;
    return in_header.code == c_mccr_object_destroy || in_header.code == c_mccr_tcp_disconnected_from_client ||
           in_header.code == c_mccr_tcp_disconnected_from_server;
}

bool kova_sdk_processor::proc_queue_end(const struct_message_address& in_addr, const struct_token& in_token,
                                        object_t* pin_object, std::vector<class_thread_qbuffer*>& pout_queues) {
    // The object's queue for the packet (its control queue), and each connection kind's.
    std::vector<class_thread_qbuffer*> queues;
    auto own = m_qbuffer_map.find(in_addr);
    if (own != m_qbuffer_map.end()) queues.push_back(own->second);
    for (auto it = m_qbuffer_map.lower_bound(struct_message_address(in_addr.domain, in_addr.object, 0, 0));
         it != m_qbuffer_map.end() && it->first.domain == in_addr.domain && it->first.object == in_addr.object; ++it)
        if (is_connection_kind(it->first.transaction) &&
            std::find(queues.begin(), queues.end(), it->second) == queues.end())
            queues.push_back(it->second);
    if (queues.size() < 2) return false;
    class_queue_barrier* barrier = new class_queue_barrier(queues.size(), &m_pending);
    for (class_thread_qbuffer* queue : queues) {
        class_locker lock(queue->m_lock);
        struct_token held = in_token;
        safe_add_ref_token(held, __FILE__, __LINE__);
        queue->push_back(struct_qtoken{pin_object, in_token, barrier});
        ++queue->m_hold;  // released by this thread's drain
    }
    pout_queues.insert(pout_queues.end(), queues.begin(), queues.end());
    return true;
}

void kova_sdk_processor::proc_drain(class_thread_qbuffer* pin_queue) {
    // Queues that a barrier this thread passed sets going again, each with a hold of its own.
    std::vector<class_thread_qbuffer*> resumed;
    for (class_thread_qbuffer* next = pin_queue; next != nullptr;) {
        // A merge hands this thread's hold on to the queue that took the entries.
        for (class_thread_qbuffer* queue = next; queue != nullptr;) {
            bool parked = false;
            // The packets delivered here are released outside the queue's lock, a few at a time
            // while other threads of this process wait for the memory's lock.
            Common::Interface::class_delivered_releases delivered(__FILE__, __LINE__);
            {
                class_locker lock(queue->m_lock);
                // Else its drainer takes this thread's entry too, or its barrier's last one.
                if (!queue->m_run && !queue->m_parked) {
                    queue->m_run = true;
                    double callback_s = 0;
                    // Entries of a queue that no address maps to any more are not delivered.
                    while (!queue->empty() && queue->m_ref > 0) {
                        struct_qtoken entry = queue->front();
                        queue->pop_front();
                        if (m_admission.proc_pass_over(*queue, entry)) {
                            queue->proc_release_entry(entry);
                            continue;
                        }
                        // Not the last queue to reach its barrier: this one waits, with this hold.
                        parked = entry.p_barrier && !entry.p_barrier->proc_reach(queue);
                        if (parked) {
                            queue->m_parked = true;
                            queue->proc_release_entry(entry);
                            break;
                        }
                        {
                            Pimo::OS::class_unlocker unlock(queue->m_lock);
                            const auto began = std::chrono::steady_clock::now();
                            // The check the callback's packet owes runs with its release.
                            Common::Interface::class_owed_check owed;
                            entry.p_object->listener_processor(entry.token);
                            callback_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                            delivered.proc_add(entry.token, owed);
                        }
                        queue->m_last_callback_s = callback_s;
                        queue->proc_release_entry(entry);
                        if (entry.p_barrier) {
                            const std::vector<class_thread_qbuffer*> parked_there = entry.p_barrier->proc_take_parked();
                            resumed.insert(resumed.end(), parked_there.begin(), parked_there.end());
                            delete entry.p_barrier;
                        }
                    }
                    queue->m_run = false;
                }
            }
            queue = parked ? nullptr : class_thread_qbuffer::proc_release(queue, 0, 1);
        }
        next = nullptr;
        if (!resumed.empty()) {
            next = resumed.back();
            resumed.pop_back();
            class_locker lock(next->m_lock);
            next->m_parked = false;
        }
    }
}

void kova_sdk_processor::proc_forget_object(object_t* pin_object) {
    std::vector<class_queue_barrier*> dropped;
    for (auto& address : m_qbuffer_map) {
        class_thread_qbuffer* queue = address.second;
        class_locker lock(queue->m_lock);
        for (auto it = queue->begin(); it != queue->end();) {
            if (it->p_object != pin_object) {
                ++it;
                continue;
            }
            if (it->p_barrier) dropped.push_back(it->p_barrier);
            queue->proc_release_entry(*it);
            it = queue->erase(it);
        }
    }
    // Without a queue's lock: the last drop lets the parked queues go to the pending drains.
    for (class_queue_barrier* barrier : dropped) class_queue_barrier::proc_drop(barrier);
}

}  // namespace SDK_Processor
}  // namespace SDK
}  // namespace Kova
