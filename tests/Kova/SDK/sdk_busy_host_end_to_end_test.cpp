// A host kept busy by publishers flat out: an application that makes and destroys objects gets
// its turn, and the calls of unrelated applications are not refused because the center pipe is
// full. Real service, center and applications in a private host; counts and generous bounds.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk_end_to_end.h"

using kova_test::probe_app;
using kova_test::words;

namespace {

const std::string c_domain = "7654";

class busy_host : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_HOSTS();
        ASSERT_TRUE(host.start());
    }
    void TearDown() override {
        // The publishers flood until they are ended: SIGTERM finalises them.
        for (auto& p : publishers) kill(p->child().pid(), SIGTERM);
        for (auto& p : publishers) p->child().wait(20.0);
    }
    // An application with event stub s of in_id (events of 300).
    std::unique_ptr<probe_app> start_stub(const std::string& in_id) {
        std::unique_ptr<probe_app> a = host.app("probe_event_app");
        EXPECT_TRUE(a);
        if (a) {
            EXPECT_EQ("stub s 0x0 " + in_id, a->command("stub s " + c_domain + " " + in_id + " 300 301"));
        }
        return a;
    }
    // Proxy in_name of in_app subscribed to stub in_id.
    static void subscribe(probe_app& in_app, const std::string& in_name, const std::string& in_id) {
        const size_t from = in_app.mark();
        in_app.send("eproxy " + in_name + " " + c_domain + " 127.0.0.1 " + in_id + " 300 auto");
        ASSERT_EQ("connect " + in_name + " 0x0 auto", in_app.wait("connect " + in_name + " ", 20.0, from))
            << in_app.child().output();
    }
    static void flood(probe_app& in_stub) {
        const size_t from = in_stub.mark();
        in_stub.send("flood s 64");
        ASSERT_EQ("flooding s", in_stub.wait("flooding s", 10.0, from));
    }
    // Events counted so far by in_app's proxy in_name.
    static long received(probe_app& in_app, const std::string& in_name) {
        const std::vector<std::string> w = words(in_app.command("count " + in_name));
        return w.size() >= 3 ? std::stol(w[2]) : -1;
    }

    kova_test::kova_host host{"MEMSIZE=16777216\n"};
    std::vector<std::unique_ptr<probe_app>> publishers;
};

// Beside a stub that floods a subscriber process and a process that makes and destroys stubs,
// another process makes 50 proxies of the flooding stub, subscribes them and destroys them, cycle
// after cycle. Its listeners deliver to its proxies without a pause, so a destroy, which waits
// for the packets in delivery, must come before the packets that arrive meanwhile: each destroy
// is done within a second, every cycle ends, and the subscriber keeps receiving throughout.
TEST_F(busy_host, destroys_finish_while_events_keep_coming) {
    publishers.push_back(start_stub("5"));
    ASSERT_TRUE(publishers.back());
    std::unique_ptr<probe_app> subscriber = host.app("probe_event_app"), churner = host.app("probe_event_app");
    ASSERT_TRUE(subscriber && churner);
    ASSERT_NO_FATAL_FAILURE(subscribe(*subscriber, "b", "5"));
    ASSERT_NO_FATAL_FAILURE(flood(*publishers.back()));
    // Stubs made and destroyed until the end (ended with the publishers).
    publishers.push_back(host.app("probe_event_app"));
    ASSERT_TRUE(publishers.back());
    ASSERT_EQ("churn t ok", publishers.back()->command("churn t 100000 50 " + c_domain + " stubs 100 302"));
    const long before = received(*subscriber, "b");

    constexpr int c_cycles = 3;
    const size_t from = churner->mark();
    ASSERT_EQ("churn c ok", churner->command("churn c " + std::to_string(c_cycles) + " 50 " + c_domain +
                                             " 127.0.0.1 5 300"));
    const std::string churned = churner->wait("churned c ", 100.0, from);
    const long seen = received(*subscriber, "b");
    ASSERT_EQ("churned c " + std::to_string(c_cycles), churned) << churner->child().output().substr(from);
    long subscribed = 0;
    for (int n = 1; n <= c_cycles; ++n) {
        // "cycle c <n> <subscribed> <slowest destroy ms>"
        const std::vector<std::string> w = words(churner->wait("cycle c " + std::to_string(n) + " ", 1.0, from));
        ASSERT_EQ(5u, w.size()) << churner->child().output().substr(from);
        subscribed += std::stol(w[3]);
        EXPECT_LE(std::stol(w[4]), 1000) << "slowest destroy of cycle " << n << ", ms";
    }
    // On a host this busy, not every proxy sees its stub within the cycle's 3 s; some do, and
    // are flooded like the subscriber.
    EXPECT_GT(subscribed, 0);
    EXPECT_GT(seen, before) << "events the subscriber received while the proxies churned";
    // And still does after.
    EXPECT_TRUE(kova_test::wait_until([&] { return received(*subscriber, "b") > seen; }, 10.0));
    kova_test::finalise({churner.get(), subscriber.get()}, 20.0);
}

// Two stubs flood eight subscriber processes, which fills the center pipe to the share of the
// senders that wait; an unrelated pair of applications calls back to back meanwhile. A call that
// finds the pipe full waits for room within its limit: none is refused.
TEST_F(busy_host, no_call_is_refused_while_publishers_flood_many_subscribers) {
    for (const char* id : {"5", "6"}) {
        publishers.push_back(start_stub(id));
        ASSERT_TRUE(publishers.back());
    }
    std::vector<std::unique_ptr<probe_app>> subscribers;
    for (int i = 0; i < 8; ++i) {
        subscribers.push_back(host.app("probe_event_app"));
        ASSERT_TRUE(subscribers.back());
        ASSERT_NO_FATAL_FAILURE(subscribe(*subscribers.back(), "p5", "5"));
        ASSERT_NO_FATAL_FAILURE(subscribe(*subscribers.back(), "p6", "6"));
    }
    std::unique_ptr<probe_app> stub = host.app(), client = host.app();
    ASSERT_TRUE(stub && client);
    ASSERT_EQ("stub k 0x0 7", stub->command("stub k " + c_domain + " 7 258 64 259"));
    ASSERT_EQ(0u, client->command("proxy q " + c_domain + " 127.0.0.1 7 258 259").rfind("proxy q 0x0 ", 0));
    ASSERT_FALSE(client->wait("on_object_create q").empty());
    for (auto& p : publishers) ASSERT_NO_FATAL_FAILURE(flood(*p));

    // "pingpong q <median µs> <longest µs> <failed> <refused at once, center pipe full> <first code>"
    const std::vector<std::string> w = words(client->command("pingpong q 100 1", 120.0));
    ASSERT_EQ(7u, w.size()) << client->child().output();
    EXPECT_EQ("0", w[5]) << "calls of 100 refused as the center pipe was full; " << w[4] << " failed in all";
    for (auto& s : subscribers) EXPECT_GT(received(*s, "p5") + received(*s, "p6"), 0);
}

}  // namespace
