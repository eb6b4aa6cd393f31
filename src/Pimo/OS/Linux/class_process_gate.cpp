#include "Pimo/OS/Linux/class_process_gate.h"

#include <cerrno>

#include "Pimo/Utility/pimo_error_hook.h"

namespace Pimo {
namespace OS {

namespace {

std::string gate_name(const std::string& in_lock_name) { return in_lock_name + "_gate"; }

}  // namespace

vimra_err_t class_process_gate::eproc_create(const std::string& in_lock_name) {
    proc_destroy();
    vimra_err_t r = m_memory.eproc_create(gate_name(in_lock_name), sizeof(pthread_mutex_t));
    if (r != c_vimra_success) return r;
    // A segment left behind by ended processes is built afresh: nobody alive can hold it.
    auto* mutex = static_cast<pthread_mutex_t*>(m_memory.get_pointer());
    pthread_mutexattr_t attr;
    bool built = pthread_mutexattr_init(&attr) == 0;
    if (built) {
        built = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                pthread_mutex_init(mutex, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!built) {
        Utility::print_error("pthread_mutex_init");
        m_memory.proc_destroy();
        return c_vimra_unknown;
    }
    mp_mutex = mutex;
    return c_vimra_success;
}

vimra_err_t class_process_gate::eproc_open(const std::string& in_lock_name) {
    proc_destroy();
    vimra_err_t r = m_memory.eproc_open(gate_name(in_lock_name));
    if (r != c_vimra_success) return r;
    // The segment is world-writable: one too small is not used.
    if (m_memory.get_size() < sizeof(pthread_mutex_t)) {
        m_memory.proc_close();
        return c_vimra_unknown;
    }
    mp_mutex = static_cast<pthread_mutex_t*>(m_memory.get_pointer());
    return c_vimra_success;
}

void class_process_gate::proc_destroy() {
    mp_mutex = nullptr;
    m_memory.proc_destroy();
}

bool class_process_gate::test_enter() {
    if (mp_mutex == nullptr) return false;
    const int e = pthread_mutex_lock(mp_mutex);
    if (e == 0) return true;
    // The holder died inside: the flock it held fell free with it, so the gate is whole again.
    if (e == EOWNERDEAD) {
        if (pthread_mutex_consistent(mp_mutex) == 0) return true;
        pthread_mutex_unlock(mp_mutex);
    }
    return false;
}

void class_process_gate::proc_leave() {
    if (mp_mutex != nullptr && pthread_mutex_unlock(mp_mutex) != 0) Utility::print_error("pthread_mutex_unlock");
}

}  // namespace OS
}  // namespace Pimo
