#include "Pimo/OS/Linux/class_writer_first_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"

using Pimo::OS::class_writer_first_lock;

namespace {

// Far longer than any case here waits: a reader that gives way runs into it only on failure.
constexpr double c_long_way_s = 60.0;

// Threads that take the lock and write down, in order, who got it; each is known asleep once it
// waits for the lock.
class lock_rig {
public:
    explicit lock_rig(double in_give_way_s = c_long_way_s) : lock(in_give_way_s) {}
    ~lock_rig() {
        for (std::thread& t : m_threads) t.join();
    }
    // A thread that takes the read hold (or the write hold), writes in_mark and lets go; true
    // once it waits for the lock (or has already had it).
    bool start(const std::string& in_mark, bool in_write) {
        auto tid = std::make_shared<std::atomic<pid_t>>(0);
        auto had = std::make_shared<std::atomic<bool>>(false);
        m_threads.emplace_back([this, in_mark, in_write, tid, had] {
            *tid = kova_test::this_thread_id();
            if (in_write) lock.proc_write_lock();
            else lock.proc_read_lock();
            mark(in_mark);
            *had = true;
            if (in_write) lock.proc_write_unlock();
            else lock.proc_read_unlock();
        });
        return kova_test::wait_until(
            [&] { return had->load() || (tid->load() != 0 && kova_test::is_thread_asleep(tid->load())); }, 10.0);
    }
    void mark(const std::string& in_mark) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_order += in_mark;
    }
    std::string order() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_order;
    }
    bool wait_order(const std::string& in_order) {
        return kova_test::wait_until([&] { return order() == in_order; }, 10.0);
    }

    class_writer_first_lock lock;

private:
    std::mutex m_mutex;
    std::string m_order;
    std::vector<std::thread> m_threads;
};

// A reader that comes while a writer waits goes in after it; the holder that the writer waits
// for takes another read hold at once (it would deadlock behind the writer otherwise).
TEST(class_writer_first_lock, a_waiting_writer_comes_before_new_readers_but_a_holder_reenters) {
    lock_rig rig;
    rig.lock.proc_read_lock();
    ASSERT_TRUE(rig.start("W", true));
    ASSERT_TRUE(rig.start("R", false));
    rig.lock.proc_read_lock();  // re-entry
    EXPECT_EQ(2, rig.lock.get_own_reads());
    EXPECT_EQ("", rig.order());
    rig.lock.proc_read_unlock();
    rig.lock.proc_read_unlock();
    EXPECT_TRUE(rig.wait_order("WR")) << rig.order();
}

// Readers that waited through a write hold all go in before the next writer, so that writers in
// a row do not keep readers out either.
TEST(class_writer_first_lock, readers_that_waited_go_in_before_the_next_writer) {
    lock_rig rig;
    rig.lock.proc_write_lock();
    ASSERT_TRUE(rig.start("R", false));
    ASSERT_TRUE(rig.start("W", true));
    ASSERT_TRUE(rig.start("r", false));
    rig.lock.proc_write_unlock();
    // Both readers had waited when the hold ended: both before the writer, in either order.
    ASSERT_TRUE(kova_test::wait_until([&] { return rig.order().size() == 3; }, 10.0)) << rig.order();
    EXPECT_EQ('W', rig.order()[2]) << rig.order();
}

// A holder parked in a wait that new readers may end lets them pass a waiting writer; so does,
// after its time, a reader that gave the way, while no writer holds.
TEST(class_writer_first_lock, new_readers_pass_a_waiting_writer_for_a_parked_holder_or_after_their_time) {
    struct way_case {
        const char* name;
        double give_way_s;
        bool park;
    };
    for (const way_case& c : {way_case{"parked", c_long_way_s, true}, way_case{"gave way", 0.05, false}}) {
        SCOPED_TRACE(c.name);
        lock_rig rig(c.give_way_s);
        rig.lock.proc_read_lock();
        if (c.park) rig.lock.proc_park();
        ASSERT_TRUE(rig.start("W", true));
        ASSERT_TRUE(rig.start("R", false));
        EXPECT_TRUE(rig.wait_order("R")) << rig.order();
        if (c.park) rig.lock.proc_unpark();
        rig.lock.proc_read_unlock();
        EXPECT_TRUE(rig.wait_order("RW")) << rig.order();
    }
}

// Under readers that overlap one another without a pause, writers still get in, and never
// while a reader holds.
TEST(class_writer_first_lock, overlapping_readers_do_not_keep_writers_out) {
    class_writer_first_lock lock(c_long_way_s);
    std::atomic<int> readers{0};
    std::atomic<bool> writer_saw_reader{false}, done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!done.load()) {
                lock.proc_read_lock();
                ++readers;
                std::this_thread::yield();
                --readers;
                lock.proc_read_unlock();
            }
        });
    int writes = 0;
    for (; writes < 200; ++writes) {
        lock.proc_write_lock();
        if (readers.load() != 0) writer_saw_reader = true;
        lock.proc_write_unlock();
    }
    done = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(200, writes);
    EXPECT_FALSE(writer_saw_reader.load());
}

}  // namespace
