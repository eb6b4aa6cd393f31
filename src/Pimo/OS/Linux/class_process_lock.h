// Recursive lock that excludes the threads of this process and other processes alike.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Pimo/OS/Linux/class_lock.h"
#include "Pimo/OS/Linux/class_process_gate.h"
#include "Pimo/OS/Linux/vimra_err.h"

namespace Pimo {
namespace OS {

class class_process_lock : public class_lock {
public:
    class_process_lock();
    ~class_process_lock() override {}

    void proc_lock() override { proc_wait(); }
    bool is_wanted() const override { return m_wanting.load(std::memory_order_relaxed) > 0; }
    void proc_unlock() override { proc_release(); }

    // Asked before eproc_create or eproc_open: the blocking wait queues on a gate in front of
    // the flock (class_process_gate.h). Without one (the creator made none) it waits in the flock.
    void proc_want_gate() { m_want_gate = true; }
    bool has_gate() const { return m_gate.is_live(); }
    // Asked before the lock is used: the threads of this process wait for each other awake for a
    // while before they sleep (test_take_cs_awake). For a lock that several threads of a process
    // take for short operations each (the packet memory's); else they sleep at once.
    void proc_want_awake_threads() { m_want_awake_threads = true; }

    vimra_err_t eproc_create(const std::string& in_name, bool in_immediately_lock, mode_t in_chmod);
    vimra_err_t eproc_create_global(const std::string& in_name, bool in_immediately_lock);
    vimra_err_t eproc_create_local(const std::string& in_name, bool in_immediately_lock);
    vimra_err_t eproc_open(const std::string& in_name, mode_t in_chmod);
    vimra_err_t eproc_open_global(const std::string& in_name);
    vimra_err_t eproc_open_local(const std::string& in_name);
    void proc_destroy();
    void proc_close() { proc_destroy(); }

    void proc_wait();
    void proc_release();
    vimra_err_t eproc_wait_try();
    vimra_err_t eproc_wait_timeout(double in_timeout);

    const std::string& get_name() const { return m_name; }

private:
    void proc_setup(const std::string& in_name);
    // Gives the gate back if this hold entered it.
    void proc_leave_gate();
    // Takes m_cs with tries for a short while, unless enough other threads of this process do:
    // true when taken.
    bool test_take_cs_awake();
    vimra_err_t eproc_make_live(const std::string& in_name, bool in_create, bool in_immediately_lock,
                                mode_t in_chmod);

    int m_depth;
    int m_create_fd;
    int m_lock_fd;
    std::string m_name;
    pthread_mutex_t m_cs;
    // Threads of this process that may wait awake for m_cs at once (class_awake_slot).
    static constexpr unsigned c_cs_awake_places = 2;
    bool m_want_awake_threads = false;
    std::atomic<std::int64_t> m_cs_awake[c_cs_awake_places] = {};  // their places (any thread)
    std::atomic<int> m_wanting{0};   // threads inside proc_wait (any thread, atomically)
    class_process_gate m_gate;
    bool m_want_gate;
    bool m_gated;  // the holder entered the gate; read and written under m_cs
};

}  // namespace OS
}  // namespace Pimo
