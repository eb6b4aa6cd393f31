// Applications that fall behind, as real processes through the real service and center: a slow
// receiver of values or commands is on the newest one soon after a burst instead of working
// through old ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk_end_to_end.h"

using kova_test::finalise;
using kova_test::probe_app;
using kova_test::watched_host;
using kova_test::words;

namespace {

const std::string c_domain = "7640";

// On the newest soon after a burst: 2000 values or commands of 1 KiB, one a millisecond or as
// fast as the posts return, to a receiver whose callback takes 100 ms. A receiver behind its
// stream (the oldest packet waiting for it has waited 0.5 s) has its older packets replaced by
// the newer, so it ends on the last one within 2 s of the burst's end instead of taking them one
// by one for minutes; one that keeps up gets every value in order.
class slow_receivers : public testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_HOSTS(); }
    // Waits, up to in_within_s from in_end, until in_number() is in_last.
    static bool reaches(const std::function<std::string()>& in_number, const std::string& in_last, double in_end,
                        double in_within_s, std::string* pout_at) {
        kova_test::wait_until([&] { return (*pout_at = in_number()) == in_last; },
                              std::max(0.0, in_end + in_within_s - kova_test::now_s()));
        return *pout_at == in_last;
    }
};

TEST_F(slow_receivers, a_subscriber_whose_callback_takes_100_ms_is_on_the_last_value_soon_after_a_burst) {
    watched_host host("probe_information_app", c_domain, "MEMSIZE=268435456\nLOG=no\n");
    ASSERT_NO_FATAL_FAILURE(host.start());
    std::unique_ptr<probe_app> stub = host.app(), slow = host.app(), fast = host.app();
    ASSERT_TRUE(stub && slow && fast);
    ASSERT_EQ("stub s 0x0 5", stub->command("stub s " + c_domain + " 5 300"));
    for (probe_app* a : {slow.get(), fast.get()}) {
        const size_t from = a->mark();
        a->send("proxy w " + c_domain + " 127.0.0.1 5 300 tcp");
        ASSERT_EQ("connect w 0x0 auto", a->wait("connect w ", 20.0, from)) << a->child().output();
        ASSERT_EQ("tally w ok", a->command("tally w 0 2000"));
    }
    ASSERT_EQ("slow w ok", slow->command("slow w 100"));
    const size_t from = stub->mark();
    stub->send("burst s 0 2000 1024 1000");
    ASSERT_EQ("burst s 2000 0", stub->wait("burst s ", 60.0, from)) << stub->child().output();
    const double end = kova_test::now_s();
    // "tally? w <received> <out of order> <last>"
    std::vector<std::string> w;
    std::string at;
    EXPECT_TRUE(reaches(
        [&] {
            w = words(slow->command("tally? w"));
            return w.size() == 5 ? w[4] : "";
        },
        "1999", end, 2.0, &at))
        << "the slow subscriber is on value " << at << " 2 s after the burst";
    ASSERT_EQ(5u, w.size());
    EXPECT_EQ("0", w[3]) << "values out of order";
    EXPECT_LT(std::stoul(w[2]), 200ul) << "the slow subscriber took old values one by one";
    EXPECT_EQ((std::vector<std::string>{"tally?", "w", "2000", "0", "1999"}),
              kova_test::tally_until(*fast, "tally? w", kova_test::received("2000")));
    finalise({stub.get(), slow.get(), fast.get()}, 30.0);
    host.expect_at_baseline();
}

TEST_F(slow_receivers, a_command_stub_whose_on_sync_takes_100_ms_is_on_the_last_post_soon_after_a_burst) {
    watched_host host("probe_command_app", c_domain, "MEMSIZE=268435456\nLOG=no\n");
    ASSERT_NO_FATAL_FAILURE(host.start());
    std::unique_ptr<probe_app> stub = host.app(), proxy = host.app();
    ASSERT_TRUE(stub && proxy);
    ASSERT_EQ("stub s 0x0 6", stub->command("stub s " + c_domain + " 6 400"));
    const size_t bound = proxy->mark();
    proxy->send("proxy p " + c_domain + " 127.0.0.1 6 400 auto");
    ASSERT_EQ("connect p 0x0 auto", proxy->wait("connect p ", 20.0, bound)) << proxy->child().output();
    ASSERT_EQ("slow s ok", stub->command("slow s 100000"));
    const size_t from = stub->mark();
    // "burst p <taken> <refused> <failed otherwise> <last number taken>"
    const std::vector<std::string> burst = words(proxy->command("burst p 1 2000 1024", 120.0));
    const double end = kova_test::now_s();
    ASSERT_EQ(6u, burst.size()) << proxy->child().output();
    EXPECT_EQ("0", burst[4]) << "posts failed";
    // on_sync <stub> <client> <model> <limit s> <size> <number> ok|bad <elapsed s>
    std::vector<std::string> numbers;
    auto last_synced = [&] {
        numbers.clear();
        for (const std::string& line : kova_test::lines_of(stub->child().output().substr(from), "on_sync s "))
            numbers.push_back(words(line).at(6));
        return numbers.empty() ? std::string() : numbers.back();
    };
    std::string at;
    EXPECT_TRUE(reaches([&] {
        stub->mark();
        return last_synced();
    }, burst[5], end, 2.0, &at)) << "the stub is on command " << at << " 2 s after the burst";
    EXPECT_LT(numbers.size(), 200u) << "the stub took old commands one by one";
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end(),
                               [](const std::string& a, const std::string& b) { return std::stoul(a) < std::stoul(b); }))
        << "commands out of order";
    ASSERT_EQ("slow s ok", stub->command("slow s 0"));
    finalise({stub.get(), proxy.get()}, 30.0);
    host.expect_at_baseline();
}

}  // namespace
