#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "Pimo/OS/Linux/class_awake_slot.h"

using Pimo::OS::class_awake_slot;

namespace {

constexpr std::int64_t c_stale = class_awake_slot::c_stale_ns;

// Places taken one after the other at the given times; what each found and what the words hold.
TEST(awake_slot, few_places_each_given_back_and_a_dead_waiters_taken_over_once_stale) {
    std::atomic<std::int64_t> places[2] = {{0}, {0}};
    const std::int64_t t = 5 * c_stale;
    {
        class_awake_slot a(places, 2, t);
        class_awake_slot b(places, 2, t + 1);
        class_awake_slot c(places, 2, t + 2);  // both held and fresh: waits asleep
        EXPECT_TRUE(a.is_taken());
        EXPECT_TRUE(b.is_taken());
        EXPECT_FALSE(c.is_taken());
        EXPECT_EQ(t, places[0].load());
        EXPECT_EQ(t + 1, places[1].load());
    }
    EXPECT_EQ(0, places[0].load()) << "given back at the scope's end";
    EXPECT_EQ(0, places[1].load());

    // A waiter killed while it spun leaves its place: fresh, it still counts; stale, it is taken over.
    places[0].store(t);
    places[1].store(t + c_stale);
    EXPECT_FALSE(class_awake_slot(places, 2, t + c_stale).is_taken());
    {
        class_awake_slot late(places, 2, t + c_stale + 1);
        EXPECT_TRUE(late.is_taken());
        EXPECT_EQ(t + c_stale + 1, places[0].load());
    }
    EXPECT_EQ(0, places[0].load());
    EXPECT_EQ(t + c_stale, places[1].load());

    // A preempted waiter whose place was taken over as stale leaves its successor's alone.
    std::atomic<std::int64_t> one[1] = {{0}};
    auto preempted = std::make_unique<class_awake_slot>(one, 1, t);
    ASSERT_TRUE(preempted->is_taken());
    class_awake_slot successor(one, 1, t + 2 * c_stale);
    ASSERT_TRUE(successor.is_taken());
    preempted.reset();
    EXPECT_EQ(t + 2 * c_stale, one[0].load());
}

}  // namespace
