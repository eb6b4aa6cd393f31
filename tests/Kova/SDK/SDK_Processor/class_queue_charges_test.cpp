// The charges of one-way packets: a taker that waits for room at a bound gets it when room
// comes back, whether a charge is given back or a charge's bytes shrink.
#include "Kova/SDK/SDK_Processor/class_queue_charges.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

using Kova::SDK::SDK_Processor::class_queue_charges;

namespace {

// True once thread in_tid of this process sleeps (its state in /proc is S): the taker has
// found no room and waits, so that what follows tests its wake, not its first look.
bool wait_until_asleep(pid_t in_tid) {
    const std::string path = "/proc/self/task/" + std::to_string(in_tid) + "/stat";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
        std::ifstream stat(path);
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
        std::this_thread::yield();
    }
    return false;
}

struct room_case {
    const char* name;
    // Makes the room that the waiting taker needs, from the charge that fills the bound.
    std::function<void(class_queue_charges&, std::uint32_t)> make_room;
};

TEST(class_queue_charges, a_taker_waiting_at_the_byte_bound_wakes_when_room_comes_back) {
    constexpr std::size_t c_bound = 1000;
    const room_case cases[] = {
        {"release", [](class_queue_charges& c, std::uint32_t s) { c.release(s); }},
        {"recharge to fewer bytes", [](class_queue_charges& c, std::uint32_t s) { c.recharge(s, 100); }},
    };
    for (const room_case& rc : cases) {
        SCOPED_TRACE(rc.name);
        class_queue_charges charges;
        const std::uint32_t full = charges.take(c_bound, c_bound);
        ASSERT_NE(full, class_queue_charges::c_none);
        ASSERT_EQ(charges.take(500, c_bound), class_queue_charges::c_none);

        // Far enough that only a wake, not the limit, ends the wait within the check below.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        std::atomic<pid_t> tid{0};
        std::packaged_task<std::uint32_t()> task([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            return charges.take_until(500, c_bound, until);
        });
        std::future<std::uint32_t> taken = task.get_future();
        std::thread taker(std::move(task));
        while (tid.load() == 0) std::this_thread::yield();
        EXPECT_TRUE(wait_until_asleep(tid.load()));
        rc.make_room(charges, full);
        const bool woke = taken.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        taker.join();
        EXPECT_TRUE(woke);
        EXPECT_NE(taken.get(), class_queue_charges::c_none);
        EXPECT_LE(charges.get_bytes(), c_bound);
    }
}

}  // namespace

// A taker that presses at a count takes again only once the count has come down to its resume
// mark, and the oldest charge held is told while any is.
TEST(class_queue_charges, a_pressing_taker_resumes_at_its_mark_and_the_oldest_charge_is_known) {
    class_queue_charges charges;
    EXPECT_EQ(charges.get_oldest_taken_at(), std::chrono::steady_clock::time_point::max());
    const auto before = std::chrono::steady_clock::now();
    std::uint32_t held[4];
    for (std::uint32_t& h : held) ASSERT_NE((h = charges.take(10, 0, false, 4)), class_queue_charges::c_none);
    EXPECT_EQ(charges.take(10, 0, false, 4), class_queue_charges::c_none) << "at the count asked";
    const auto oldest = charges.get_oldest_taken_at();
    EXPECT_GE(oldest, before);
    EXPECT_LE(oldest, std::chrono::steady_clock::now());
    const auto now = std::chrono::steady_clock::now();  // no waiting: one look
    charges.release(held[0]);
    EXPECT_EQ(charges.take_until(10, 0, now, 4, 2), class_queue_charges::c_none) << "3 held, above the resume mark";
    EXPECT_NE(charges.take_until(10, 0, now, 4, 3), class_queue_charges::c_none) << "at the resume mark";
    charges.release(held[1]);
    charges.release(held[2]);
    EXPECT_NE(charges.take_until(10, 0, now, 4, 2), class_queue_charges::c_none) << "2 held, at the resume mark";
    EXPECT_EQ(charges.get_count(), 3u);
}
