/*
 * Lets a user process learn that the creator of a named object has gone, through a process-shared
 * lock that the creator takes and holds. eproc_open starts a watcher thread that tries the lock
 * about once a second. While the lock is busy, the watcher keeps waiting. Any other result ends
 * the watch, and only a successful try is released again before on_destroy runs once. m_state
 * decides between the watcher firing and proc_close or the destructor stopping it; stopping wakes
 * the watcher through m_wake and joins it.
 */
#include "Pimo/Observer/class_observer.h"

#include <pthread.h>

#include <chrono>
#include <string>

namespace Pimo {
namespace Observer {

using namespace OS;

vimra_err_t class_observer::eproc_create(const char* in_name) {
    std::string n = std::string(in_name) + "observer";
    m_closing = false;
    m_using_observer = true;
    vimra_err_t r = m_mutex.eproc_create_global(n.c_str(), true);
    if (r != c_vimra_success) m_using_observer = false;
    return r;
}

vimra_err_t class_observer::eproc_open(const char* in_name) {
    std::string n = std::string(in_name) + "observer";
    vimra_err_t r = m_mutex.eproc_open_global(n.c_str());
    if (r != c_vimra_success) return r;
    m_closing = false;
    m_using_observer = true;
    r = class_thread::eproc_create(&class_observer::thread_destroy_observer, this);
    if (r != c_vimra_success) {
        m_using_observer = false;
        m_mutex.proc_close();
    }
    return r;
}

void* class_observer::thread_destroy_observer(class_thread* in_thread) {
    class_observer* self = static_cast<class_observer*>(in_thread);
    vimra_err_t r = c_vimra_timeout;
    {
        std::unique_lock<std::mutex> guard(self->m_state);
        while (!self->m_closing && self->m_using_observer.load()) {
            // m_state is not held across the lock call, so proc_stop_watcher can set m_closing
            // without waiting for the try.
            guard.unlock();
            r = self->m_mutex.eproc_wait_try();
            guard.lock();
            if (r != c_vimra_busy) break;
            // Reset so that a close seen after the wait does not release a lock this try never
            // took.
            r = c_vimra_timeout;
            // About once a second; a close wakes it at once instead of being waited out.
            self->m_wake.wait_for(guard, std::chrono::seconds(1),
                                  [self] { return self->m_closing || !self->m_using_observer.load(); });
        }
        if (self->m_closing || !self->m_using_observer.load()) {
            if (r == c_vimra_success) self->m_mutex.proc_release();
            return nullptr;
        }
        // Cleared under m_state, so a later proc_stop_watcher sees the watcher has already fired
        // and only joins it.
        self->m_using_observer = false;
    }
    // Let the watchers of other processes take the lock in turn.
    if (r == c_vimra_success) self->m_mutex.proc_release();
    // Called outside m_state, so on_destroy may call proc_close, which takes m_state, without
    // deadlocking.
    return self->on_destroy();
}

void class_observer::proc_destroy() {
    m_using_observer = false;
    m_mutex.proc_release();
    m_mutex.proc_destroy();
}

void class_observer::proc_close() {
    proc_stop_watcher();
    m_mutex.proc_close();
}

void class_observer::proc_stop_watcher() {
    {
        std::lock_guard<std::mutex> guard(m_state);
        m_closing = true;
        m_using_observer = false;
    }
    m_wake.notify_all();
    if (is_created()) {
        if (pthread_equal(get_thread_id(), pthread_self())) {
            // Closed from on_destroy itself: the thread cannot join itself, so it ends detached.
            pthread_detach(get_thread_id());
            mp_proc = nullptr;
        } else {
            proc_wait_exit();  // also joins a watcher that has already fired
        }
    }
}

}  // namespace Observer
}  // namespace Pimo
