// Bursts of one-way packets between real application processes through the real service and
// center, published as fast as the publisher can: every subscriber that keeps up gets the
// whole burst in order, on one host and across two. Every case ends with the applications
// finalised and the packet memory back where it was before them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sdk_end_to_end.h"

using kova_test::finalise;
using kova_test::probe_app;
using kova_test::watched_host;
using kova_test::watched_hosts;

namespace {

const std::string c_domain = "7630";
const std::string c_ip_a = "10.231.21.1";
const std::string c_ip_b = "10.231.21.2";
constexpr unsigned long c_burst = 5000;
// Numbered payloads of these sizes in turn.
const std::string c_sizes = "0,100,1024";
// How long an application may take to end with a burst's work behind it.
constexpr double c_end_s = 30.0;

// A watched host's service ini: by default room for a burst in flight, and no log to write.
std::string burst_ini(unsigned long in_memory = 134217728) {
    return "MEMSIZE=" + std::to_string(in_memory) + "\nLOG=no\n";
}

// The receivers of a burst: each application and the names of its proxies there.
typedef std::vector<std::pair<probe_app*, std::vector<std::string>>> receivers_t;

class event_burst : public testing::Test {
protected:
    // An event proxy of in_app bound to stub s on in_ip and subscribed.
    static void subscribe(probe_app& in_app, const std::string& in_name, const std::string& in_ip,
                          const std::string& in_stub = "5") {
        const size_t from = in_app.mark();
        in_app.send("eproxy " + in_name + " " + c_domain + " " + in_ip + " " + in_stub + " 300");
        ASSERT_EQ(0u, in_app.wait("proxy " + in_name + " ", 20.0, from).rfind("proxy " + in_name + " 0x0 ", 0));
        ASSERT_EQ("on_object_create " + in_name, in_app.wait("on_object_create " + in_name, 10.0, from));
        const size_t at = in_app.mark();
        in_app.send("connect " + in_name + " 5");
        ASSERT_EQ("connect " + in_name + " 0x0", kova_test::without_time(in_app.wait("connect " + in_name + " ", 10.0, at)));
    }
    // The stub publishes the whole burst at once; every proxy reports it whole, in order, with
    // its bytes.
    static void burst(probe_app& in_stub, const receivers_t& in_receivers, unsigned long in_from) {
        for (const auto& r : in_receivers)
            for (const std::string& name : r.second)
                ASSERT_EQ("expect " + name + " ok",
                          r.first->command("expect " + name + " " + std::to_string(in_from) + " " +
                                           std::to_string(c_burst) + " " + c_sizes));
        const size_t from = in_stub.mark();
        in_stub.send("publish s " + std::to_string(in_from) + " " + std::to_string(c_burst) + " " + c_sizes);
        ASSERT_EQ("published s " + std::to_string(c_burst) + " 0", in_stub.wait("published s", 120.0, from))
            << in_stub.child().output();
        const std::string whole = std::to_string(c_burst);
        for (const auto& r : in_receivers)
            for (const std::string& name : r.second)
                EXPECT_EQ((std::vector<std::string>{"count", name, whole, "0", "0", "-"}),
                          kova_test::tally_until(*r.first, "count " + name, kova_test::received(whole)))
                    << r.first->child().output();
    }
    // Every stub publishes its whole burst, all started together; each reports it sent.
    static void publish_together(const std::vector<std::unique_ptr<probe_app>>& in_stubs) {
        std::vector<size_t> from;
        for (auto& s : in_stubs) from.push_back(s->mark());
        for (auto& s : in_stubs) s->send("publish s 0 " + std::to_string(c_burst) + " " + c_sizes);
        for (size_t i = 0; i < in_stubs.size(); ++i)
            ASSERT_EQ("published s " + std::to_string(c_burst) + " 0", in_stubs[i]->wait("published s", 120.0, from[i]))
                << in_stubs[i]->child().output();
    }
    static std::unique_ptr<probe_app> stub_on(watched_host& in_host, const std::string& in_id = "5") {
        std::unique_ptr<probe_app> s = in_host.app();
        EXPECT_TRUE(s);
        if (s) {
            EXPECT_EQ("stub s 0x0 " + in_id, s->command("stub s " + c_domain + " " + in_id + " 300 301"));
        }
        return s;
    }
};

// Many applications on one host: pairs of their own, each publisher's burst started together
// with the others', each subscriber bound to its own publisher's stub.
TEST_F(event_burst, four_pairs_at_once_each_get_their_own_burst_whole_and_in_order) {
    REQUIRE_PRIVATE_HOSTS();
    watched_host host("probe_event_app", c_domain, burst_ini());
    ASSERT_NO_FATAL_FAILURE(host.start());
    constexpr int c_pairs = 4;
    std::vector<std::unique_ptr<probe_app>> stubs, subscribers;
    std::vector<probe_app*> apps;
    for (int i = 0; i < c_pairs; ++i) {
        const std::string id = std::to_string(5 + i);
        stubs.push_back(stub_on(host, id));
        subscribers.push_back(host.app());
        ASSERT_TRUE(stubs.back() && subscribers.back());
        ASSERT_NO_FATAL_FAILURE(subscribe(*subscribers.back(), "p", "127.0.0.1", id));
        ASSERT_EQ("expect p ok",
                  subscribers.back()->command("expect p 0 " + std::to_string(c_burst) + " " + c_sizes));
        apps.push_back(stubs.back().get());
        apps.push_back(subscribers.back().get());
    }
    ASSERT_NO_FATAL_FAILURE(publish_together(stubs));
    const std::string whole = std::to_string(c_burst);
    for (auto& s : subscribers)
        EXPECT_EQ((std::vector<std::string>{"count", "p", whole, "0", "0", "-"}),
                  kova_test::tally_until(*s, "count p", kova_test::received(whole)))
            << s->child().output();
    finalise(apps, c_end_s);
    host.expect_at_baseline();
}

// Many publishers to one application: four stubs' bursts started together into one process with
// a proxy of each. The process is slower than the four together, so it presses them to its pace,
// and as it never stops taking their events it never falls behind: each burst whole and in order.
// Under a sanitizer its callbacks may be slower than the rule's pace (some 80 packets in 0.1 s):
// whole only without one.
TEST_F(event_burst, four_publishers_into_one_process_each_burst_whole_and_in_order) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "slower than the rule's pace under a sanitizer";
#endif
    REQUIRE_PRIVATE_HOSTS();
    watched_host host("probe_event_app", c_domain, burst_ini());
    ASSERT_NO_FATAL_FAILURE(host.start());
    constexpr int c_publishers = 4;
    std::unique_ptr<probe_app> subscriber = host.app();
    ASSERT_TRUE(subscriber);
    std::vector<std::unique_ptr<probe_app>> stubs;
    std::vector<probe_app*> apps = {subscriber.get()};
    for (int i = 0; i < c_publishers; ++i) {
        const std::string id = std::to_string(5 + i), name = "p" + std::to_string(i);
        stubs.push_back(stub_on(host, id));
        ASSERT_TRUE(stubs.back());
        ASSERT_NO_FATAL_FAILURE(subscribe(*subscriber, name, "127.0.0.1", id));
        ASSERT_EQ("expect " + name + " ok",
                  subscriber->command("expect " + name + " 0 " + std::to_string(c_burst) + " " + c_sizes));
        apps.push_back(stubs.back().get());
    }
    ASSERT_NO_FATAL_FAILURE(publish_together(stubs));
    const std::string whole = std::to_string(c_burst);
    for (int i = 0; i < c_publishers; ++i) {
        const std::string name = "p" + std::to_string(i);
        EXPECT_EQ((std::vector<std::string>{"count", name, whole, "0", "0", "-"}),
                  kova_test::tally_until(*subscriber, "count " + name, kova_test::received(whole)))
            << subscriber->child().output();
    }
    finalise(apps, c_end_s);
    host.expect_at_baseline();
}

TEST_F(event_burst, reaches_four_processes_and_sixteen_proxies_of_one_process_whole_and_in_order) {
    REQUIRE_PRIVATE_HOSTS();
    watched_host host("probe_event_app", c_domain, burst_ini());
    ASSERT_NO_FATAL_FAILURE(host.start());
    std::unique_ptr<probe_app> stub = stub_on(host);
    ASSERT_TRUE(stub);

    std::vector<std::unique_ptr<probe_app>> four;
    receivers_t apart;
    for (int i = 0; i < 4; ++i) {
        four.push_back(host.app());
        ASSERT_TRUE(four.back());
        const std::string name = "p" + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(subscribe(*four.back(), name, "127.0.0.1"));
        apart.push_back({four.back().get(), {name}});
    }
    ASSERT_NO_FATAL_FAILURE(burst(*stub, apart, 0));
    std::vector<probe_app*> apps = {stub.get()};
    for (auto& a : four) apps.push_back(a.get());

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under a sanitizer one process running sixteen proxies' callbacks falls behind a flat-out
    // stub on a busy machine and loses events beyond its share, by rule: whole only without one.
    std::unique_ptr<probe_app> many = host.app();
    ASSERT_TRUE(many);
    receivers_t together = {{many.get(), {}}};
    for (int i = 0; i < 16; ++i) {
        const std::string name = "q" + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(subscribe(*many, name, "127.0.0.1"));
        together[0].second.push_back(name);
    }
    ASSERT_NO_FATAL_FAILURE(burst(*stub, together, c_burst));
    apps.push_back(many.get());
#endif

    finalise(apps, c_end_s);
    host.expect_at_baseline();
}

TEST_F(event_burst, crosses_to_the_processes_of_another_host_whole_and_in_order) {
    REQUIRE_PRIVATE_HOSTS();
    watched_hosts hosts("probe_event_app", c_domain, c_ip_a, c_ip_b, burst_ini());
    ASSERT_NO_FATAL_FAILURE(hosts.start());
    std::unique_ptr<probe_app> stub = stub_on(hosts.b), one = hosts.a.app(), two = hosts.a.app();
    ASSERT_TRUE(stub && one && two);
    receivers_t there = {{one.get(), {"p1"}}, {two.get(), {"p2", "p3"}}};
    for (const auto& r : there)
        for (const std::string& name : r.second) ASSERT_NO_FATAL_FAILURE(subscribe(*r.first, name, c_ip_b));
    ASSERT_NO_FATAL_FAILURE(burst(*stub, there, 0));
    finalise({stub.get(), one.get(), two.get()}, c_end_s);
    hosts.expect_at_baseline();
}

// Stub s (id 5) publishes information values of code 300 in the posting model; each value's
// number is in its first bytes.
class information_burst : public testing::Test {
protected:
    static constexpr unsigned long c_values = 5000;

    static std::unique_ptr<probe_app> stub_on(watched_host& in_host) {
        std::unique_ptr<probe_app> s = in_host.app();
        EXPECT_TRUE(s);
        if (s) {
            EXPECT_EQ("stub s 0x0 5", s->command("stub s " + c_domain + " 5 300"));
        }
        return s;
    }
    // An information proxy of in_app bound to stub s on in_ip, subscribed by in_how (tcp, udp).
    static void subscribe(probe_app& in_app, const std::string& in_name, const std::string& in_ip,
                          const std::string& in_how) {
        const size_t from = in_app.mark();
        in_app.send("proxy " + in_name + " " + c_domain + " " + in_ip + " 5 300 " + in_how);
        ASSERT_EQ("connect " + in_name + " 0x0 auto", in_app.wait("connect " + in_name + " ", 20.0, from))
            << in_app.child().output();
    }
    static void tally(const receivers_t& in_receivers, unsigned long in_from) {
        for (const auto& r : in_receivers)
            for (const std::string& name : r.second)
                ASSERT_EQ("tally " + name + " ok",
                          r.first->command("tally " + name + " " + std::to_string(in_from) + " " + std::to_string(c_values)));
    }
    // The stub writes the whole burst at once, each write as soon as the last has gone.
    static void burst(probe_app& in_stub, unsigned long in_from, unsigned in_size) {
        const size_t from = in_stub.mark();
        in_stub.send("burst s " + std::to_string(in_from) + " " + std::to_string(c_values) + " " + std::to_string(in_size));
        ASSERT_EQ("burst s " + std::to_string(c_values) + " 0", in_stub.wait("burst s ", 120.0, from))
            << in_stub.child().output();
    }
    // Every receiver got every value, in order, up to the last.
    static void expect_whole(const receivers_t& in_receivers, unsigned long in_from) {
        const std::string whole = std::to_string(c_values), last = std::to_string(in_from + c_values - 1);
        for (const auto& r : in_receivers)
            for (const std::string& name : r.second)
                EXPECT_EQ((std::vector<std::string>{"tally?", name, whole, "0", last}),
                          kova_test::tally_until(*r.first, "tally? " + name, kova_test::received(whole)))
                    << r.first->child().output();
    }
    // Every receiver ends on the stub's last value, having got the others in order (by UDP some
    // may be missing).
    static void expect_last(const receivers_t& in_receivers, unsigned long in_last) {
        for (const auto& r : in_receivers)
            for (const std::string& name : r.second) {
                const std::string last = std::to_string(in_last);
                const std::vector<std::string> w = kova_test::tally_until(
                    *r.first, "tally? " + name,
                    [&](const std::vector<std::string>& in_w) { return in_w.size() == 5 && in_w[4] == last; });
                ASSERT_EQ(5u, w.size());
                EXPECT_EQ(last, w[4]) << name << " holds an older value";
                EXPECT_EQ("0", w[3]) << name << " got values out of order";
                EXPECT_EQ(0u, r.first->command("read " + name).rfind("read " + name + " 0x0 ", 0));
            }
    }
};

TEST_F(information_burst, tcp_values_reach_four_processes_and_sixteen_proxies_of_one_process_whole_and_in_order) {
    REQUIRE_PRIVATE_HOSTS();
    watched_host host("probe_information_app", c_domain, burst_ini());
    ASSERT_NO_FATAL_FAILURE(host.start());
    std::unique_ptr<probe_app> stub = stub_on(host);
    ASSERT_TRUE(stub);
    std::vector<std::unique_ptr<probe_app>> four;
    receivers_t apart;
    for (int i = 0; i < 4; ++i) {
        four.push_back(host.app());
        ASSERT_TRUE(four.back());
        const std::string name = "p" + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(subscribe(*four.back(), name, "127.0.0.1", "tcp"));
        apart.push_back({four.back().get(), {name}});
    }
    ASSERT_NO_FATAL_FAILURE(tally(apart, 0));
    ASSERT_NO_FATAL_FAILURE(burst(*stub, 0, 100));
    expect_whole(apart, 0);

    std::unique_ptr<probe_app> many = host.app();
    ASSERT_TRUE(many);
    receivers_t together = {{many.get(), {}}};
    for (int i = 0; i < 16; ++i) {
        together[0].second.push_back("q" + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(subscribe(*many, together[0].second.back(), "127.0.0.1", "tcp"));
    }
    ASSERT_NO_FATAL_FAILURE(tally(together, c_values));
    ASSERT_NO_FATAL_FAILURE(burst(*stub, c_values, 100));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer slows one process's sixteen callbacks behind a flat-out writer on a busy
    // machine: a reader that falls behind is on the newest values, not on every one.
    expect_last(together, 2 * c_values - 1);
#else
    expect_whole(together, c_values);
#endif

    std::vector<probe_app*> apps = {stub.get(), many.get()};
    for (auto& a : four) apps.push_back(a.get());
    finalise(apps, c_end_s);
    host.expect_at_baseline();
}

TEST_F(information_burst, udp_subscribers_of_one_host_end_on_the_stubs_last_value) {
    REQUIRE_PRIVATE_HOSTS();
    watched_host host("probe_information_app", c_domain, burst_ini());
    ASSERT_NO_FATAL_FAILURE(host.start());
    std::unique_ptr<probe_app> stub = stub_on(host), one = host.app(), two = host.app();
    ASSERT_TRUE(stub && one && two);
    receivers_t subscribers = {{one.get(), {"u1"}}, {two.get(), {"u2", "u3"}}};
    for (const auto& r : subscribers)
        for (const std::string& name : r.second) ASSERT_NO_FATAL_FAILURE(subscribe(*r.first, name, "127.0.0.1", "udp"));
    ASSERT_NO_FATAL_FAILURE(tally(subscribers, 0));
    ASSERT_NO_FATAL_FAILURE(burst(*stub, 0, 100));
    ASSERT_NO_FATAL_FAILURE(expect_last(subscribers, c_values - 1));
    finalise({stub.get(), one.get(), two.get()}, c_end_s);
    host.expect_at_baseline();
}

// A subscriber whose callback takes 100 ms beside one that keeps up, while the stub publishes
// 5000 values of 8000 bytes, a thousand a second, into 8 MiB of packet memory: what waits for the slow
// one holds only its share, so the memory stays at least half free and no write fails; the
// fast one gets every value in order, the slow one ends on the last, and the calls of two
// other processes meanwhile all come back in time.
TEST_F(information_burst, a_slow_subscriber_holds_only_its_share_and_stalls_nobody) {
    REQUIRE_PRIVATE_HOSTS();
    constexpr unsigned long c_memory = 8388608;
    watched_host host("probe_information_app", c_domain, burst_ini(c_memory));
    ASSERT_NO_FATAL_FAILURE(host.start());
    std::unique_ptr<probe_app> stub = stub_on(host), fast = host.app(), slow = host.app();
    ASSERT_TRUE(stub && fast && slow);
    ASSERT_NO_FATAL_FAILURE(subscribe(*fast, "f", "127.0.0.1", "tcp"));
    ASSERT_NO_FATAL_FAILURE(subscribe(*slow, "w", "127.0.0.1", "tcp"));
    ASSERT_EQ("slow w ok", slow->command("slow w 100"));
    std::unique_ptr<probe_app> server = host.app("probe_call_app"), client = host.app("probe_call_app");
    ASSERT_TRUE(server && client);
    ASSERT_EQ("stub c 0x0 6", server->command("stub c " + c_domain + " 6 258 64 259"));
    // Quiet: nobody reads its lines meanwhile, and a full output would stall its callbacks.
    ASSERT_EQ("mode c ok", server->command("mode c jitter 0"));
    const size_t bound = client->mark();
    ASSERT_EQ(0u, client->command("proxy p " + c_domain + " 127.0.0.1 6 258 259").rfind("proxy p 0x0 ", 0));
    ASSERT_EQ("on_object_create p", client->wait("on_object_create p", 10.0, bound));
    ASSERT_NO_FATAL_FAILURE(tally({{fast.get(), {"f"}}, {slow.get(), {"w"}}}, 0));

    const size_t from = stub->mark();
    stub->send("burst s 0 " + std::to_string(c_values) + " 8000 1000");
    const double began = kova_test::now_s();
    unsigned long least = c_memory;
    int rounds = 0;
    do {
        // Five seconds' worth of values: a burst that has not ended long after has stalled.
        ASSERT_LT(kova_test::now_s() - began, 120.0) << "the burst has not ended, " << rounds << " rounds";
        const std::vector<std::string> w = kova_test::words(client->command("pingpong p 50 2", 60.0));
        ASSERT_EQ(7u, w.size()) << client->child().output();
        // None times out, and none is refused: the publisher's waiting sends leave the center
        // pipe's last places to calls.
        EXPECT_EQ("0", w[4]) << "calls failed while a subscriber is slow, round " << rounds << ", " << w[5]
                             << " of them refused at once";
        least = std::min(least, host.remain());
        ++rounds;
    } while (stub->wait("burst s ", 0.05, from).empty());
    EXPECT_EQ("burst s " + std::to_string(c_values) + " 0", stub->wait("burst s ", 1.0, from));
    EXPECT_GE(least, c_memory / 2) << "free packet memory at its lowest, " << rounds << " rounds";

    expect_whole({{fast.get(), {"f"}}}, 0);
    ASSERT_NO_FATAL_FAILURE(expect_last({{slow.get(), {"w"}}}, c_values - 1));
    finalise({stub.get(), fast.get(), slow.get(), server.get(), client.get()}, c_end_s);
    host.expect_at_baseline();
}

TEST_F(information_burst, udp_subscribers_of_another_host_end_on_the_stubs_last_value) {
    REQUIRE_PRIVATE_HOSTS();
    watched_hosts hosts("probe_information_app", c_domain, c_ip_a, c_ip_b, burst_ini());
    ASSERT_NO_FATAL_FAILURE(hosts.start());
    std::unique_ptr<probe_app> stub = stub_on(hosts.b), one = hosts.a.app(), two = hosts.a.app();
    ASSERT_TRUE(stub && one && two);
    receivers_t there = {{one.get(), {"u1"}}, {two.get(), {"u2", "u3"}}};
    for (const auto& r : there)
        for (const std::string& name : r.second) ASSERT_NO_FATAL_FAILURE(subscribe(*r.first, name, c_ip_b, "udp"));
    ASSERT_NO_FATAL_FAILURE(tally(there, 0));
    ASSERT_NO_FATAL_FAILURE(burst(*stub, 0, 100));
    ASSERT_NO_FATAL_FAILURE(expect_last(there, c_values - 1));
    finalise({stub.get(), one.get(), two.get()}, c_end_s);
    hosts.expect_at_baseline();
}

}  // namespace
