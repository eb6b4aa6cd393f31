// The example programs against the real service and center in a private host: each client
// gets its answers, and each stub ends cleanly on the end it documents.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "../Kova/General_Service/service_host.h"

namespace {

using kova_test::child_process;

// Each test gets a fresh tree whose service runs in a private host, with the center program copied
// into the tree's bin directory before the service starts. Tests are skipped, not failed, where
// private hosts cannot be made.
class examples : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!kova_test::private_host::available(&why)) GTEST_SKIP() << "example tests skipped: " << why;
        ASSERT_TRUE(m_tree.ok());
        ASSERT_TRUE(kova_test::copy_file(KOVA_CENTER_PROGRAM, m_tree.bin() + "Kova_General_Center"));
        ASSERT_TRUE(m_tree.start_service(m_service));
    }

    // Every stub runs in domain 7100 under the given object id. A missed ready line within 20 s is
    // a non-fatal failure, so the stub is still returned and the host later kills it.
    child_process start_stub(const std::string& in_program, const std::string& in_id, const std::string& in_ready) {
        child_process stub = m_tree.host().spawn({in_program, "7100", in_id});
        EXPECT_TRUE(stub.wait_for_line(in_ready, 20)) << stub.output();
        return stub;
    }

    kova_test::service_host m_tree;
    child_process m_service;
};

// The client sends "Hello, stub" twice. The stub prints what it got and exits 0 once its standard
// input is closed.
TEST_F(examples, call_client_prints_each_reply_and_the_stub_ends_when_its_input_closes) {
    child_process stub = start_stub(KOVA_EXAMPLE_CALL_STUB, "100", "call stub 100 serving code 1 in domain 7100");
    std::string out;
    EXPECT_EQ(m_tree.host().run({KOVA_EXAMPLE_CALL_CLIENT, "7100", "127.0.0.1", "100", "Hello, stub", "2"}, &out), 0)
        << out;
    EXPECT_NE(out.find("reply 1 in "), std::string::npos) << out;
    // The match spans the end of reply 1 and the start of reply 2, so it shows both that the first
    // reply carried the upper-cased text and that a second reply followed.
    EXPECT_NE(out.find(" us: \"HELLO, STUB\"\nreply 2 in "), std::string::npos) << out;
    stub.close_input();
    EXPECT_EQ(stub.wait(15), 0);
    EXPECT_NE(stub.output().find("\"Hello, stub\"\n"), std::string::npos) << stub.output();
    EXPECT_NE(stub.output().find("stopping: standard input closed\n"), std::string::npos) << stub.output();
}

TEST_F(examples, signal_client_is_acknowledged_and_the_stub_ends_on_sigterm) {
    child_process stub = start_stub(KOVA_EXAMPLE_SIGNAL_STUB, "101", "signal stub 101 serving code 2 in domain 7100");
    std::string out;
    EXPECT_EQ(m_tree.host().run({KOVA_EXAMPLE_SIGNAL_CLIENT, "7100", "127.0.0.1", "101", "beep", "3"}, &out), 0) << out;
    EXPECT_NE(out.find("signal 3 acknowledged in "), std::string::npos) << out;
    // on_signal runs after the acknowledgement: the third may still be on its way.
    EXPECT_TRUE(kova_test::wait_until(
        [&] {
            // Pulls whatever the stub printed in the last 10 ms into output() before counting.
            stub.read_output(0.01);
            size_t n = 0;
            // Advancing one past each hit counts every separate match; three means all three
            // signals reached the stub.
            for (size_t at = 0; (at = stub.output().find(": \"beep\"\n", at)) != std::string::npos; ++at) ++n;
            return n == 3;
        },
        10))
        << stub.output();
    // SIGTERM is 15; the stub reports it and still exits 0.
    ASSERT_EQ(kill(stub.pid(), SIGTERM), 0);
    EXPECT_EQ(stub.wait(15), 0);
    EXPECT_NE(stub.output().find("signal from 127.0.0.1 domain 7100 object "), std::string::npos) << stub.output();
    EXPECT_NE(stub.output().find("stopping on signal 15\n"), std::string::npos) << stub.output();
}

TEST_F(examples, event_client_prints_its_events_and_the_stub_hears_it_come_and_go) {
    child_process stub = start_stub(KOVA_EXAMPLE_EVENT_STUB, "102", "event stub 102 serving code 3 in domain 7100");
    std::string out;
    EXPECT_EQ(m_tree.host().run({KOVA_EXAMPLE_EVENT_CLIENT, "7100", "127.0.0.1", "102", "3"}, &out), 0) << out;
    // A position of 0 means the very first line is the subscription report.
    EXPECT_EQ(0u, out.find("subscribed in ")) << out;
    // Three events in order: consecutive ticks.
    std::vector<unsigned long> ticks;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        unsigned long n = 0, us = 0, tick = 0;
        // Only event lines give 3 fields; other lines are passed over. Each event number must be
        // one past those seen, so after two events the next must be 3.
        if (std::sscanf(line.c_str(), "event %lu after %lu us: \"tick %lu\"", &n, &us, &tick) == 3) {
            EXPECT_EQ(ticks.size() + 1, n) << out;
            ticks.push_back(tick);
        }
    }
    ASSERT_EQ(3u, ticks.size()) << out;
    // Ticks 41, 42, 43 pass; 41, 43, 44 would show a lost event.
    EXPECT_EQ(ticks[0] + 1, ticks[1]);
    EXPECT_EQ(ticks[1] + 1, ticks[2]);
    // The stub heard the client subscribe, and leave by its own shutdown (0).
    EXPECT_TRUE(kova_test::wait_until(
        [&] {
            stub.read_output(0.01);
            // Shutdown code 0 tells the client's own shutdown apart from other ends.
            return stub.output().find(", 0x00000000 (the client ended it)\n") != std::string::npos;
        },
        10))
        << stub.output();
    EXPECT_NE(stub.output().find("subscribed: 127.0.0.1 domain 7100 object "), std::string::npos) << stub.output();
    EXPECT_NE(stub.output().find("unsubscribed: 127.0.0.1 domain 7100 object "), std::string::npos) << stub.output();
    stub.close_input();
    EXPECT_EQ(stub.wait(15), 0);
}

// The receiver ends by itself after its count of 3, so the test waits for it without a signal.
TEST_F(examples, a_broadcast_receiver_hears_each_broadcast_once_and_ends_after_its_count) {
    child_process receiver = m_tree.host().spawn({KOVA_EXAMPLE_BROADCAST_RECEIVER, "7100", "127.0.0.1", "103", "3"});
    ASSERT_TRUE(receiver.wait_for_line("listening for broadcasts of code 4 in domain 7100", 20)) << receiver.output();
    std::string out;
    EXPECT_EQ(m_tree.host().run({KOVA_EXAMPLE_BROADCAST_SENDER, "7100", "103", "all hands", "3"}, &out), 0) << out;
    EXPECT_NE(out.find("broadcast 3 sent\n"), std::string::npos) << out;
    EXPECT_EQ(receiver.wait(15), 0) << receiver.output();
    const std::string line = "broadcast from 127.0.0.1 stub 103 after ";
    size_t heard = 0;
    // Exactly three lines: every broadcast arrived, none missed and none repeated.
    for (size_t at = 0; (at = receiver.output().find(line, at)) != std::string::npos; ++at) ++heard;
    EXPECT_EQ(3u, heard) << receiver.output();
    EXPECT_NE(receiver.output().find(" us: \"all hands\"\n"), std::string::npos) << receiver.output();
}

TEST_F(examples, command_clients_in_both_models_reach_the_stub_which_tells_them_apart) {
    child_process stub =
        start_stub(KOVA_EXAMPLE_COMMAND_STUB, "104", "command stub 104 serving code 5 in domain 7100");
    std::string out;
    EXPECT_EQ(m_tree.host().run({KOVA_EXAMPLE_COMMAND_CLIENT, "7100", "127.0.0.1", "104", "go", "3"}, &out), 0) << out;
    EXPECT_NE(out.find("command 3 posted: 0x00000000 (success)\n"), std::string::npos) << out;
    EXPECT_EQ(m_tree.host().run({KOVA_EXAMPLE_COMMAND_CLIENT, "7100", "127.0.0.1", "104", "steer", "5", "100"}, &out),
              0)
        << out;
    EXPECT_NE(out.find("command posted, sent every 100 ms: 0x00000000 (success)\n"), std::string::npos) << out;
    // Each client's shutdown follows its commands: once the stub has reported both, it has
    // them all.
    EXPECT_TRUE(kova_test::wait_until(
        [&] {
            stub.read_output(0.01);
            const std::string& o = stub.output();
            // The first and last "gone: " differ only when there are at least two, one for each
            // client run.
            return o.find("gone: ") != o.rfind("gone: ");
        },
        10))
        << stub.output();
    stub.close_input();
    EXPECT_EQ(stub.wait(15), 0);
    const std::string& o = stub.output();
    EXPECT_NE(o.find("posted: \"go 1\"\n"), std::string::npos) << o;
    EXPECT_NE(o.find("posted: \"go 3\"\n"), std::string::npos) << o;
    size_t ticks = 0;
    for (size_t at = 0; (at = o.find(" ms left: \"steer\"\n", at)) != std::string::npos; ++at) ++ticks;
    // A range rather than an exact count, so the timing of the 100 ms sends cannot make the test
    // flaky.
    EXPECT_GE(ticks, 4u) << o;
    EXPECT_LE(ticks, 6u) << o;
    EXPECT_NE(o.find("gone: 127.0.0.1 domain 7100 object "), std::string::npos) << o;
    EXPECT_EQ(std::string::npos, o.find("0x00000002")) << "a shutdown, not the proxy's end\n" << o;
}

// The values a client printed ("value <i> after <us> us: \"reading <n>\""): numbered from 1,
// and consecutive readings.
std::vector<unsigned long> readings_of(const std::string& in_out) {
    // Lines are numbered from 1, and each reading must follow the one before; the first reading
    // may be any value.
    std::vector<unsigned long> readings;
    std::istringstream lines(in_out);
    for (std::string line; std::getline(lines, line);) {
        unsigned long n = 0, us = 0, reading = 0;
        if (std::sscanf(line.c_str(), "value %lu after %lu us: \"reading %lu\"", &n, &us, &reading) == 3) {
            EXPECT_EQ(readings.size() + 1, n) << in_out;
            EXPECT_TRUE(readings.empty() || readings.back() + 1 == reading) << in_out;
            readings.push_back(reading);
        }
    }
    return readings;
}

TEST_F(examples, information_clients_over_tcp_and_udp_print_their_values_and_the_stub_hears_them_come_and_go) {
    child_process stub = start_stub(KOVA_EXAMPLE_INFORMATION_STUB, "105",
                                    "information stub 105 serving code 6 in domain 7100");
    // SCOPED_TRACE labels each failure with the transport that was being run.
    for (const std::string way : {"tcp", "udp"}) {
        SCOPED_TRACE(way);
        std::string out;
        EXPECT_EQ(m_tree.host().run({KOVA_EXAMPLE_INFORMATION_CLIENT, "7100", "127.0.0.1", "105", "3", way}, &out), 0)
            << out;
        EXPECT_EQ(0u, out.find(way == "tcp" ? "subscribed over TCP in " : "subscribed over UDP in ")) << out;
        EXPECT_EQ(3u, readings_of(out).size()) << out;
    }
    // The stub heard each client subscribe by its way, and leave by its own shutdown (0).
    EXPECT_TRUE(kova_test::wait_until(
        [&] {
            stub.read_output(0.01);
            const std::string& o = stub.output();
            const std::string gone = ", 0x00000000 (the client ended it)\n";
            // Two occurrences are needed, one for each client's shutdown.
            return o.find(gone) != std::string::npos && o.find(gone) != o.rfind(gone);
        },
        10))
        << stub.output();
    const std::string& o = stub.output();
    EXPECT_NE(o.find("subscribed over TCP: 127.0.0.1 domain 7100 object "), std::string::npos) << o;
    EXPECT_NE(o.find("subscribed over UDP: 127.0.0.1 domain 7100 object "), std::string::npos) << o;
    EXPECT_NE(o.find("unsubscribed: 127.0.0.1 domain 7100 object "), std::string::npos) << o;
    stub.close_input();
    EXPECT_EQ(stub.wait(15), 0);
}

// Kova::initialize waits for the service without end: the end signals must still be heard.
TEST(examples_without_service, a_stub_waiting_for_the_service_ends_on_sigint_and_a_client_on_sigterm) {
    // Only a bare private host: no service is started, so the SDK keeps waiting for it.
    REQUIRE_PRIVATE_HOSTS();
    kova_test::private_host host;
    ASSERT_TRUE(host.start());
    child_process stub = host.spawn({KOVA_EXAMPLE_CALL_STUB});
    ASSERT_TRUE(stub.wait_for_line("waiting for the service (Kova_General_Service) on this host", 10)) << stub.output();
    ASSERT_EQ(kill(stub.pid(), SIGINT), 0);
    // A stub stopped before it found the service exits with 1, not 0.
    EXPECT_EQ(stub.wait(10), 1);
    EXPECT_NE(stub.output().find("stopping on signal 2 before the service was found\n"), std::string::npos);
    // The client prints nothing while the SDK polls for the service: it is there once the
    // program sleeps.
    child_process client = host.spawn({KOVA_EXAMPLE_CALL_CLIENT});
    const std::string proc = "/proc/" + std::to_string(client.pid());
    // The spawned pid belongs to nsenter until nsenter executes the client, so the exe link must
    // name the client and wchan must show a sleep. Only then does the signal reach the program
    // while it polls.
    ASSERT_TRUE(kova_test::wait_until(
        [&] {
            char exe[512] = {};
            const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof(exe) - 1);
            return n > 0 && std::string(exe).find("kova_example_call_client") != std::string::npos &&
                   kova_test::read_text_file(proc + "/wchan").find("sleep") != std::string::npos;
        },
        10));
    ASSERT_EQ(kill(client.pid(), SIGTERM), 0);
    // The expected status is 128 + 15 = 143, an end by SIGTERM rather than an exit the program
    // chose.
    EXPECT_EQ(client.wait(10), 128 + SIGTERM);
}

}  // namespace
