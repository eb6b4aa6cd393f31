// Values and commands posted flat out over UDP to the processes of another host: every subscriber
// that keeps up ends on the stub's last value, and a command stub on the last posted command, also
// when the way loses the end of the burst; a value or command that comes again is taken once.
// Every case ends with the applications finalised and the packet memory back where it was.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sdk_end_to_end.h"

using kova_test::finalise;
using kova_test::probe_app;
using kova_test::udp_count;
using kova_test::watched_host;
using kova_test::watched_hosts;
using kova_test::words;

namespace {

const std::string c_domain = "7660";
const std::string c_ip_a = "10.231.23.1";
const std::string c_ip_b = "10.231.23.2";
// Room for a burst in flight, and no log to write.
const std::string c_ini = "MEMSIZE=134217728\nLOG=no\n";
// How long an application may take to end with a burst's work behind it.
constexpr double c_end_s = 30.0;
// What the way loses in the loss cases: the tail of a burst of the largest datagrams, which the
// receiving host's socket buffer (8 MiB) cannot hold while its center stands still.
constexpr unsigned long c_lost_burst = 400;
const std::string c_largest = "60000";

// The receiving host's center stands still while a burst is sent to it, so that its socket
// buffer overflows and the burst's tail is lost as on a congested way; it goes on once the
// sending host has sent the last datagram (in_sent: the sending host's datagrams out so far).
class stalled_receiver {
public:
    stalled_receiver(watched_host& in_receiver, pid_t in_sender_pid)
        : m_center(in_receiver.center()),
          m_receiver_pid(in_receiver.keeper().child().pid()),
          m_sender_pid(in_sender_pid),
          m_sent_before(udp_count(in_sender_pid, "OutDatagrams")),
          m_lost_before(udp_count(m_receiver_pid, "RcvbufErrors")) {}
    bool stop() { return m_center > 0 && kill(m_center, SIGSTOP) == 0; }
    // Once in_count datagrams more have left the sending host.
    bool resume_after(unsigned long in_count) {
        const bool sent = kova_test::wait_until(
            [&] { return udp_count(m_sender_pid, "OutDatagrams") >= m_sent_before + static_cast<long>(in_count); },
            60.0);
        return kill(m_center, SIGCONT) == 0 && sent;
    }
    long lost() const { return udp_count(m_receiver_pid, "RcvbufErrors") - m_lost_before; }

private:
    const pid_t m_center, m_receiver_pid, m_sender_pid;
    const long m_sent_before, m_lost_before;
};

// ---- information ----

// Each receiver application and the names of its proxies there.
typedef std::vector<std::pair<probe_app*, std::vector<std::string>>> receivers_t;

class udp_information : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_HOSTS();
        ASSERT_NO_FATAL_FAILURE(hosts.start());
        stub = a.app();
        ASSERT_TRUE(stub);
        ASSERT_EQ("stub s 0x0 5", stub->command("stub s " + c_domain + " 5 300"));
    }
    // A process on B with one UDP subscriber of stub s for each name; each counts from value 0 on.
    probe_app* subscriber(const std::vector<std::string>& in_names, unsigned long in_values) {
        m_apps.push_back(b.app());
        probe_app* app = m_apps.back().get();
        EXPECT_TRUE(app);
        if (!app) return nullptr;
        for (const std::string& name : in_names) {
            const size_t from = app->mark();
            app->send("proxy " + name + " " + c_domain + " " + c_ip_a + " 5 300 udp");
            EXPECT_EQ("connect " + name + " 0x0 auto", app->wait("connect " + name + " ", 20.0, from))
                << app->child().output();
            EXPECT_EQ("tally " + name + " ok", app->command("tally " + name + " 0 " + std::to_string(in_values)));
        }
        m_receivers.push_back({app, in_names});
        return app;
    }
    // Values 0.. of in_size bytes, each written as soon as the last has gone.
    void burst(unsigned long in_values, const std::string& in_size) {
        const size_t from = stub->mark();
        stub->send("burst s 0 " + std::to_string(in_values) + " " + in_size);
        ASSERT_EQ("burst s " + std::to_string(in_values) + " 0", stub->wait("burst s ", 120.0, from))
            << stub->child().output();
    }
    // Every subscriber ends on value in_last, having taken none twice or out of order.
    void expect_last(unsigned long in_last) {
        const std::string last = std::to_string(in_last);
        for (const auto& r : m_receivers)
            for (const std::string& name : r.second) {
                const std::vector<std::string> w = kova_test::tally_until(
                    *r.first, "tally? " + name,
                    [&](const std::vector<std::string>& in_w) { return in_w.size() == 5 && in_w[4] == last; });
                ASSERT_EQ(5u, w.size());
                EXPECT_EQ(last, w[4]) << name << " holds an older value, after " << w[2] << " values";
                EXPECT_EQ("0", w[3]) << name << " took a value twice or out of order";
                EXPECT_EQ(0u, r.first->command("read " + name).rfind("read " + name + " 0x0 ", 0));
            }
    }
    void end() {
        std::vector<probe_app*> apps = {stub.get()};
        for (auto& app : m_apps) apps.push_back(app.get());
        finalise(apps, c_end_s);
        hosts.expect_at_baseline();
    }

    watched_hosts hosts{"probe_information_app", c_domain, c_ip_a, c_ip_b, c_ini};
    watched_host &a = hosts.a, &b = hosts.b;
    std::unique_ptr<probe_app> stub;

private:
    std::vector<std::unique_ptr<probe_app>> m_apps;
    receivers_t m_receivers;
};

struct burst_case {
    unsigned processes;
    unsigned size;
    unsigned long values;
};

void PrintTo(const burst_case& in_case, std::ostream* pout) {
    *pout << in_case.processes << " processes, " << in_case.values << " values of " << in_case.size << " bytes";
}

std::string case_name(const testing::TestParamInfo<burst_case>& in_info) {
    return std::to_string(in_info.param.processes) + "_processes_" + std::to_string(in_info.param.size) + "_bytes";
}

class udp_information_burst : public udp_information, public testing::WithParamInterface<burst_case> {};

// About a second of writing flat out, to 1, 4 and 16 subscriber processes.
TEST_P(udp_information_burst, every_subscriber_process_of_the_other_host_ends_on_the_last_value) {
    const burst_case& c = GetParam();
    for (unsigned i = 0; i < c.processes; ++i) ASSERT_TRUE(subscriber({"u"}, c.values));
    ASSERT_NO_FATAL_FAILURE(burst(c.values, std::to_string(c.size)));
    ASSERT_NO_FATAL_FAILURE(expect_last(c.values - 1));
    end();
}

const burst_case c_bursts[] = {{1, 8, 20000},  {1, 1024, 20000},  {1, 60000, 2000},
                               {4, 8, 20000},  {4, 1024, 20000},  {4, 60000, 2000},
                               {16, 8, 20000}, {16, 1024, 20000}, {16, 60000, 2000}};
INSTANTIATE_TEST_SUITE_P(udp_newest, udp_information_burst, testing::ValuesIn(c_bursts), case_name);

// The receiving center stands still through a burst of the largest values: its socket keeps
// what it can and the way loses the rest, the last value among them. Sent again once the stream
// is quiet, the last reaches every subscriber, and those of one process each take it once.
TEST_F(udp_information, the_last_value_the_way_lost_comes_again_once_quiet_and_is_taken_once) {
    ASSERT_TRUE(subscriber({"u1"}, c_lost_burst));
    ASSERT_TRUE(subscriber({"u2", "u3"}, c_lost_burst));
    stalled_receiver receiver(b, stub->child().pid());
    ASSERT_TRUE(receiver.stop());
    ASSERT_NO_FATAL_FAILURE(burst(c_lost_burst, c_largest));
    ASSERT_TRUE(receiver.resume_after(c_lost_burst));
    EXPECT_LT(0, receiver.lost()) << "the way lost nothing: the case shows nothing";
    ASSERT_NO_FATAL_FAILURE(expect_last(c_lost_burst - 1));
    end();
}

// ---- commands ----

struct command_case {
    const char* name;
    bool stall;  // the receiving center stands still through the burst
    unsigned long commands;
    const char* size;
};

class udp_command_burst : public testing::TestWithParam<command_case> {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_HOSTS();
        ASSERT_NO_FATAL_FAILURE(hosts.start());
    }

    watched_hosts hosts{"probe_command_app", c_domain, c_ip_a, c_ip_b, c_ini};
    watched_host &a = hosts.a, &b = hosts.b;
};

// Commands numbered 1.. posted flat out over UDP from A to a stub on B: the stub ends on the last
// posted, having taken each command at most once and in order.
TEST_P(udp_command_burst, the_stub_of_the_other_host_ends_on_the_last_posted_command) {
    const command_case& c = GetParam();
    std::unique_ptr<probe_app> stub = b.app(), poster = a.app();
    ASSERT_TRUE(stub && poster);
    ASSERT_EQ("stub s 0x0 6", stub->command("stub s " + c_domain + " 6 400"));
    const size_t bound = poster->mark();
    poster->send("proxy p " + c_domain + " " + c_ip_b + " 6 400 auto");
    ASSERT_EQ("connect p 0x0 auto", poster->wait("connect p ", 20.0, bound)) << poster->child().output();
    const std::string connected = stub->wait("on_connect s ");
    ASSERT_EQ(3u, words(connected).size());
    const std::string client = words(connected)[2];
    ASSERT_EQ("model p ok", poster->command("model p 1 0 0"));

    stalled_receiver receiver(b, poster->child().pid());
    if (c.stall) {
        ASSERT_TRUE(receiver.stop());
    }
    const std::string all = std::to_string(c.commands);
    const std::vector<std::string> burst =
        words(poster->command("burst p 1 " + all + " " + c.size, 120.0));
    EXPECT_EQ((std::vector<std::string>{"burst", "p", all, "0", "0", all}), burst) << "every post is taken";
    if (c.stall) {
        ASSERT_TRUE(receiver.resume_after(c.commands));
        EXPECT_LT(0, receiver.lost()) << "the way lost nothing: the case shows nothing";
    }
    const std::string last = "seen s 1 " + all + ":" + c.size;
    EXPECT_TRUE(kova_test::wait_until([&] { return stub->command("seen s " + client + " 1") == last; }, 30.0))
        << stub->command("seen s " + client + " 1");
    // Every command the stub took came once, in the order posted. The stub tells what it has
    // seen before its callback's line may be out: the lines are read once the last one is.
    const std::string synced = "on_sync s " + client + " ";
    const auto last_line_is_the_last = [&] {
        stub->child().read_output(0.05);
        const std::vector<std::string> lines = kova_test::lines_of(stub->child().output(), synced);
        return !lines.empty() && words(lines.back()).size() > 6 && words(lines.back())[6] == all;
    };
    EXPECT_TRUE(kova_test::wait_until(last_line_is_the_last, 10.0));
    unsigned long previous = 0, taken = 0;
    for (const std::string& line : kova_test::lines_of(stub->child().output(), synced)) {
        const unsigned long k = std::stoul(words(line).at(6));
        EXPECT_LT(previous, k) << line;
        previous = k;
        ++taken;
    }
    EXPECT_EQ(c.commands, previous) << taken << " commands taken";
    finalise({stub.get(), poster.get()}, c_end_s);
    hosts.expect_at_baseline();
}

void PrintTo(const command_case& in_case, std::ostream* pout) { *pout << in_case.name; }

const command_case c_commands[] = {
    {"flat_out", false, 20000, "1024"},
    {"the_way_loses_the_tail", true, c_lost_burst, "60000"},
};
INSTANTIATE_TEST_SUITE_P(udp_newest, udp_command_burst, testing::ValuesIn(c_commands),
                         [](const testing::TestParamInfo<command_case>& in_info) { return std::string(in_info.param.name); });

}  // namespace
