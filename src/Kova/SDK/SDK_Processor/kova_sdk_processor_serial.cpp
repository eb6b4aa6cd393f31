/*
 * Keeps m_qbuffer_map, which maps each message address to a class_thread_qbuffer; several
 * addresses may share one queue, and m_ref counts how many do. Addresses that share a queue are
 * served serially, and an address with no entry is handled in parallel. proc_release(queue, n, 0)
 * gives back n of those address references.
 */
#include "Kova/SDK/SDK_Processor/kova_sdk_processor.h"

#include "Pimo/OS/Linux/class_locker.h"

// The serial models: which message addresses share one queue.

namespace Kova {
namespace SDK {
namespace SDK_Processor {

using Pimo::OS::class_locker;

void kova_sdk_processor::msg_processing_by_serial_alone(const struct_message_address& in_a) {
    auto it = m_qbuffer_map.find(in_a);
    if (it == m_qbuffer_map.end()) {
        // An address with no queue gets a fresh one.
        m_qbuffer_map[in_a] = new class_thread_qbuffer(&m_admission.get_charges());
    } else if (it->second->m_ref > 1) {
        class_thread_qbuffer::proc_release(it->second, 1, 0);
        it->second = new class_thread_qbuffer(&m_admission.get_charges());
    }
}

void kova_sdk_processor::msg_processing_by_serial_group(const struct_message_address& in_a,
                                                        const struct_message_address& in_b) {
    auto ia = m_qbuffer_map.find(in_a);
    auto ib = m_qbuffer_map.find(in_b);
    const bool has_a = ia != m_qbuffer_map.end();
    const bool has_b = ib != m_qbuffer_map.end();
    if (!has_a && !has_b) {
        class_thread_qbuffer* queue = new class_thread_qbuffer(&m_admission.get_charges());
        m_qbuffer_map[in_a] = queue;
        // Equality is tested through operator< both ways; for a single address only one entry is
        // made and m_ref stays as constructed.
        if (in_b < in_a || in_a < in_b) {
            queue->m_ref = 2;
            m_qbuffer_map[in_b] = queue;
        }
    } else if (has_a && !has_b) {
        // Only one address is known, so the other joins its queue and adds a reference.
        ++ia->second->m_ref;
        m_qbuffer_map[in_b] = ia->second;
    } else if (!has_a && has_b) {
        ++ib->second->m_ref;
        m_qbuffer_map[in_a] = ib->second;
    } else if (ia->second != ib->second) {
        class_thread_qbuffer* keep = ia->second;
        class_thread_qbuffer* gone = ib->second;
        for (auto& entry : m_qbuffer_map)
            if (entry.second == gone) entry.second = keep;
        int addresses = 0;
        {
            class_locker lock_keep(keep->m_lock);
            class_locker lock_gone(gone->m_lock);
            // All of gone's references move to keep; for example, 2 plus 3 gives keep an m_ref of
            // 5.
            addresses = gone->m_ref;
            keep->m_ref += addresses;
            // Entries still waiting in the old queue keep their order behind the kept ones,
            // and the listeners that hold the old queue go on to drain the kept one.
            for (struct_qtoken& entry : *gone) keep->push_back(entry);
            gone->clear();
            keep->m_hold += gone->m_hold;
            gone->mp_merged = keep;
        }
        // The map's references to gone are given up in one call, with the lock released first.
        class_thread_qbuffer::proc_release(gone, addresses, 0);
    }
}

void kova_sdk_processor::msg_processing_by_parallel(const struct_message_address& in_a) {
    auto it = m_qbuffer_map.find(in_a);
    // An address that has no queue is already parallel.
    if (it == m_qbuffer_map.end()) return;
    class_thread_qbuffer* queue = it->second;
    // The entry is erased before its reference is released.
    m_qbuffer_map.erase(it);
    class_thread_qbuffer::proc_release(queue, 1, 0);
}

bool kova_sdk_processor::has_queue(const struct_message_address& in_a) const {
    return m_qbuffer_map.count(in_a) != 0;
}

bool kova_sdk_processor::same_queue(const struct_message_address& in_a, const struct_message_address& in_b) const {
    auto ia = m_qbuffer_map.find(in_a);
    auto ib = m_qbuffer_map.find(in_b);
    return ia != m_qbuffer_map.end() && ib != m_qbuffer_map.end() && ia->second == ib->second;
}

}  // namespace SDK_Processor
}  // namespace SDK
}  // namespace Kova
