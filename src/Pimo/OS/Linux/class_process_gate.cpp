#include "Pimo/OS/Linux/class_process_gate.h"

#include <cerrno>

#include "Pimo/OS/Linux/class_awake_slot.h"
#include "Pimo/OS/Linux/vimra_time.h"
#include "Pimo/Utility/pimo_error_hook.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace Pimo {
namespace OS {

namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer counts a timed lock as taken only when it returns 0: a dead owner's mutex that
// this thread now holds is told to it.
void taken_from_dead_owner(pthread_mutex_t* pin_mutex) {
    __tsan_mutex_pre_lock(pin_mutex, 0);
    __tsan_mutex_post_lock(pin_mutex, 0, 0);
}
#else
void taken_from_dead_owner(pthread_mutex_t*) {}
#endif

std::string gate_name(const std::string& in_lock_name) { return in_lock_name + "_gate"; }

// A waiter killed at the instant a release wakes it takes that wake with it, and the waiters
// behind it sleep on until someone else contends: nobody waits longer than this in a gate
// that nobody enters.
constexpr double c_gate_wait_s = 0.02;
// After a wait ran out, how long only a free gate is taken.
constexpr std::chrono::milliseconds c_gate_pass_by(100);
// A holder keeps the gate for a few microseconds (an operation on the packet memory and its
// walks). A waiter that sleeps in the mutex costs a context switch on both sides, and the gate
// stands idle while it wakes: a waiter first waits awake this long, on a processor of its own.
constexpr std::chrono::microseconds c_gate_awake(20);
static_assert(std::chrono::nanoseconds(class_awake_slot::c_stale_ns) > 10 * c_gate_awake,
              "a place is stale only long after its waiter would have left it");

}  // namespace

vimra_err_t class_process_gate::eproc_create(const std::string& in_lock_name) {
    proc_destroy();
    vimra_err_t r = m_memory.eproc_create(gate_name(in_lock_name), sizeof(struct_gate));
    if (r != c_vimra_success) return r;
    // A segment left behind by ended processes is built afresh: nobody alive can hold it.
    auto* gate = static_cast<struct_gate*>(m_memory.get_pointer());
    pthread_mutexattr_t attr;
    bool built = pthread_mutexattr_init(&attr) == 0;
    if (built) {
        built = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                pthread_mutex_init(&gate->m_mutex, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!built) {
        Utility::print_error("pthread_mutex_init");
        m_memory.proc_destroy();
        return c_vimra_unknown;
    }
    gate->m_entries.store(0, std::memory_order_relaxed);
    gate->m_held.store(0, std::memory_order_relaxed);
    for (std::atomic<std::int64_t>& place : gate->m_awake) place.store(0, std::memory_order_relaxed);
    mp_gate = gate;
    return c_vimra_success;
}

vimra_err_t class_process_gate::eproc_open(const std::string& in_lock_name) {
    proc_destroy();
    vimra_err_t r = m_memory.eproc_open(gate_name(in_lock_name));
    if (r != c_vimra_success) return r;
    // The segment is world-writable: one too small is not used.
    if (m_memory.get_size() < sizeof(struct_gate)) {
        m_memory.proc_close();
        return c_vimra_unknown;
    }
    mp_gate = static_cast<struct_gate*>(m_memory.get_pointer());
    return c_vimra_success;
}

void class_process_gate::proc_destroy() {
    mp_gate = nullptr;
    m_memory.proc_destroy();
}

bool class_process_gate::test_enter() {
    if (mp_gate == nullptr) return false;
    pthread_mutex_t* const mutex = &mp_gate->m_mutex;
    if (std::chrono::steady_clock::now() < m_pass_until) {
        const int e = pthread_mutex_trylock(mutex);
        return (e == 0 || (e == EOWNERDEAD && is_recovered())) && test_entered();
    }
    if (test_enter_awake()) return true;
    const std::uint64_t seen = mp_gate->m_entries.load(std::memory_order_relaxed);
    const timespec deadline = get_real_deadline(c_gate_wait_s);
    // Past the time the caller waits in the flock alone, which wakes every waiter.
    const int e = pthread_mutex_timedlock(mutex, &deadline);
    if (e == 0) return test_entered();
    if (e == EOWNERDEAD) return is_recovered() && test_entered();
    // The mutex does not queue its waiters fairly: one that lost to others for the while goes
    // on to the flock this once. Only a gate that nobody entered meanwhile is passed by.
    if (e == ETIMEDOUT && mp_gate->m_entries.load(std::memory_order_relaxed) == seen)
        m_pass_until = std::chrono::steady_clock::now() + c_gate_pass_by;
    return false;
}

bool class_process_gate::test_enter_awake() {
    if (!class_awake_slot::is_worth_waiting_awake()) return false;
    const std::int64_t began_ns = class_awake_slot::get_now_ns();
    const class_awake_slot place(mp_gate->m_awake, c_awake_places, began_ns);
    if (!place.is_taken()) return false;
    pthread_mutex_t* const mutex = &mp_gate->m_mutex;
    const std::int64_t until_ns = began_ns + std::chrono::nanoseconds(c_gate_awake).count();
    for (unsigned i = 1;; ++i) {
        // Only reads while it is held: the holder's line is not taken from it at every turn.
        if (mp_gate->m_held.load(std::memory_order_relaxed) == 0) {
            const int e = pthread_mutex_trylock(mutex);
            if (e == 0) return test_entered();
            if (e == EOWNERDEAD) return is_recovered() && test_entered();
        }
        __builtin_ia32_pause();
        if ((i & 31) == 0 && class_awake_slot::get_now_ns() >= until_ns) return false;
    }
}

bool class_process_gate::test_entered() {
    mp_gate->m_entries.fetch_add(1, std::memory_order_relaxed);
    mp_gate->m_held.store(1, std::memory_order_relaxed);
    return true;
}

// The holder died inside: the flock it held fell free with it, so the gate is whole again.
bool class_process_gate::is_recovered() {
    pthread_mutex_t* const mutex = &mp_gate->m_mutex;
    taken_from_dead_owner(mutex);
    if (pthread_mutex_consistent(mutex) == 0) return true;
    pthread_mutex_unlock(mutex);
    return false;
}

void class_process_gate::proc_leave() {
    if (mp_gate == nullptr) return;
    mp_gate->m_held.store(0, std::memory_order_relaxed);
    if (pthread_mutex_unlock(&mp_gate->m_mutex) != 0) Utility::print_error("pthread_mutex_unlock");
}

}  // namespace OS
}  // namespace Pimo
