// The processor's queues at their bound: a listener that waits for room keeps no writer out,
// and what is dropped meanwhile is told to the log a run at a time.
#include "Kova/SDK/SDK_Processor/kova_sdk_processor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kova/Common/Global/kova_global.h"
#include "Kova/Common/Global/struct_debug_token.h"
#include "Kova/Common/Open/Kova/kova_function.h"
#include "Kova/General_Common/IPC/class_debug_ipc.h"
#include "sdk_rig.h"

using namespace kova_sdk_test;

namespace {

constexpr object_id_t c_proxy = 0x8123;
constexpr object_id_t c_stub = 5;
constexpr msg_code_t c_code = 7;
// A payload that makes few events fill the process's share of the packet memory.
constexpr std::size_t c_payload = 60000;

domain_t test_domain() { return kova_sdk_test::test_domain(3); }

packet_spec event(msg_num_t in_num) {
    packet_spec s{c_mt_event, c_code, c_stub, c_proxy, in_num, test_domain(), test_domain()};
    s.payload = c_payload;
    return s;
}

// How many of those events the process's queues hold at the most.
std::size_t events_at_bound() {
    struct_packet p;
    p.header.size = static_cast<pksize_t>(c_payload);
    return Common::Global::get_process_share() / p.get_held_bytes();
}

// The proxy's events in a serial queue of their own, in a rig of in_listeners listeners.
struct bound_rig {
    explicit bound_rig(std::size_t in_listeners) : rig(in_listeners), proxy(test_domain(), c_proxy) {
        ok = rig.m_ok && rig.add(proxy) && Common::Global::get_process_share() != 0 &&
             Kova::msg_processing_by_serial_alone(msg_addr_t(test_domain(), c_proxy, c_code, c_transaction_event)) ==
                 c_kova_success;
    }
    // Events in_from.. in_from + in_count - 1 into the listen pipe, waiting for room.
    void push(msg_num_t in_from, std::size_t in_count) {
        for (std::size_t i = 0; i < in_count; ++i) rig.push_listen_waiting(rig.make(event(static_cast<msg_num_t>(in_from + i))));
    }
    const SDK::SDK_Processor::class_queue_charges& charges() const { return rig.m_processor->get_charges(); }

    sdk_rig rig;
    test_object proxy;
    bool ok = false;
};

// The listener threads of the rig: two callbacks that each wait for the other hold both.
std::vector<pid_t> listener_ids(sdk_rig& in_rig, std::size_t in_listeners) {
    test_object meeting(test_domain(), 0x8300);
    if (!in_rig.add(meeting)) return {};
    locked_list<pid_t> ids;
    meeting.on_packet = [&](const delivery&) {
        ids.add(kova_test::this_thread_id());
        ids.wait_size(in_listeners);
    };
    for (std::size_t i = 0; i < in_listeners; ++i)
        in_rig.push_listen(packet_spec{c_mt_event, 9, c_stub, 0x8300, static_cast<msg_num_t>(i + 1), test_domain(),
                                       test_domain()});
    meeting.wait_count(in_listeners);
    Pimo::OS::class_write_locker lock(in_rig.m_processor);  // both back from the callback
    in_rig.m_objects->destroy_object(test_domain(), 0x8300);
    return ids.items();
}

}  // namespace

// A drainer's callback that creates an object while the queues are at their bound and another
// listener waits for room: the write lock it takes does not wait for that listener, which
// gets its room as soon as the callback has returned; nothing is dropped.
TEST(kova_sdk_processor_bound, a_callback_creates_an_object_while_a_listener_waits_for_room) {
    bound_rig b(2);
    ASSERT_TRUE(b.ok);
    const std::vector<pid_t> listeners = listener_ids(b.rig, 2);
    ASSERT_EQ(listeners.size(), 2u);
    const unsigned long before = b.rig.remain();
    test_object made(test_domain(), 0x301);
    std::atomic<pid_t> drainer{0};
    std::atomic<bool> go{false}, created{false};
    std::atomic<std::size_t> dropped_when_written{~std::size_t(0)};
    b.proxy.on_packet = [&](const delivery& in_d) {
        if (in_d.num != 1) return;
        drainer = kova_test::this_thread_id();
        kova_test::wait_until(go, 20.0);
        Pimo::OS::class_write_locker lock(b.rig.m_processor);
        created = b.rig.add_locked(made);
        dropped_when_written = b.rig.m_processor->get_dropped_count();
    };
    const std::size_t bound = events_at_bound();
    ASSERT_GT(bound, 1u);
    b.push(1, bound);
    ASSERT_TRUE(kova_test::wait_until([&] { return b.charges().get_count() == bound; }, 20.0)) << "at the bound";
    // One more: the other listener takes it and waits for room, which only the held callback frees.
    b.push(static_cast<msg_num_t>(bound + 1), 1);
    const pid_t waiter = listeners[0] == drainer.load() ? listeners[1] : listeners[0];
    ASSERT_TRUE(kova_test::wait_until(
        [&] { return b.rig.m_listen.test_empty() && kova_test::is_thread_asleep(waiter); }, 20.0));
    go = true;
    // Each event delivered or dropped.
    ASSERT_TRUE(kova_test::wait_until(
        [&] { return b.proxy.got().size() + b.rig.m_processor->get_dropped_count() == bound + 1; }, 20.0));
    EXPECT_TRUE(created.load());
    EXPECT_EQ(dropped_when_written.load(), 0u) << "the write lock waited for the listener's wait to run out";
    EXPECT_EQ(b.rig.m_processor->get_dropped_count(), 0u);
    const std::vector<delivery> got = b.proxy.got();
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].num, i + 1);
    EXPECT_TRUE(b.rig.wait_remain(before));
}

// Events dropped at the bound in two runs, each ended by an event that finds room again: each
// run's closing line tells the drops of that run alone.
TEST(kova_sdk_processor_bound, the_line_that_ends_a_run_of_drops_tells_that_runs_count) {
    General_Common::IPC::class_debug_ipc debug;
    const std::string debug_name = kova_test::unique_name("sdkdbg");
    ASSERT_EQ(debug.eproc_create(256, debug_name.c_str()), Pimo::OS::c_vimra_success);
    std::vector<std::string> closing;
    {
        bound_rig b(2);
        ASSERT_TRUE(b.ok);
        const unsigned long before = b.rig.remain();
        // The first event of each run stays in its callback until the run's drops are counted.
        std::atomic<msg_num_t> held{1};
        std::atomic<bool> go{false};
        b.proxy.on_packet = [&](const delivery& in_d) {
            if (in_d.num == held.load()) kova_test::wait_until(go, 20.0);
        };
        const std::size_t bound = events_at_bound();
        msg_num_t next = 1;
        std::size_t delivered = 0;
        for (const std::size_t drops : {3u, 2u}) {
            SCOPED_TRACE(drops);
            const std::size_t dropped = b.rig.m_processor->get_dropped_count();
            held = next;
            go = false;
            b.push(next, bound + drops);
            next = static_cast<msg_num_t>(next + bound + drops);
            ASSERT_TRUE(kova_test::wait_until(
                [&] { return b.rig.m_processor->get_dropped_count() == dropped + drops; }, 20.0));
            go = true;
            delivered += bound;
            ASSERT_TRUE(b.proxy.wait_count(delivered, 20.0));
            b.push(next++, 1);  // finds room: the run ends
            ASSERT_TRUE(b.proxy.wait_count(++delivered, 20.0));
            // The listener's own hold of that charge goes at the end of its packet.
            ASSERT_TRUE(kova_test::wait_until([&] { return b.charges().get_count() == 0; }, 20.0));
        }
        struct_debug_token r;
        while (debug.eproc_pop(reinterpret_cast<Pimo::byte_t*>(&r)) == Pimo::OS::c_vimra_success) {
            if (std::strstr(r.str, " in the run") != nullptr) closing.push_back(r.str);
            Common::Global::gp_memory->safe_free(r.token.header_mm, __FILE__, __LINE__);
        }
        EXPECT_TRUE(b.rig.wait_remain(before));
    }
    debug.proc_destroy();
    kova_test::remove_shm_containing(debug_name);
    const std::string line = "event dropped: this process's queues at their bound: ";
    EXPECT_EQ(closing, (std::vector<std::string>{line + "3 in the run", line + "2 in the run"}));
}
