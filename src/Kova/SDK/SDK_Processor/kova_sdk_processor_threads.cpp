/*
 * start_kova records the listen and return pipes, starts the sender, and creates in_thread_count
 * listener threads and one returner. Each thread loops until its handler returns c_vimra_shutdown.
 * exit_kova shuts both pipes down, joins every created thread except the calling one, frees the
 * array, stops the sender and forgets the pipes.
 */
#include "Kova/SDK/SDK_Processor/kova_sdk_processor.h"

#include <pthread.h>

#include "Pimo/Utility/pimo_error_hook.h"

// The processor's threads: the listeners and the returner, started and stopped.

namespace Kova {
namespace SDK {
namespace SDK_Processor {

using Pimo::OS::vimra_err_t;

void kova_sdk_processor::start_kova(Common::Interface::interface_kova_pipe* pin_listen,
                                    Common::Interface::interface_kova_pipe* pin_return, std::size_t in_thread_count) {
    mp_listen_pipe = pin_listen;
    mp_return_pipe = pin_return;
    m_sender.eproc_start();
    // With zero threads there is no array and the count stays 0, so exit_kova's loop does nothing.
    mp_thread = in_thread_count ? new Pimo::OS::class_thread[in_thread_count] : nullptr;
    m_thread_count = in_thread_count;
    for (std::size_t i = 0; i < in_thread_count; ++i)
        if (mp_thread[i].eproc_create(thread_listener, this) != Pimo::OS::c_vimra_success)
            Pimo::Utility::alert("thread 생성 실패", "kova");
    // The returner's success is remembered, so exit_kova waits only for a returner that started.
    m_started_returner = m_return_thread.eproc_create(thread_returner, this) == Pimo::OS::c_vimra_success;
}

void kova_sdk_processor::exit_kova() {
    // The pipes are shut down before any thread is waited for, because the loops end only on
    // c_vimra_shutdown.
    if (mp_listen_pipe) mp_listen_pipe->proc_shutdown();
    if (mp_return_pipe) mp_return_pipe->proc_shutdown();
    const Pimo::OS::thread_id_t self = pthread_self();
    for (std::size_t i = 0; i < m_thread_count; ++i) {
        if (!mp_thread[i].is_created()) continue;
        // Never join the calling thread (a handler may run on a listener).
        if (pthread_equal(mp_thread[i].get_thread_id(), self)) pthread_detach(self);
        else mp_thread[i].proc_wait_exit();
    }
    delete[] mp_thread;
    mp_thread = nullptr;
    m_thread_count = 0;
    if (m_started_returner) {
        if (pthread_equal(m_return_thread.get_thread_id(), self)) pthread_detach(self);
        else m_return_thread.proc_wait_exit();
        m_started_returner = false;
    }
    // The sender stops only after the threads are gone.
    m_sender.proc_stop();
    mp_listen_pipe = nullptr;
    mp_return_pipe = nullptr;
}

void* kova_sdk_processor::thread_listener(Pimo::OS::class_thread* pin_thread) {
    kova_sdk_processor* self = static_cast<kova_sdk_processor*>(pin_thread->get_thread_param());
    // Start only once no writer holds the lock.
    self->proc_read_lock_force();
    // The read lock is not kept while listening.
    self->proc_read_unlock_force();
    // Any result other than shutdown, errors included, goes round the loop again.
    while (self->listener() != Pimo::OS::c_vimra_shutdown) {
    }
    return nullptr;
}

void* kova_sdk_processor::thread_returner(Pimo::OS::class_thread* pin_thread) {
    kova_sdk_processor* self = static_cast<kova_sdk_processor*>(pin_thread->get_thread_param());
    while (self->returner() != Pimo::OS::c_vimra_shutdown) {
    }
    return nullptr;
}

}  // namespace SDK_Processor
}  // namespace SDK
}  // namespace Kova
