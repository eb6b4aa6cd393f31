// A burst of information values across the TCP link between two centers, to many subscriber
// processes on the other host, with calls across the same link meanwhile: the link's queue is
// bounded and pushes the publisher back, the calls go ahead of the values, the link is kept, and
// every subscriber ends on the newest value soon after the burst.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sdk_end_to_end.h"

using kova_test::probe_app;
using kova_test::watched_hosts;
using kova_test::words;

namespace {

const std::string c_domain = "7637";
const std::string c_ip_a = "10.231.37.1";
const std::string c_ip_b = "10.231.37.2";
constexpr unsigned long c_memory = 67108864;

// A sanitizer slows every process several times over: the limits stretch with it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double c_slow = 5.0;
#else
constexpr double c_slow = 1.0;
#endif

// The private memory of a process (heap and the like, not the shared packet memory), in kB.
long private_kb(pid_t in_pid) {
    std::istringstream in(kova_test::read_text_file("/proc/" + std::to_string(in_pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

// Stub s (id 5) on A publishes 8-byte values of code 300 flat out, numbered from 0, to 16
// subscriber processes on B over TCP; a process on B calls stub c (id 6) on A back to back
// meanwhile, each call with a limit of a second.
TEST(link_burst, tcp_values_to_sixteen_processes_of_another_host_keep_the_link_the_calls_and_the_newest) {
    REQUIRE_PRIVATE_HOSTS();
    constexpr unsigned c_subscribers = 16;
    constexpr unsigned long c_values = 30000;
    watched_hosts hosts("probe_information_app", c_domain, c_ip_a, c_ip_b,
                        "MEMSIZE=" + std::to_string(c_memory) + "\nLOG=no\n");
    ASSERT_NO_FATAL_FAILURE(hosts.start(watched_hosts::c_b_to_a));

    std::unique_ptr<probe_app> stub = hosts.a.app(), server = hosts.a.app("probe_call_app"),
                               client = hosts.b.app("probe_call_app");
    ASSERT_TRUE(stub && server && client);
    ASSERT_EQ("stub s 0x0 5", stub->command("stub s " + c_domain + " 5 300"));
    ASSERT_EQ("stub c 0x0 6", server->command("stub c " + c_domain + " 6 258 64 259"));
    // Quiet: nobody reads its lines meanwhile, and a full output would stall its callbacks.
    ASSERT_EQ("mode c ok", server->command("mode c jitter 0"));
    const size_t bound = client->mark();
    ASSERT_EQ(0u, client->command("proxy p " + c_domain + " " + c_ip_a + " 6 258 259").rfind("proxy p 0x0 ", 0));
    ASSERT_EQ("on_object_create p", client->wait("on_object_create p", 20.0, bound));

    std::vector<std::unique_ptr<probe_app>> subscribers;
    for (unsigned i = 0; i < c_subscribers; ++i) {
        subscribers.push_back(hosts.b.app());
        ASSERT_TRUE(subscribers.back());
        probe_app& s = *subscribers.back();
        const std::string name = "q" + std::to_string(i);
        const size_t from = s.mark();
        s.send("proxy " + name + " " + c_domain + " " + c_ip_a + " 5 300 tcp");
        ASSERT_EQ("connect " + name + " 0x0 auto", s.wait("connect " + name + " ", 20.0, from)) << s.child().output();
        ASSERT_EQ("tally " + name + " ok", s.command("tally " + name + " 0 " + std::to_string(c_values)));
    }

    const pid_t center = hosts.a.center();
    ASSERT_GT(center, 0);
    const long private_before = private_kb(center);
    long private_most = private_before;
    unsigned long least = c_memory;
    const size_t from = stub->mark();
    stub->send("burst s 0 " + std::to_string(c_values) + " 8");
    const double began = kova_test::now_s();
    int rounds = 0;
    do {
        ASSERT_LT(kova_test::now_s() - began, 120.0 * c_slow) << "the burst has not ended, " << rounds << " rounds";
        const std::vector<std::string> w =
            words(client->command("pingpong p 10 " + std::to_string(c_slow), 60.0 * c_slow));
        ASSERT_EQ(7u, w.size()) << client->child().output();
        EXPECT_EQ("0", w[4]) << "calls across the link failed during the burst, round " << rounds << ", longest "
                             << w[3] << " us, " << w[5] << " refused at once, the first with " << w[6];
        least = std::min(least, hosts.a.remain());
        private_most = std::max(private_most, private_kb(center));
        ++rounds;
    } while (stub->wait("burst s ", 0.01, from).empty());
    const double ended = kova_test::now_s();
    ASSERT_EQ("burst s " + std::to_string(c_values) + " 0", stub->wait("burst s ", 1.0, from));

    // Every subscriber on the newest value within 2 s of the burst's end, the others in order.
    const std::string last = std::to_string(c_values - 1);
    std::vector<std::string> on(c_subscribers);
    const bool all_on_last = kova_test::wait_until(
        [&] {
            bool all = true;
            for (unsigned i = 0; i < c_subscribers; ++i) {
                if (on[i] == last) continue;
                const std::vector<std::string> w = words(subscribers[i]->command("tally? q" + std::to_string(i)));
                on[i] = w.size() == 5 ? w[4] : "?";
                EXPECT_TRUE(w.size() == 5 && w[3] == "0") << "q" << i << " got values out of order";
                all = all && on[i] == last;
            }
            return all;
        },
        2.0 * c_slow);
    const double took = kova_test::now_s() - ended;
    EXPECT_TRUE(all_on_last) << "after " << took << " s the subscribers are on " << ::testing::PrintToString(on);
    // The link was kept: each subscription was made once, and never ended and made again.
    for (unsigned i = 0; i < c_subscribers; ++i) {
        const std::string name = "q" + std::to_string(i);
        EXPECT_EQ(1u, kova_test::lines_of(subscribers[i]->child().output(), "connect " + name + " ").size())
            << subscribers[i]->child().output();
    }
    // The sending center held the burst within its bounds: the packet memory stayed more than half
    // free, and its own heap did not grow with the burst.
    EXPECT_GE(least, c_memory / 2) << "free packet memory on A at its lowest, " << rounds << " rounds";
    EXPECT_LT(private_most - private_before, 16 * 1024) << "A's center grew from " << private_before << " kB";

    std::vector<probe_app*> apps = {stub.get(), server.get(), client.get()};
    for (auto& s : subscribers) apps.push_back(s.get());
    kova_test::finalise(apps, 30.0 * c_slow);
    hosts.expect_at_baseline();
}

}  // namespace
