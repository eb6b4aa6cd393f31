// A wake-one queue in front of a process lock's flock. The kernel wakes every process blocked
// in flock at each unlock, and the woken fight for the lock file's spinlock before all but one
// sleep again; our processes wait here instead, on a robust process-shared mutex whose unlock
// wakes one waiter, so that at most one of them is ever blocked in the flock.
//
// The gate only orders our own waiters: the flock alone excludes, so a process without the gate
// (another program of the system, or an opener that found none) still excludes and is excluded.
// Its segment, N + "_gate", is a named object of its own beside the lock's.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "Pimo/OS/Linux/class_shared_memory.h"
#include "Pimo/OS/Linux/vimra_err.h"

namespace Pimo {
namespace OS {

class class_process_gate {
public:
    class_process_gate() : mp_gate(nullptr) {}
    class_process_gate(const class_process_gate&) = delete;
    class_process_gate& operator=(const class_process_gate&) = delete;

    // Made before the lock it stands in front of, so that whoever can open the lock finds it
    // built: 0, or the segment's result (the lock then works without a gate).
    vimra_err_t eproc_create(const std::string& in_lock_name);
    // 0, or the segment's result; -1 when the segment is too small to hold the gate.
    vimra_err_t eproc_open(const std::string& in_lock_name);
    void proc_destroy();
    bool is_live() const { return mp_gate != nullptr; }

    // Waits until this thread has the gate, a short while at most (20 ms): awake for the first
    // 20 µs when few others are (a holder leaves within microseconds), then asleep in the mutex.
    // A holder that died in it is recovered from. False when the gate was not taken (not live,
    // made unusable, or the time passed): the caller goes on without it. After a wait that ran
    // out with nobody entering meanwhile (a holder stopped, or a wake gone with a killed waiter)
    // only a free gate is taken for 100 ms, so that a stopped holder costs this process one such
    // wait, not one at every taking of the lock; a wait that lost to others (a long queue)
    // passes nothing by.
    // Called under the lock's in-process mutex, which guards m_pass_until.
    bool test_enter();
    // By the thread that entered.
    void proc_leave();

private:
    // Waiters that may wait awake at once (class_awake_slot).
    static constexpr unsigned c_awake_places = 2;

    // The gate's segment: the mutex; how many times it was entered (read without it, to tell
    // a queue that moves from one that stands still); whether a holder is in (read without it by
    // the waiters that wait awake, written by the holder only, on entering and leaving); and the
    // places of the waiters awake.
    struct struct_gate {
        pthread_mutex_t m_mutex;
        std::atomic<std::uint64_t> m_entries;
        std::atomic<std::uint32_t> m_held;
        std::atomic<std::int64_t> m_awake[c_awake_places];
    };

    // Waits awake for a short while, taking the gate once it is free: true when taken. Not when
    // enough others wait awake already.
    bool test_enter_awake();
    bool test_entered();
    // True once this thread holds the gate after its holder died inside.
    bool is_recovered();

    class_shared_memory m_memory;
    struct_gate* mp_gate;  // in m_memory's view; null while not live
    std::chrono::steady_clock::time_point m_pass_until;  // only a free gate is taken before it
};

}  // namespace OS
}  // namespace Pimo
