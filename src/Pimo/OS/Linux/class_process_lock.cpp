#include "Pimo/OS/Linux/class_process_lock.h"

#include <sys/file.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>

#include <map>
#include <mutex>
#endif

#include "Pimo/OS/Linux/class_awake_slot.h"
#include "Pimo/OS/Linux/named_object_protocol.h"
#include "Pimo/OS/Linux/vimra_time.h"
#include "Pimo/Utility/pimo_error_hook.h"

namespace Pimo {
namespace OS {

namespace {

// Another thread of this process holds the lock for an operation of a few microseconds, or waits
// for it behind other processes: a waiter of this process waits awake this long before it sleeps
// in the mutex, whose wake would cost a context switch on both sides at each hand-over between
// the threads of one process. Only a few at once (c_cs_awake_places), so that a process of many
// threads does not take the processors from the holder.
constexpr std::chrono::microseconds c_cs_awake(30);
static_assert(std::chrono::nanoseconds(class_awake_slot::c_stale_ns) > 10 * c_cs_awake,
              "a place is stale only long after its waiter would have left it");

void init_recursive(pthread_mutex_t* pout_mutex) {
    pthread_mutex_t init = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    std::memcpy(pout_mutex, &init, sizeof init);
}

#if defined(__SANITIZE_THREAD__)
// The flock excludes the holders of one name in every process, and two objects of the same name
// in this process too, which ThreadSanitizer cannot see: one address per name stands for it.
void* flock_address(const std::string& in_name) {
    static std::mutex s_mutex;
    static std::map<std::string, char>* s_addresses = new std::map<std::string, char>;  // never freed
    std::lock_guard<std::mutex> lock(s_mutex);
    return &(*s_addresses)[in_name];
}
void flock_taken(const std::string& in_name) { __tsan_acquire(flock_address(in_name)); }
void flock_dropping(const std::string& in_name) { __tsan_release(flock_address(in_name)); }
#else
void flock_taken(const std::string&) {}
void flock_dropping(const std::string&) {}
#endif

}  // namespace

using named_object::class_named_session;

class_process_lock::class_process_lock()
    : m_depth(0), m_create_fd(-1), m_lock_fd(-1), m_want_gate(false), m_gated(false) {
    // A lock never made live still has a usable mutex, so its waits fail cleanly.
    init_recursive(&m_cs);
}

void class_process_lock::proc_setup(const std::string& in_name) {
    init_recursive(&m_cs);
    m_depth = 0;
    m_name = in_name;
    m_create_fd = -1;
    m_lock_fd = -1;
    m_gated = false;
}

// Creation and opening differ only in the presence claim and the immediate lock.
vimra_err_t class_process_lock::eproc_make_live(const std::string& in_name, bool in_create,
                                                bool in_immediately_lock, mode_t in_chmod) {
    try {
        proc_setup(in_name);
        // The creator builds the gate before the lock, so that an opener of the lock finds it.
        if (m_want_gate && in_create) m_gate.eproc_create(m_name);
        class_named_session session;
        vimra_err_t r = session.eproc_begin(m_name, true, in_create ? in_chmod : 0777);
        if (r == c_vimra_success)
            r = in_create ? class_named_session::eproc_claim_create(m_name + "_create", in_chmod, &m_create_fd)
                          : class_named_session::eproc_claim_open(m_name + "_create", in_chmod, &m_create_fd);
        if (r == c_vimra_success) {
            m_lock_fd = named_object::open_object(m_name + "_lock", true, in_chmod);
            if (m_lock_fd < 0) {
                Utility::print_error("shm_open");
                r = c_vimra_unknown;
            } else if (in_immediately_lock) {
                if (named_object::flock_retry(m_lock_fd, LOCK_EX) != 0) {
                    Utility::print_error("flock");
                    r = c_vimra_unknown;
                } else {
                    flock_taken(m_name);
                }
            }
        }
        // Without it the lock still excludes: its waits then sleep in the flock.
        if (r == c_vimra_success && m_want_gate && !in_create) m_gate.eproc_open(m_name);
        if (r != c_vimra_success) proc_destroy();
        return r;
    } catch (...) {
        proc_destroy();
        return c_vimra_unknown;
    }
}

vimra_err_t class_process_lock::eproc_create(const std::string& in_name, bool in_immediately_lock,
                                             mode_t in_chmod) {
    return eproc_make_live(in_name, true, in_immediately_lock, in_chmod);
}

vimra_err_t class_process_lock::eproc_create_global(const std::string& in_name, bool in_immediately_lock) {
    return eproc_create(named_object::c_global_prefix + in_name, in_immediately_lock, 0777);
}

vimra_err_t class_process_lock::eproc_create_local(const std::string& in_name, bool in_immediately_lock) {
    return eproc_create(in_name, in_immediately_lock, 0777);
}

vimra_err_t class_process_lock::eproc_open(const std::string& in_name, mode_t in_chmod) {
    return eproc_make_live(in_name, false, false, in_chmod);
}

vimra_err_t class_process_lock::eproc_open_global(const std::string& in_name) {
    return eproc_open(named_object::c_global_prefix + in_name, 0777);
}

// As specified, the local form opens the global name too.
vimra_err_t class_process_lock::eproc_open_local(const std::string& in_name) {
    return eproc_open(named_object::c_global_prefix + in_name, 0777);
}

void class_process_lock::proc_destroy() {
    if (m_lock_fd >= 0) flock_dropping(m_name);
    named_object::proc_unlock_close(m_lock_fd);
    named_object::proc_unlock_close(m_create_fd);
    proc_leave_gate();
    m_gate.proc_destroy();
    if (pthread_mutex_destroy(&m_cs) != 0) Utility::print_error("pthread_mutex_destroy");
}

bool class_process_lock::test_take_cs_awake() {
    if (!m_want_awake_threads || !class_awake_slot::is_worth_waiting_awake()) return false;
    const std::int64_t began_ns = class_awake_slot::get_now_ns();
    const class_awake_slot place(m_cs_awake, c_cs_awake_places, began_ns);
    if (!place.is_taken()) return false;
    const std::int64_t until_ns = began_ns + std::chrono::nanoseconds(c_cs_awake).count();
    for (unsigned i = 1;; ++i) {
        if (pthread_mutex_trylock(&m_cs) == 0) return true;
        // A try writes the mutex's line: not at every turn, or the holder's release waits for it.
        for (int k = 0; k < 64; ++k) __builtin_ia32_pause();
        if ((i & 7) == 0 && class_awake_slot::get_now_ns() >= until_ns) return false;
    }
}

void class_process_lock::proc_wait() {
    // Counted while it waits, whichever way it leaves.
    struct struct_wanting {
        explicit struct_wanting(std::atomic<int>& io_count) : m_count(io_count) {
            m_count.fetch_add(1, std::memory_order_relaxed);
        }
        ~struct_wanting() { m_count.fetch_sub(1, std::memory_order_relaxed); }
        std::atomic<int>& m_count;
    } wanting(m_wanting);
    if (!test_take_cs_awake() && pthread_mutex_lock(&m_cs) != 0) {
        Utility::print_error("pthread_mutex_lock");
        return;
    }
    if (m_depth == 0) {
        // Queued behind our other processes first, this thread usually finds the flock free.
        m_gated = m_gate.test_enter();
        if (named_object::flock_retry(m_lock_fd, LOCK_EX) != 0) {
            // Not held: give the thread exclusion back so the matching release does nothing.
            Utility::print_error("flock");
            proc_leave_gate();
            if (pthread_mutex_unlock(&m_cs) != 0) Utility::print_error("pthread_mutex_unlock");
            return;
        }
        flock_taken(m_name);
    }
    ++m_depth;
}

void class_process_lock::proc_release() {
    if (m_depth == 0) return;
    if (--m_depth == 0) {
        flock_dropping(m_name);
        if (named_object::flock_retry(m_lock_fd, LOCK_UN) != 0) Utility::print_error("flock");
        proc_leave_gate();  // after the unlock: the next through finds the flock free
    }
    if (pthread_mutex_unlock(&m_cs) != 0) Utility::print_error("pthread_mutex_unlock");
}

void class_process_lock::proc_leave_gate() {
    if (!m_gated) return;
    m_gated = false;
    m_gate.proc_leave();
}

// A try does not queue: it takes the flock if it is free, gate or no gate.
vimra_err_t class_process_lock::eproc_wait_try() {
    int e = pthread_mutex_trylock(&m_cs);
    if (e == EBUSY) return c_vimra_busy;
    if (e != 0) {
        Utility::print_error("pthread_mutex_trylock");
        return c_vimra_unknown;
    }
    if (m_depth == 0) {
        e = named_object::flock_retry(m_lock_fd, LOCK_EX | LOCK_NB);
        if (e != 0) {
            if (pthread_mutex_unlock(&m_cs) != 0) Utility::print_error("pthread_mutex_unlock");
            if (e == EWOULDBLOCK) return c_vimra_busy;
            Utility::print_error("flock");
            return c_vimra_unknown;
        }
        flock_taken(m_name);
    }
    ++m_depth;
    return c_vimra_success;
}

vimra_err_t class_process_lock::eproc_wait_timeout(double in_timeout) {
    timeval start;
    gettimeofday(&start, nullptr);
    const long long s = get_second_part(in_timeout);
    const long long u = get_micro_second_part(in_timeout);
    for (;;) {
        vimra_err_t r = eproc_wait_try();
        if (r != c_vimra_busy) return r;
        timeval now;
        gettimeofday(&now, nullptr);
        long long es = static_cast<long long>(now.tv_sec) - start.tv_sec;
        long long eu = static_cast<long long>(now.tv_usec) - start.tv_usec;
        if (eu < 0) {
            --es;
            eu += 1000000;
        }
        // At or past the time: a time-out of 0 is a single try even within one microsecond.
        if (es > s || (es == s && eu >= u)) return c_vimra_timeout;
        OS::sleep(1);
    }
}

}  // namespace OS
}  // namespace Pimo
