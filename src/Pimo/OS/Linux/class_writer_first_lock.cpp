/*
 * Readers-writer lock built on one mutex and two condition variables, with each thread's read
 * holds of each lock counted in thread-local slots. A thread that already reads, or holds the
 * write, reads again without waiting, so it cannot stall behind a writer that waits for its own
 * release. A write hold's end admits every waiting reader at once, as one batch marked by m_grant,
 * before any waiting writer. Calls must pair: each read lock with a read unlock on the same
 * thread, each write lock with a write unlock.
 */
#include "Pimo/OS/Linux/class_writer_first_lock.h"

#include <cstddef>

namespace Pimo {
namespace OS {

namespace {

// The read holds of this thread, lock by lock. A thread holds few such locks at once (a process
// has one SDK processor); one beyond the slots is not known as re-entered and waits as a newcomer.
struct struct_own_reads {
    const class_writer_first_lock* p_lock;
    int count;
};
constexpr std::size_t c_own_slots = 8;
thread_local struct_own_reads t_own[c_own_slots] = {};
thread_local int t_untracked = 0;

// Returns this thread's count for the lock, claiming the first empty slot when it has none; with
// all 8 slots busy it returns t_untracked reset to 0, so the hold is never taken as a re-entry.
int& own_reads(const class_writer_first_lock* pin_lock) {
    struct_own_reads* free_slot = nullptr;
    for (struct_own_reads& slot : t_own) {
        if (slot.p_lock == pin_lock && slot.count > 0) return slot.count;
        if (slot.count == 0 && free_slot == nullptr) free_slot = &slot;
    }
    if (free_slot == nullptr) return t_untracked = 0;
    free_slot->p_lock = pin_lock;
    return free_slot->count;
}

}  // namespace

int class_writer_first_lock::get_own_reads() const {
    for (const struct_own_reads& slot : t_own)
        if (slot.p_lock == this && slot.count > 0) return slot.count;
    return 0;
}

void class_writer_first_lock::proc_read_lock() {
    int& own = own_reads(this);
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool re_entry = own > 0 || (m_writing && pthread_equal(m_writer, pthread_self()));
    if (re_entry || can_read()) ++m_readers;
    else proc_wait_to_read(lock);
    ++own;
}

// Called with m_mutex held and this thread not yet counted as a reader.
void class_writer_first_lock::proc_wait_to_read(std::unique_lock<std::mutex>& io_lock) {
    ++m_readers_waiting;
    const unsigned grant = m_grant;
    const auto given_way_until = std::chrono::steady_clock::now() + m_give_way;
    bool given_way = false;
    for (;;) {
        // proc_write_unlock already added this waiter to m_readers and took it off
        // m_readers_waiting, so counting again would leave m_readers one too high.
        if (m_grant != grant) return;  // a write hold's end counted it in
        // Once m_give_way has run out, any moment without a write hold lets it in, whatever
        // can_read says.
        if (can_read() || (given_way && !m_writing)) {
            --m_readers_waiting;
            ++m_readers;
            return;
        }
        if (given_way) m_readers_go.wait(io_lock);
        else given_way = m_readers_go.wait_until(io_lock, given_way_until) == std::cv_status::timeout;
    }
}

void class_writer_first_lock::proc_read_unlock() {
    int& own = own_reads(this);
    if (own > 0) --own;
    std::lock_guard<std::mutex> lock(m_mutex);
    // notify_all, since each writer re-checks its predicate and only one gets through.
    if (--m_readers == 0 && m_writers_waiting > 0) m_writer_go.notify_all();
}

void class_writer_first_lock::proc_write_lock() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_writers_waiting;
    m_writer_go.wait(lock, [&] { return !m_writing && m_readers == 0; });
    --m_writers_waiting;
    m_writing = true;
    m_writer = pthread_self();
}

void class_writer_first_lock::proc_write_unlock() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writing = false;
    if (m_readers_waiting > 0) {
        // Those that waited come in together; a writer that waits has its turn after them.
        m_readers += m_readers_waiting;
        m_readers_waiting = 0;
        ++m_grant;
        m_readers_go.notify_all();
    } else if (m_writers_waiting > 0) {
        m_writer_go.notify_all();
    }
}

bool class_writer_first_lock::test_try_write_lock() {
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    // Fails while a writer waits, so a try never takes a turn ahead of the queue.
    if (!lock.owns_lock() || m_writing || m_readers > 0 || m_writers_waiting > 0) return false;
    m_writing = true;
    m_writer = pthread_self();
    return true;
}

void class_writer_first_lock::proc_park() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the first park wakes the waiting readers, so they check can_read again.
    if (++m_parked == 1 && m_readers_waiting > 0) m_readers_go.notify_all();
}

void class_writer_first_lock::proc_unpark() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_parked;
}

}  // namespace OS
}  // namespace Pimo
