/*
 * Frees a serial queue's entries and the queue itself; entries give back their token references
 * and charges, and the queue is deleted by whichever proc_release call leaves it with no addresses
 * and no holds.
 */
#include "Kova/SDK/SDK_Processor/class_thread_qbuffer.h"

#include "Kova/SDK/SDK_Processor/class_queue_barrier.h"

#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Pimo/OS/Linux/class_locker.h"

namespace Kova {

class_thread_qbuffer::~class_thread_qbuffer() {
    for (struct_qtoken& entry : *this) {
        proc_release_entry(entry);
        if (entry.p_barrier) class_queue_barrier::proc_drop(entry.p_barrier);
    }
}

void class_thread_qbuffer::proc_release_entry(struct_qtoken& io_entry) {
    // A delivered entry's token is freed already (proc_free_delivered).
    if (io_entry.token.has_header() || io_entry.token.has_data())
        Common::Interface::safe_free_token(io_entry.token, __FILE__, __LINE__);
    // Resetting the charge to c_none after this lets a second release of the same entry give back
    // nothing.
    if (io_entry.charge != SDK::SDK_Processor::class_queue_charges::c_none && mp_charges)
        mp_charges->release(io_entry.charge);
    io_entry.charge = SDK::SDK_Processor::class_queue_charges::c_none;
}

class_thread_qbuffer* class_thread_qbuffer::proc_release(class_thread_qbuffer* pin_queue, int in_addresses,
                                                         int in_holds) {
    class_thread_qbuffer* merged = nullptr;
    bool last = false;
    {
        Pimo::OS::class_locker lock(pin_queue->m_lock);
        pin_queue->m_ref -= in_addresses;
        pin_queue->m_hold -= in_holds;
        // Read under the lock, since the queue may be deleted just after.
        merged = pin_queue->mp_merged;
        last = pin_queue->m_ref == 0 && pin_queue->m_hold == 0;
    }
    // Deleted outside the lock, which belongs to the queue itself.
    if (last) delete pin_queue;
    return merged;
}

}  // namespace Kova
