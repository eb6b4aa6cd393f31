// A reader-writer lock that lets a waiting writer in ahead of new readers, so that a stream of
// readers that overlap one another cannot keep a writer out for ever. What keeps it from
// deadlocking where a plain writer-first lock would:
//  - a thread that already holds a read hold takes another at once (re-entry, counted per
//    thread): it must not queue behind a writer that waits for its first hold;
//  - readers that were waiting when a writer lets go all come in before the next writer, so
//    that writers in a row do not starve readers either;
//  - while a holder is parked (it waits, holding, for what other readers may bring it), new
//    readers come in regardless: the writer could not have the lock before that holder goes
//    on anyway;
//  - a new reader gives waiting writers the way for a bounded time only, then comes in as
//    long as no writer holds: a holder may wait for it in a way the lock cannot see. A writer
//    still gets in at the first moment that no reader holds, which the readers held back make
//    come soon unless the holds themselves are long.
// Any thread may take and release; the state is under m_mutex.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Pimo {
namespace OS {

class class_writer_first_lock {
public:
    // in_give_way_s: how long a new reader gives waiting writers the way.
    explicit class_writer_first_lock(double in_give_way_s)
        : m_give_way(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(in_give_way_s))) {}
    class_writer_first_lock(const class_writer_first_lock&) = delete;
    class_writer_first_lock& operator=(const class_writer_first_lock&) = delete;

    void proc_read_lock();
    void proc_read_unlock();
    void proc_write_lock();
    void proc_write_unlock();
    // Takes the write hold only when nobody holds or waits for anything: true then.
    bool test_try_write_lock();
    // The calling holder waits for something that other readers may bring (a reply that a
    // packet of this process carries): new readers pass waiting writers until it goes on.
    void proc_park();
    void proc_unpark();
    // Read holds of the calling thread on this lock.
    int get_own_reads() const;

private:
    bool can_read() const { return !m_writing && (m_writers_waiting == 0 || m_parked > 0); }

    void proc_wait_to_read(std::unique_lock<std::mutex>& io_lock);

    const std::chrono::steady_clock::duration m_give_way;
    mutable std::mutex m_mutex;
    std::condition_variable m_readers_go;
    std::condition_variable m_writer_go;
    int m_readers = 0;          // read holds, re-entries included
    int m_readers_waiting = 0;  // readers not yet in
    unsigned m_grant = 0;       // a write hold's end let the readers that waited then in
    int m_writers_waiting = 0;
    int m_parked = 0;
    bool m_writing = false;
    pthread_t m_writer{};  // valid while m_writing
};

}  // namespace OS
}  // namespace Pimo
