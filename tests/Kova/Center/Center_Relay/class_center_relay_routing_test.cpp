// The relay's routing table: where each packet goes by destination, object and type,
// what its sender gets back when it cannot be delivered, and that no block leaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <sstream>
#include <thread>

#include "../relay_fixture.h"
#include "debug_record_catcher.h"
#include "Kova/Center/Global/class_payload_buffers.h"
#include "Kova/Common/Open/Kova/kova_err.h"
#include "Pimo/Memory/class_handle_ledger.h"

// The replacement new below pairs with free: malloc is its source.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts the process-heap allocations of this binary while a test asks for it.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_heap_allocations{0};
}  // namespace

void* operator new(std::size_t in_size) {
    if (g_counting.load(std::memory_order_relaxed)) ++g_heap_allocations;
    if (void* p = std::malloc(in_size ? in_size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* pin_ptr) noexcept { std::free(pin_ptr); }
void operator delete(void* pin_ptr, std::size_t) noexcept { std::free(pin_ptr); }

namespace kova_center_test {
namespace {

constexpr int c_pid_a = 100;  // owns proxy 0x8001
constexpr int c_pid_b = 200;  // owns stub 5
constexpr object_id_t c_proxy = 0x8001;
constexpr object_id_t c_stub = 5;

class routing_test : public relay_fixture {
public:
    void SetUp() override {
        relay_fixture::SetUp();
        registry.add(c_pid_a);
        registry.add(c_pid_b);
        registry.objects[c_proxy] = c_pid_a;
        registry.objects[c_stub] = c_pid_b;
    }
    fake_pipe& listen(int in_pid) { return registry.processes[in_pid]->listen; }
    fake_pipe& ret(int in_pid) { return registry.processes[in_pid]->ret; }

    // Filler packets of type 0 that make a pipe hold in_count entries; not described.
    void fill(fake_pipe& in_pipe, int in_count) {
        for (int i = 0; i < in_count; ++i) in_pipe.queue.push_back(make_packet(c_local_host, 1, c_local_host, 2, c_mt_null));
    }
    // "sink:type/error" for everything the sinks hold, in a fixed order.
    std::string describe() {
        std::ostringstream out;
        auto list = [&](const std::string& in_sink, const std::deque<struct_token>& in_q) {
            for (const auto& t : in_q) {
                const struct_packet* p = get_header(t);
                if (p->header.type == c_mt_null) continue;
                out << in_sink << ":" << int(p->header.type) << "/" << p->header.error << " ";
            }
        };
        for (int pid : {c_pid_a, c_pid_b}) {
            list("listen" + std::to_string(pid), listen(pid).queue);
            list("return" + std::to_string(pid), ret(pid).queue);
        }
        auto list_net = [&](const std::string& in_sink, const std::vector<struct_token>& in_v) {
            list(in_sink, std::deque<struct_token>(in_v.begin(), in_v.end()));
        };
        list_net("udp", network.udp);
        list_net("tcp_client", network.tcp_client);
        list_net("tcp_server", network.tcp_server);
        if (network.tcp_broadcasts) out << "tcp_broadcast:" << network.tcp_broadcasts << " ";
        std::string s = out.str();
        if (!s.empty()) s.pop_back();
        return s;
    }
};

struct routing_case {
    const char* name;
    ip_t src_ip;
    object_id_t sid;
    ip_t dst_ip;
    object_id_t did;
    msg_type_t type;
    size_t payload;
    double limit;
    std::function<void(routing_test&)> setup;
    const char* expected;
};

TEST_F(routing_test, table_of_destinations_types_and_pipe_states) {
    const auto none = [](routing_test&) {};
    const std::vector<routing_case> cases = {
        {"call to a registered local stub", c_local_host, c_proxy, c_local_host, c_stub, c_mt_call, 32, 10, none,
         "listen200:48/0"},
        {"call to an unregistered object", c_local_host, c_proxy, c_local_host, 9, c_mt_call, 32, 10, none,
         "return100:50/2"},
        {"call into a shut-down listen pipe", c_local_host, c_proxy, c_local_host, c_stub, c_mt_call, 0, 10,
         [](routing_test& t) { t.listen(c_pid_b).state = fake_pipe::mode::shutdown; }, "return100:50/2"},
        {"call into a listen pipe holding 16", c_local_host, c_proxy, c_local_host, c_stub, c_mt_call, 32, 10,
         [](routing_test& t) { t.fill(t.listen(c_pid_b), 16); }, "return100:50/5"},
        {"signal into a listen pipe holding 15", c_local_host, c_proxy, c_local_host, c_stub, c_mt_signal, 0, 10,
         [](routing_test& t) { t.fill(t.listen(c_pid_b), 15); }, "listen200:32/0"},
        {"event kept for a listen pipe that stays full: dropped when its time is spent", c_local_host, c_stub, c_local_host,
         c_proxy, c_mt_event, 16, 0.05, [](routing_test& t) { t.listen(c_pid_a).state = fake_pipe::mode::always_full; },
         ""},
        {"event waits for room below the request limit", c_local_host, c_stub, c_local_host, c_proxy, c_mt_event, 16, 10,
         [](routing_test& t) { t.fill(t.listen(c_pid_a), 15); }, "listen100:69/0"},
        {"command by UDP kept for a listen pipe that stays full: dropped unanswered when its time is spent",
         c_local_host, c_proxy, c_local_host, c_stub, c_mt_command_udp, 8, 0.05,
         [](routing_test& t) { t.fill(t.listen(c_pid_b), 16); }, ""},
        {"call return kept for a return pipe that stays full: cancelled when its time is spent", c_local_host, c_stub,
         c_local_host, c_proxy,
         c_mt_call_return, 64, 0.05, [](routing_test& t) { t.ret(c_pid_a).state = fake_pipe::mode::always_full; },
         "listen200:51/9"},
        {"call return for a proxy nobody registered", c_local_host, c_stub, c_local_host, 0x8009, c_mt_call_return, 64,
         10, none, "listen200:51/2"},
        {"call return to a registered proxy", c_local_host, c_stub, c_local_host, c_proxy, c_mt_call_return, 64, 10, none,
         "return100:49/0"},
        {"event confirm goes to the return pipe", c_local_host, c_stub, c_local_host, c_proxy, c_mt_event_confirm, 0, 10,
         none, "return100:65/0"},
        {"local broadcast to every proxy", c_local_host, c_stub, c_local_host, 0xFFFF, c_mt_broadcast, 16, 10, none,
         "listen100:16/0 listen200:16/0"},
        {"broadcast to every node and proxy", c_local_host, c_stub, c_broadcast_ip, 0xFFFF, c_mt_broadcast, 16, 10, none,
         "listen100:16/0 listen200:16/0 udp:16/0"},
        {"object packet to every node", c_local_host, c_proxy, c_broadcast_ip, c_stub, c_mt_signal, 0, 10, none,
         "listen200:32/0 tcp_broadcast:1"},
        {"broadcast-type packet to every node and one object", c_local_host, c_stub, c_broadcast_ip, c_proxy,
         c_mt_broadcast, 0, 10, none, "udp:16/0"},
        {"remote call, connection established", c_local_host, c_proxy, c_remote, 9, c_mt_call, 32, 10, none,
         "tcp_client:48/0"},
        {"remote call, no connection", c_local_host, c_proxy, c_remote, 9, c_mt_call, 32, 10,
         [](routing_test& t) { t.network.tcp_connected = false; }, "return100:50/1073741825"},
        {"remote call return to a proxy", c_local_host, c_stub, c_remote, 0x8009, c_mt_call_return, 0, 10, none,
         "tcp_server:49/0"},
        {"remote call return whose time is spent", c_local_host, c_stub, c_remote, 0x8009, c_mt_call_return, 8, 0.0,
         none, "listen200:51/1073741824"},
        {"remote command by UDP of 60000 bytes", c_local_host, c_proxy, c_remote, 9, c_mt_command_udp, 60000, 10, none,
         "udp:87/0"},
        {"remote command by UDP of 60001 bytes goes by TCP, its header alone the UDP way to end the resends there",
         c_local_host, c_proxy, c_remote, 9, c_mt_command_udp, 60001, 10, none, "udp:87/0 tcp_client:87/0"},
        {"information by UDP from the loop-back interface never leaves the host", c_local_host, c_stub, c_remote, 0xFFFF,
         c_mt_information_udp, 8, 10, none, ""},
        {"UDP hand-off refused: dropped", c_local_host, c_stub, c_remote, 0xFFFF, c_mt_broadcast, 8, 10,
         [](routing_test& t) { t.network.udp_takes = false; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup(*this);
        route(make_packet(c.src_ip, c.sid, c.dst_ip, c.did, c.type, c.payload, c.limit));
        if (relay.has_backlog()) {  // kept for a full pipe: retried until its time is spent
            EXPECT_TRUE(kova_test::wait_until(
                [&] {
                    relay.proc_retry_backlogs();
                    return !relay.has_backlog();
                },
                c.limit + 10.0))
                << c.name;
        }
        EXPECT_EQ(c.expected, describe()) << c.name;
        check_references(c.name);
        release_sinks();
        for (int pid : {c_pid_a, c_pid_b}) {
            listen(pid).state = ret(pid).state = fake_pipe::mode::normal;
        }
        network = fake_network();
    }
}

TEST_F(routing_test, error_return_swaps_addresses_and_drops_the_payload) {
    route(make_packet(c_local_host, c_proxy, c_local_host, 9, c_mt_call, 100));
    ASSERT_EQ(1u, ret(c_pid_a).queue.size());
    const struct_token& back = ret(c_pid_a).queue.front();
    EXPECT_EQ(0u, back.data_mm);
    const struct_packet* p = get_header(back);
    EXPECT_EQ(c_mt_call_error_return, p->header.type);
    EXPECT_EQ(9, p->header.sid);
    EXPECT_EQ(c_proxy, p->header.did);
    EXPECT_EQ(0u, p->header.size);
    check_references("error return");
}

// A payload the network receive kept in a buffer of the center: the packet is answered busy
// and the buffer freed, whether the peer is another host or this one's loopback; a pointer
// a local process left in its record is never followed.
TEST_F(routing_test, payload_without_room_is_answered_busy_and_only_the_receives_own_buffer_freed) {
    using Kova::Center::Global::class_payload_buffers;
    for (ip_t source : {c_remote, c_local_host}) {
        struct_token received = make_packet(source, 0x8009, c_local_host, c_stub, c_mt_call);
        get_header(received)->header.size = 100;
        get_header(received)->p_data = class_payload_buffers::new_buffer(100);
        route(received);
    }
    EXPECT_EQ(0u, class_payload_buffers::get_count());
    struct_token local = make_packet(c_local_host, c_proxy, c_local_host, c_stub, c_mt_call);
    get_header(local)->header.size = 100;
    get_header(local)->p_data = reinterpret_cast<byte_t*>(0x1);
    route(local);
    EXPECT_EQ("return100:50/5 tcp_server:50/5", describe()) << "the loopback one names nobody here";
    check_references("busy node");
}

TEST_F(routing_test, information_by_udp_leaves_by_udp_unless_too_big) {
    for (size_t size : {size_t(60000), size_t(60001)}) {
        struct_token t = make_packet(c_local_host, c_stub, ip(230, 5, 1, 2), 0xFFFF, c_mt_information_udp, size);
        get_header(t)->mct_if = ip(10, 0, 0, 1);
        route(t);
    }
    // The larger one's header alone goes the UDP way too: the UDP side sends the smaller one no more.
    EXPECT_EQ("udp:118/0 udp:118/0 tcp_server:118/0", describe());
    check_references("information by UDP");
}

// With the center's ledger recording every reference it takes and gives up, and with the
// backlog of a full pipe.
TEST_F(routing_test, unicast_routing_does_not_allocate_on_the_process_heap) {
    Pimo::Memory::class_handle_ledger ledger;
    ASSERT_EQ(Pimo::OS::c_vimra_success, ledger.eproc_create(m_memory.get_pool()));
    std::vector<struct_token> packets;
    for (msg_type_t type : {c_mt_call, c_mt_event, c_mt_call_return})
        packets.push_back(make_packet(c_local_host, type == c_mt_call ? c_proxy : c_stub, c_local_host,
                                      type == c_mt_call ? c_stub : c_proxy, type, 64));
    packets.push_back(make_packet(c_local_host, c_proxy, c_remote, 9, c_mt_call, 64));
    // The stand-in sinks must not count: give them room first.
    network.tcp_client.reserve(4);
    network.tcp_client_node.reserve(4);
    network.calls.reserve(4);
    for (int pid : {c_pid_a, c_pid_b}) {
        listen(pid).push_order.reserve(4);
        ret(pid).push_order.reserve(4);
    }
    g_heap_allocations = 0;
    g_counting = true;
    for (auto& t : packets) route(t);
    g_counting = false;
    EXPECT_EQ(0, g_heap_allocations.load());
    EXPECT_EQ("listen100:69/0 return100:49/0 listen200:48/0 tcp_client:48/0", describe());

    // Keeping a packet for a full pipe takes nothing either, once the pipe has its backlog.
    ret(c_pid_a).state = fake_pipe::mode::always_full;
    route(make_packet(c_local_host, c_stub, c_local_host, c_proxy, c_mt_call_return, 64));
    struct_token kept = make_packet(c_local_host, c_stub, c_local_host, c_proxy, c_mt_call_return, 64);
    g_heap_allocations = 0;
    g_counting = true;
    route(kept);
    relay.proc_retry_backlogs();
    g_counting = false;
    EXPECT_EQ(0, g_heap_allocations.load());
    relay.proc_release_backlog(&ret(c_pid_a));
    EXPECT_NE(0u, ledger.get_count()) << "it did record";
    release_sinks();
    EXPECT_EQ(0u, ledger.get_count());
}

TEST_F(routing_test, command_datagram_carries_the_gate_port_of_the_connection) {
    network.gate_port = 4321;
    route(make_packet(c_local_host, c_proxy, c_remote, 9, c_mt_command_udp, 8));
    ASSERT_EQ(1u, network.udp.size());
    EXPECT_EQ(4321, get_header(network.udp.front())->header.sport);
}

// A process whose pipe stays full holds nobody up: what comes for it waits in the pipe's
// backlog, in order, and goes in before anything later once the pipe takes again.
TEST_F(routing_test, packets_for_a_full_pipe_wait_in_order_and_hold_nobody_up) {
    listen(c_pid_a).state = fake_pipe::mode::always_full;
    // Without limit, as events and control packets are: a retry loop would never end.
    for (msg_code_t code : {1, 2})
        route(make_packet(c_local_host, c_stub, c_local_host, c_proxy, c_mt_event, 8, DBL_MAX, code));
    route(make_packet(c_local_host, c_proxy, c_local_host, c_stub, c_mt_call, 8));
    EXPECT_EQ("listen200:48/0", describe()) << "the other process is served at once";
    EXPECT_TRUE(relay.has_backlog());
    // A request is never kept: a full pipe refuses it at once.
    route(make_packet(c_local_host, c_stub, c_local_host, c_proxy, c_mt_call, 8));
    EXPECT_EQ("listen200:48/0 return200:50/5", describe());
    listen(c_pid_a).state = fake_pipe::mode::normal;
    route(make_packet(c_local_host, c_stub, c_local_host, c_proxy, c_mt_event, 8, DBL_MAX, 3));
    EXPECT_FALSE(relay.has_backlog());
    std::vector<msg_code_t> codes;
    for (const struct_token& t : listen(c_pid_a).queue) codes.push_back(get_header(t)->header.code);
    EXPECT_EQ((std::vector<msg_code_t>{1, 2, 3}), codes);
    check_references("delivered in order");
}

// A backlog above its mark presses for as long as its process goes on reading, however long it
// stays above the mark, and holds the senders to the reader's pace; once the process stops
// reading, it falls behind when its oldest packet has waited c_behind_s. Nothing is lost.
TEST_F(routing_test, a_backlog_presses_while_its_process_reads_and_falls_behind_once_it_stops) {
    typedef std::chrono::steady_clock clock_t;
    const auto seconds = [](double in_s) {
        return std::chrono::duration_cast<clock_t::duration>(std::chrono::duration<double>(in_s));
    };
    const double behind_s = Kova::Common::Global::c_behind_s;
    fake_pipe& pipe = listen(c_pid_a);
    msg_code_t sent = 0;
    const auto event = [&] {
        route(make_packet(c_local_host, c_stub, c_local_host, c_proxy, c_mt_event, 8, DBL_MAX, ++sent));
    };
    std::vector<msg_code_t> got;
    const auto read_one = [&] {
        struct_token t = pipe.queue.front();
        pipe.queue.pop_front();
        got.push_back(get_header(t)->header.code);
        safe_free_token(t, __FILE__, __LINE__);
    };
    static_assert(Kova::Common::Global::c_backlog_soft_count + 8 <= c_backlog_ring, "above the mark within the ring");
    while (sent < pipe.capacity + Kova::Common::Global::c_backlog_soft_count + 8) event();
    relay.proc_mark_behind();
    ASSERT_TRUE(relay.is_pressing());

    // One read for each event that comes, for twice c_behind_s: above its mark throughout.
    const clock_t::time_point start = clock_t::now();
    clock_t::time_point last_read = start;
    clock_t::duration longest_gap{};
    while (last_read - start < seconds(2 * behind_s)) {
        read_one();
        event();
        relay.proc_mark_behind();
        const clock_t::time_point now = clock_t::now();
        longest_gap = std::max(longest_gap, now - last_read);
        last_read = now;
        if (!relay.is_pressing()) {
            // Only a reader kept from running for most of c_behind_s (a loaded host) may fall
            // behind here.
            ASSERT_GT(longest_gap, seconds(behind_s / 2)) << "fell behind after " << got.size() << " reads";
            GTEST_SKIP() << "the test was kept from running for " << std::chrono::duration<double>(longest_gap).count()
                         << " s";
        }
    }
    EXPECT_EQ(0u, relay.get_dropped_count());

    // The process stops reading: behind once the oldest packet has waited c_behind_s.
    double wait_s = 0;
    for (int i = 0; i < 10 && relay.is_pressing(); ++i) {
        relay.proc_mark_behind(&wait_s);
        ASSERT_LE(wait_s, behind_s);
        if (relay.is_pressing()) std::this_thread::sleep_for(seconds(wait_s));
    }
    EXPECT_FALSE(relay.is_pressing());
    EXPECT_LT(clock_t::now() - last_read, seconds(behind_s + 1.0));

    // Every event in order.
    pipe.capacity = sent;
    relay.proc_retry_backlogs();
    EXPECT_FALSE(relay.has_backlog());
    while (!pipe.queue.empty()) read_one();
    ASSERT_EQ(static_cast<std::size_t>(sent), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(i + 1, got[i]) << "at " << i;
    EXPECT_EQ(0u, relay.get_dropped_count());
    check_references("every event read");
}

// Events dropped at a backlog's bound are told a run at a time for each process: the first of a
// run with its packet, the run's count once that process's backlog has room again. Another
// process's backlog that drains in between neither ends the run nor starts one.
TEST_F(routing_test, events_dropped_at_a_backlogs_bound_are_told_a_run_at_a_time_per_process) {
    kova_test::debug_record_catcher records;
    const std::string what = "event dropped: its process's backlog at its bound";
    const auto event_to = [&](object_id_t in_did) {
        route(make_packet(c_local_host, in_did == c_proxy ? c_stub : c_proxy, c_local_host, in_did, c_mt_event, 8,
                          DBL_MAX));
    };
    listen(c_pid_a).state = fake_pipe::mode::always_full;
    for (size_t i = 0; i < c_backlog_ring + 3; ++i) event_to(c_proxy);
    std::vector<kova_test::debug_record_catcher::record> told = records.take();
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(what, told[0].text);
    EXPECT_EQ(c_mt_event, told[0].packet_type) << "the first of the run names its packet";

    listen(c_pid_b).state = fake_pipe::mode::always_full;
    event_to(c_stub);
    listen(c_pid_b).state = fake_pipe::mode::normal;
    relay.proc_retry_backlogs();
    EXPECT_EQ(1u, listen(c_pid_b).queue.size());
    for (int i = 0; i < 2; ++i) event_to(c_proxy);
    EXPECT_TRUE(records.take().empty()) << "the other process's room is not this one's";

    listen(c_pid_a).state = fake_pipe::mode::normal;
    listen(c_pid_a).capacity = c_backlog_ring;
    relay.proc_retry_backlogs();
    EXPECT_FALSE(relay.has_backlog());
    told = records.take();
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(what + ": 5 in the run", told[0].text);
    EXPECT_EQ(5u, relay.get_dropped_count());
    check_references("the kept events delivered");
}

// The backlog has a fixed room: past it a packet that may not be dropped comes back at once
// with busy node; a kept packet whose time is spent comes back with the remote time-out; the
// process's end gives back what still waits, as a push into its gone pipe would.
TEST_F(routing_test, kept_packets_come_back_when_the_room_or_their_time_runs_out_or_the_process_ends) {
    ret(c_pid_a).state = fake_pipe::mode::always_full;
    listen(c_pid_b).capacity = c_backlog_ring + 100;  // where the cancels go
    for (size_t i = 0; i < c_backlog_ring; ++i)
        route(make_packet(c_local_host, c_stub, c_local_host, c_proxy, c_mt_call_return, 8, DBL_MAX));
    route(make_packet(c_local_host, c_stub, c_local_host, c_proxy, c_mt_call_return, 8, DBL_MAX));
    EXPECT_EQ("listen200:51/5", describe()) << "no room left";
    release_sinks();
    relay.proc_release_backlog(&ret(c_pid_a));
    EXPECT_EQ(c_backlog_ring, listen(c_pid_b).queue.size());
    for (const struct_token& t : listen(c_pid_b).queue)
        EXPECT_EQ(c_kova_err_object_is_not_exist, get_header(t)->header.error);
    EXPECT_FALSE(relay.has_backlog());
    release_sinks();

    for (int i = 0; i < 64; ++i) route(make_packet(c_local_host, c_stub, c_local_host, c_proxy, c_mt_call_return, 8, 0.05));
    // Retried until their time is spent.
    kova_test::wait_until(
        [&] {
            relay.proc_retry_backlogs();
            return listen(c_pid_b).queue.size() >= 64u;
        },
        10.0);
    EXPECT_EQ(64u, listen(c_pid_b).queue.size());
    for (const struct_token& t : listen(c_pid_b).queue) EXPECT_EQ(c_kova_err_remote_timeout, get_header(t)->header.error);
    EXPECT_FALSE(relay.has_backlog());
    release_sinks();
    route(make_packet(c_local_host, c_stub, c_local_host, c_proxy, c_mt_call_return, 8, DBL_MAX));
    EXPECT_TRUE(relay.has_backlog()) << "one without limit waits on";
    relay.proc_release_backlog(&ret(c_pid_a));
    EXPECT_EQ("listen200:51/2", describe());
    EXPECT_FALSE(relay.has_backlog());
    check_references("given back");
}

// Control packets are never turned away for want of room while their process lives: nobody
// sends one again, so a lost announcement would leave a proxy not live for good. Past the
// backlog's ring they wait behind it, in order; anything else still finds it full.
TEST_F(routing_test, control_packets_for_a_full_pipe_wait_past_the_backlogs_room_in_order) {
    listen(c_pid_a).state = fake_pipe::mode::always_full;
    // Disconnects, which may not be dropped either, fill the ring.
    constexpr int c_kept = c_backlog_ring, c_controls = 300;
    for (int i = 0; i < c_kept; ++i)
        route(make_packet(c_local_host, c_stub, c_local_host, c_proxy, c_mt_event_disconnect, 0, DBL_MAX,
                          static_cast<msg_code_t>(i)));
    // Announcements of a remote stub for the proxy, as a peer center sends them.
    for (int i = 0; i < c_controls; ++i)
        route(make_packet(c_remote, 9, c_local_host, c_proxy, c_mt_ctrl, 0, DBL_MAX,
                          static_cast<msg_code_t>(c_mccr_object_create)));
    EXPECT_EQ("", describe()) << "every control packet is kept";
    route(make_packet(c_local_host, c_stub, c_local_host, c_proxy, c_mt_event, 8, DBL_MAX, 999));
    EXPECT_EQ("", describe()) << "an event finds the backlog full: dropped, it has no error form";
    EXPECT_EQ(1u, relay.get_dropped_count());

    listen(c_pid_a).state = fake_pipe::mode::normal;
    listen(c_pid_a).capacity = c_kept + c_controls;
    relay.proc_retry_backlogs();
    EXPECT_FALSE(relay.has_backlog());
    ASSERT_EQ(static_cast<size_t>(c_kept + c_controls), listen(c_pid_a).queue.size()) << "and not the event";
    for (int i = 0; i < c_kept + c_controls; ++i) {
        const struct_packet* p = get_header(listen(c_pid_a).queue[i]);
        if (i < c_kept)
            ASSERT_EQ(std::make_pair(int(c_mt_event_disconnect), i),
                      std::make_pair(int(p->header.type), int(p->header.code)));
        else
            ASSERT_EQ(std::make_pair(int(c_mt_ctrl), int(c_mccr_object_create)),
                      std::make_pair(int(p->header.type), int(p->header.code)));
    }
    check_references("delivered in order");
}

// The end of a relation has no error form: nobody would hear of its loss, and a proxy that
// missed its stub's disconnect would wait on it for good. Like a control packet it waits past a
// backlog's full ring while its process lives, whichever pipe it is for; what has no error form
// and still finds no room (a value of a new stream) is lost, counted and told to the log.
TEST_F(routing_test, the_ends_of_relations_wait_past_a_full_backlog_until_their_process_reads) {
    kova_test::debug_record_catcher records;
    struct row {
        msg_type_t type;
        bool listen;  // else the return pipe
    };
    const row rows[] = {
        {c_mt_signal_cancel, true},
        {c_mt_call_cancel, true},
        {c_mt_event_shutdown, true},
        {c_mt_event_disconnect, true},
        {c_mt_command_shutdown, true},
        {c_mt_command_disconnect, true},
        {c_mt_information_tcp_disconnect, true},
        {c_mt_information_tcp_shutdown, true},
        {c_mt_information_udp_disconnect, true},
        {c_mt_information_udp_shutdown, true},
        {c_mt_ctrl_ret, false},
        {c_mt_qos_return, false},
        {c_mt_qos_error_return, false},
        {c_mt_signal_error_return, false},
        {c_mt_call_error_return, false},
        {c_mt_event_reject, false},
        {c_mt_command_reject, false},
        {c_mt_information_tcp_reject, false},
        {c_mt_information_udp_reject, false},
    };
    listen(c_pid_a).state = fake_pipe::mode::always_full;
    ret(c_pid_a).state = fake_pipe::mode::always_full;
    // Each ring full of one packet's references: a fill of distinct blocks would make every
    // heap operation walk thousands of them.
    for (fake_pipe* pipe : {&listen(c_pid_a), &ret(c_pid_a)}) {
        const msg_type_t fill = pipe == &listen(c_pid_a) ? c_mt_event_disconnect : c_mt_event_reject;
        struct_token t = make_packet(c_local_host, c_stub, c_local_host, c_proxy, fill, 0, DBL_MAX, 0);
        for (size_t i = 1; i < c_backlog_ring; ++i) safe_add_ref_token(t, __FILE__, __LINE__);
        for (size_t i = 0; i < c_backlog_ring; ++i) route(t);
    }
    for (const row& r : rows)
        route(make_packet(c_local_host, c_stub, c_local_host, c_proxy, r.type, 0, DBL_MAX, 0x0700 + r.type));
    route(make_packet(c_local_host, c_stub, c_local_host, c_proxy, c_mt_information_tcp, 8, DBL_MAX, 0x0999));
    EXPECT_EQ("", describe()) << "nothing comes back: there is nothing to answer";
    EXPECT_EQ(1u, relay.get_refused_count()) << "the value, which has no room and no answer";
    std::vector<std::string> told;
    for (const auto& rec : records.take()) {
        told.push_back(rec.text);
        EXPECT_EQ(c_mt_information_tcp, rec.packet_type);
    }
    EXPECT_EQ(std::vector<std::string>{"packet lost: its process's backlog and the room past it full, and it has no error form"},
              told);

    // The process reads again: after the ring, every end in its order.
    for (fake_pipe* pipe : {&listen(c_pid_a), &ret(c_pid_a)}) {
        pipe->state = fake_pipe::mode::normal;
        pipe->capacity = 2 * c_backlog_ring;
    }
    relay.proc_retry_backlogs();
    EXPECT_FALSE(relay.has_backlog());
    for (fake_pipe* pipe : {&listen(c_pid_a), &ret(c_pid_a)}) {
        std::vector<int> want, got;
        for (const row& r : rows)
            if (r.listen == (pipe == &listen(c_pid_a))) want.push_back(r.type);
        ASSERT_GE(pipe->queue.size(), c_backlog_ring);
        for (size_t i = c_backlog_ring; i < pipe->queue.size(); ++i) {
            const struct_packet* p = get_header(pipe->queue[i]);
            got.push_back(p->header.type);
            EXPECT_EQ(0x0700 + p->header.type, p->header.code);
        }
        EXPECT_EQ(want, got);
    }
    check_references("delivered after the ring");
}

// At the byte bound of a process's backlog a value or command takes the place of the older one
// of its stream still waiting, so the backlog keeps to the process's share and the newest of
// every stream is what the process gets; without the rule values would pile past the share and,
// once the ring is full, the newest would be the one refused.
TEST_F(routing_test, at_its_byte_bound_a_backlog_keeps_the_newest_of_each_stream_of_values_and_commands) {
    // A process share (a sixteenth of the memory) of 16 KiB: a handful of packets of 1000 bytes.
    struct capacity_guard {
        std::size_t saved = Kova::Common::Global::g_memory_capacity.exchange(16 * 16384);
        ~capacity_guard() { Kova::Common::Global::g_memory_capacity = saved; }
    } capacity;
    const std::size_t share = Kova::Common::Global::get_process_share();
    constexpr object_id_t c_own_stub = 6;  // a stub of the proxy's process: commands come to it
    registry.objects[c_own_stub] = c_pid_a;
    struct stream {
        ip_t src_ip;
        object_id_t sid, did;
        msg_type_t type;
        msg_code_t code;
    };
    const stream streams[] = {
        {c_remote, 9, c_proxy, c_mt_information_tcp, 1},    // a remote stub's values of two codes
        {c_remote, 9, c_proxy, c_mt_information_tcp, 2},
        {c_remote, 9, c_proxy, c_mt_information_udp, 1},    // and by UDP
        {c_remote, 0x8005, c_own_stub, c_mt_command_tcp, 1},  // two remote proxies' commands
        {c_remote, 0x8006, c_own_stub, c_mt_command_tcp, 1},
        {c_local_host, c_stub, c_own_stub, c_mt_command_udp, 1},  // a local one's by UDP
    };
    constexpr size_t c_payload = 1000;
    constexpr int c_rounds = 40;
    listen(c_pid_a).state = fake_pipe::mode::always_full;
    for (int round = 0; round < c_rounds; ++round)
        for (const stream& st : streams) {
            struct_token t = make_packet(st.src_ip, st.sid, c_local_host, st.did, st.type, c_payload, DBL_MAX, st.code);
            get_header(t)->header.num = static_cast<msg_num_t>(round);
            route(t);
        }
    EXPECT_EQ("", describe());

    listen(c_pid_a).state = fake_pipe::mode::normal;
    listen(c_pid_a).capacity = c_rounds * std::size(streams);
    relay.proc_retry_backlogs();
    EXPECT_FALSE(relay.has_backlog());
    // By stream, the numbers delivered, in order.
    std::vector<std::vector<int>> got(std::size(streams));
    size_t bytes = 0;
    for (const struct_token& t : listen(c_pid_a).queue) {
        const struct_packet* p = get_header(t);
        bytes += p->get_held_bytes();
        size_t s = 0;
        while (s < std::size(streams) && !(p->header.type == streams[s].type && p->header.code == streams[s].code &&
                                             p->src_ip == streams[s].src_ip && p->header.sid == streams[s].sid &&
                                             p->header.did == streams[s].did))
            ++s;
        ASSERT_LT(s, std::size(streams)) << "a packet of no stream";
        got[s].push_back(p->header.num);
    }
    for (size_t s = 0; s < std::size(streams); ++s) {
        SCOPED_TRACE(s);
        ASSERT_FALSE(got[s].empty());
        EXPECT_EQ(c_rounds - 1, got[s].back()) << "the newest of the stream arrives";
        EXPECT_TRUE(std::is_sorted(got[s].begin(), got[s].end())) << "in order";
        EXPECT_LT(got[s].size(), 4u) << "the older ones replaced";
    }
    EXPECT_LE(bytes, share) << "the backlog kept to the process's share";
    EXPECT_EQ(c_rounds * std::size(streams) - listen(c_pid_a).queue.size(), relay.get_replaced_count());
    check_references("the newest of each stream delivered");
}

}  // namespace
}  // namespace kova_center_test
