// Applications that fall behind, as real processes through the real service and center: stopped
// subscribers hold only their share of the packet memory and stall nobody, and a slow receiver of
// values or commands is on the newest one soon after a burst instead of working through old ones.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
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
// How long the dead subscribers' memory may take to come back: 2 s, longer under the sanitizers,
// which slow every process of the host several times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double c_back_s = 10.0;
#else
constexpr double c_back_s = 2.0;
#endif

// The exclusive flocks in_pid holds on named objects of in_host, but for those it holds for its
// whole life (its ledger, the watch of its life): a process stopped while it holds one of the
// host's locks (the packet memory's, a pipe's) stalls every process that asks for it, which no
// bound can prevent. Presence claims are shared and keep nobody waiting.
std::vector<std::string> shared_locks_held(const kova_test::private_host& in_host, pid_t in_pid) {
    const std::map<unsigned long, std::string> names = in_host.shm_names();
    // "<n>: FLOCK ADVISORY WRITE <pid> <maj:min:inode> 0 EOF"; a waiter has "->" after "<n>:".
    std::vector<std::string> out;
    std::ifstream f("/proc/locks");
    for (std::string line; std::getline(f, line);) {
        const std::vector<std::string> w = words(line);
        if (w.size() < 6 || w[1] == "->" || w[3] != "WRITE" || std::stol(w[4]) != in_pid) continue;
        const auto n = names.find(std::stoul(w[5].substr(w[5].rfind(':') + 1)));
        const std::string life = "observer_lock";
        if (n == names.end() || n->second.find("kova_ledger_") == 0 ||
            (n->second.size() >= life.size() && n->second.compare(n->second.size() - life.size(), life.size(), life) == 0))
            continue;
        out.push_back(n->second);
    }
    return out;
}

// Stops in_pid where it holds none of the host's locks (it goes on and is stopped again when it
// does); true once it is.
bool stop_outside_locks(const kova_test::private_host& in_host, pid_t in_pid) {
    for (int tries = 0; tries < 50; ++tries) {
        if (kill(in_pid, SIGSTOP) != 0 || !kova_test::wait_until([&] { return kova_test::is_process_stopped(in_pid); }, 10.0))
            return false;
        if (shared_locks_held(in_host, in_pid).empty()) return true;
        kill(in_pid, SIGCONT);
        if (!kova_test::wait_until([&] { return !kova_test::is_process_stopped(in_pid); }, 10.0)) return false;
    }
    return false;
}

// The packet memory's allocated blocks ("blocks <n>").
unsigned long block_count(const std::string& in_blocks) {
    const std::vector<std::string> w = words(in_blocks);
    return w.size() == 2 && w[0] == "blocks" ? std::stoul(w[1]) : ~0ul;
}

// 8 MiB of packet memory, a publisher of 64-byte events flat out to six subscriber processes,
// and calls between two other processes. Four subscribers are stopped for three seconds: what
// waits for them is counted at what it costs the memory and bounded to a few hundred packets
// each, and all of them together to a quarter of the memory, so the memory stays at least half
// free, the blocks every operation walks stay few, the publisher goes on and no call fails; once
// they are killed the memory is back where it was within 2 s.
TEST(stopped_subscribers, hold_their_share_stall_nobody_and_give_the_memory_back_when_they_end) {
    REQUIRE_PRIVATE_HOSTS();
    constexpr unsigned long c_memory = 8388608;
    watched_host host("probe_event_app", c_domain, "MEMSIZE=" + std::to_string(c_memory) + "\nLOG=no\n");
    ASSERT_NO_FATAL_FAILURE(host.start());
    std::unique_ptr<probe_app> publisher = host.app();
    ASSERT_TRUE(publisher);
    ASSERT_EQ("stub s 0x0 5", publisher->command("stub s " + c_domain + " 5 300 301"));
    std::vector<std::unique_ptr<probe_app>> subscribers;
    std::vector<pid_t> pids;
    for (int i = 0; i < 6; ++i) {
        subscribers.push_back(host.app());
        ASSERT_TRUE(subscribers.back());
        const std::vector<std::string> pid = words(subscribers.back()->wait("pid "));
        ASSERT_EQ(2u, pid.size());
        pids.push_back(std::stoi(pid[1]));
        probe_app& s = *subscribers.back();
        const size_t from = s.mark();
        s.send("eproxy e " + c_domain + " 127.0.0.1 5 300 auto");
        ASSERT_EQ("connect e 0x0 auto", s.wait("connect e ", 20.0, from)) << s.child().output();
    }
    std::unique_ptr<probe_app> server = host.app("probe_call_app"), client = host.app("probe_call_app");
    ASSERT_TRUE(server && client);
    ASSERT_EQ("stub c 0x0 6", server->command("stub c " + c_domain + " 6 258 64 259"));
    ASSERT_EQ("mode c ok", server->command("mode c jitter 0"));  // quiet
    const size_t bound = client->mark();
    ASSERT_EQ(0u, client->command("proxy p " + c_domain + " 127.0.0.1 6 258 259").rfind("proxy p 0x0 ", 0));
    ASSERT_EQ("on_object_create p", client->wait("on_object_create p", 10.0, bound));
    std::vector<probe_app*> all = {publisher.get(), server.get(), client.get()};
    for (auto& s : subscribers) all.push_back(s.get());
    all.push_back(&host.keeper());
    const unsigned long baseline = block_count(host.settled(all));
    ASSERT_NE(~0ul, baseline);

    // A batch of events flat out, each tried again while the memory is full: done within the
    // limit however many subscribers are stopped.
    unsigned long number = 0;
    auto publish = [&](unsigned long in_count) {
        const size_t from = publisher->mark();
        publisher->send("publish s " + std::to_string(number) + " " + std::to_string(in_count) + " 64");
        number += in_count;
        return publisher->wait("published s ", 30.0, from);
    };
    ASSERT_EQ("published s 2000 0", publish(2000));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(stop_outside_locks(host.host(), pids[i])) << "subscriber " << i;
    const double stopped_at = kova_test::now_s();
    unsigned long least = c_memory, most_blocks = 0;
    int rounds = 0;
    do {
        const size_t from = publisher->mark();
        publisher->send("publish s " + std::to_string(number) + " 1000 64");
        number += 1000;
        const std::vector<std::string> w = words(client->command("pingpong p 20 1", 60.0));
        ASSERT_EQ(7u, w.size()) << client->child().output();
        EXPECT_EQ("0", w[4]) << "calls failed while subscribers are stopped, round " << rounds << ", " << w[5]
                             << " of them refused at once";
        least = std::min(least, host.remain());
        most_blocks = std::max(most_blocks, block_count(host.blocks()));
        EXPECT_EQ("published s 1000 0", publisher->wait("published s ", 30.0, from)) << "round " << rounds;
        least = std::min(least, host.remain());
        most_blocks = std::max(most_blocks, block_count(host.blocks()));
        ++rounds;
    } while (kova_test::now_s() - stopped_at < 3.0);
    EXPECT_GE(least, c_memory / 2) << "free packet memory at its lowest, " << rounds << " rounds";
    // What waits for a stopped subscriber: its backlog's 512 packets and its listen pipe's 16, a
    // header block each, and their data blocks, which the four share; beside them what the
    // publisher has in flight. Every operation on the memory walks each block.
    EXPECT_LE(most_blocks, 4000u) << "blocks held while four subscribers are stopped";

    for (int i = 0; i < 4; ++i) ASSERT_EQ(0, kill(pids[i], SIGKILL));
    const double killed_at = kova_test::now_s();
    EXPECT_TRUE(kova_test::wait_until([&] { return block_count(host.blocks()) <= baseline; }, c_back_s))
        << block_count(host.blocks()) << " blocks " << kova_test::now_s() - killed_at << " s after the kill, " << baseline
        << " before the stop";
    // The others go on as before.
    EXPECT_EQ("published s 1000 0", publish(1000));
    for (int i = 0; i < 4; ++i) subscribers[i]->child().wait(10.0);
    std::vector<probe_app*> left = {publisher.get(), server.get(), client.get(), subscribers[4].get(), subscribers[5].get()};
    finalise(left, 30.0);
    host.expect_at_baseline();
}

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
