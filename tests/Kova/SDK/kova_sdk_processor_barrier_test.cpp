// The end of an object's peers, queued behind one barrier on the object's control queue and
// each of its connection queues: it parks the queues that reach it first, is delivered once by
// the last, and when it is dropped instead (its queue or its object ended) the queues it
// parked are drained all the same, other objects' entries in them included.
#include "Kova/SDK/SDK_Processor/kova_sdk_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "Kova/Common/Open/Kova/kova_function.h"
#include "sdk_rig.h"

using namespace kova_sdk_test;

namespace {

constexpr object_id_t c_stub = 0x1234;
constexpr object_id_t c_other = 0x1235;  // shares the stub's event queue
constexpr object_id_t c_proxy = 0x8123;
constexpr msg_code_t c_events = 7;
constexpr msg_code_t c_commands = 8;

domain_t test_domain() { return kova_sdk_test::test_domain(4); }

msg_addr_t control(object_id_t in_object, msg_code_t in_code) {
    return msg_addr_t(test_domain(), in_object, in_code, c_transaction_object);
}
msg_addr_t events(object_id_t in_object) { return msg_addr_t(test_domain(), in_object, c_events, c_transaction_event); }
const msg_addr_t c_stub_commands(test_domain(), c_stub, c_commands, c_transaction_command);

packet_spec to(object_id_t in_object, msg_type_t in_type, msg_code_t in_code, msg_num_t in_num) {
    return packet_spec{in_type, in_code, c_proxy, in_object, in_num, test_domain(), test_domain()};
}

std::vector<msg_num_t> numbers(test_object& in_object) {
    std::vector<msg_num_t> out;
    for (const delivery& d : in_object.got()) out.push_back(d.num);
    return out;
}

// The stub's control codes in one queue, its events and its commands in one each.
void serialize_the_stub(sdk_rig& in_rig) {
    Pimo::OS::class_write_locker lock(in_rig.m_processor);
    in_rig.m_processor->msg_processing_by_serial_group(control(c_stub, c_mccr_object_destroy),
                                                       control(c_stub, c_mccr_object_create));
    in_rig.m_processor->msg_processing_by_serial_alone(events(c_stub));
    in_rig.m_processor->msg_processing_by_serial_alone(c_stub_commands);
}

}  // namespace

TEST(kova_sdk_processor, an_end_of_peers_comes_behind_each_connection_queue_and_parks_the_queues_that_reach_it_first) {
    struct row {
        const char* name;
        bool command_queue_ends;  // the first command's callback takes its code's queue away
    };
    for (const row& r : {row{"delivered once, by the last queue to reach it", false},
                         row{"its entry dropped with a queue that ended", true}}) {
        SCOPED_TRACE(r.name);
        sdk_rig rig(0);
        ASSERT_TRUE(rig.m_ok);
        test_object stub(test_domain(), c_stub);
        ASSERT_TRUE(rig.add(stub));
        serialize_the_stub(rig);
        const unsigned long before = rig.remain();
        rig.push_listen(to(c_stub, c_mt_command_tcp, c_commands, 1));
        rig.push_listen(to(c_stub, c_mt_command_tcp, c_commands, 2));
        rig.push_listen(to(c_stub, c_mt_event_connect, c_events, 3));
        rig.push_listen(to(c_stub, c_mt_ctrl, c_mccr_object_destroy, 4));  // the proxy's end
        rig.push_listen(to(c_stub, c_mt_event_connect, c_events, 5));
        rig.push_listen(to(c_stub, c_mt_ctrl, c_mccr_object_create, 6));
        std::vector<msg_num_t> inside;
        stub.on_packet = [&](const delivery& d) {
            if (d.num != 1) return;
            // While the command queue is busy here, the rest arrives: the event before the end
            // goes at once; the end parks the control and the event queue; what follows it waits.
            for (int i = 0; i < 5; ++i) EXPECT_TRUE(Kova::dispatch_message(5.0));
            inside = numbers(stub);
            if (r.command_queue_ends) Kova::msg_processing_by_parallel(c_stub_commands);
        };
        ASSERT_TRUE(Kova::dispatch_message(5.0));
        EXPECT_EQ(inside, std::vector<msg_num_t>{3});
        const std::vector<msg_num_t> got = numbers(stub);
        if (!r.command_queue_ends) {
            ASSERT_EQ(got.size(), 6u);
            EXPECT_EQ(std::vector<msg_num_t>(got.begin(), got.begin() + 4), (std::vector<msg_num_t>{3, 1, 2, 4}));
        } else {
            // Nobody delivers the end, nor the command behind it in the queue that ended; the
            // queues it parked are drained before the packet that dropped it is done.
            ASSERT_EQ(got.size(), 4u);
            EXPECT_EQ(std::vector<msg_num_t>(got.begin(), got.begin() + 2), (std::vector<msg_num_t>{3, 1}));
        }
        EXPECT_EQ(std::count(got.end() - 2, got.end(), 5) + std::count(got.end() - 2, got.end(), 6), 2)
            << "the parked queues go on after it";
        EXPECT_TRUE(rig.wait_remain(before));
    }
}

// Another object's packet waits behind the stub's end in the event queue they share, the last
// packet that comes. The end is dropped undelivered: the stub is forgotten or its command queue
// ends while the command queue's drainer is in a callback, or another thread forgets the stub
// while that callback waits for its next packet. The shared queue is drained all the same.
TEST(kova_sdk_processor, a_barrier_dropped_undelivered_leaves_no_packet_of_another_object_behind) {
    enum class enum_end { forgotten, queue_ended, forgotten_elsewhere };
    struct row {
        const char* name;
        enum_end end;
    };
    for (const row& r : {row{"the stub forgotten in the callback", enum_end::forgotten},
                         row{"the stub's command queue ended in the callback", enum_end::queue_ended},
                         row{"the stub forgotten by another thread", enum_end::forgotten_elsewhere}}) {
        SCOPED_TRACE(r.name);
        sdk_rig rig(0);
        ASSERT_TRUE(rig.m_ok);
        test_object stub(test_domain(), c_stub), other(test_domain(), c_other);
        ASSERT_TRUE(rig.add(stub));
        ASSERT_TRUE(rig.add(other));
        serialize_the_stub(rig);
        ASSERT_EQ(Kova::msg_processing_by_serial_group(events(c_stub), events(c_other)), c_kova_success);
        const unsigned long before = rig.remain();
        rig.push_listen(to(c_stub, c_mt_command_tcp, c_commands, 1));
        rig.push_listen(to(c_stub, c_mt_ctrl, c_mccr_object_destroy, 2));  // the proxy's end
        rig.push_listen(to(c_other, c_mt_event_connect, c_events, 3));
        stub.on_packet = [&](const delivery& d) {
            if (d.num != 1) return;
            // The end parks the control and the shared event queue; the other's packet waits there.
            EXPECT_TRUE(Kova::dispatch_message(5.0));
            EXPECT_TRUE(Kova::dispatch_message(5.0));
            EXPECT_TRUE(other.got().empty());
            if (r.end == enum_end::forgotten_elsewhere) {
                // Its write lock comes while this thread waits for its next packet.
                std::thread elsewhere([&] {
                    Pimo::OS::class_write_locker lock(rig.m_processor);
                    rig.m_processor->proc_forget_object(&stub);
                });
                EXPECT_TRUE(Kova::dispatch_message(5.0));
                elsewhere.join();
                EXPECT_EQ(numbers(other), std::vector<msg_num_t>{3}) << "drained at the wake that writer sent";
                return;
            }
            Pimo::OS::class_write_locker lock(rig.m_processor);
            if (r.end == enum_end::forgotten) rig.m_processor->proc_forget_object(&stub);
            else rig.m_processor->msg_processing_by_parallel(c_stub_commands);
        };
        ASSERT_TRUE(Kova::dispatch_message(5.0));
        EXPECT_EQ(numbers(stub), std::vector<msg_num_t>{1});
        EXPECT_EQ(numbers(other), std::vector<msg_num_t>{3}) << "nothing more comes to drain the shared queue";
        EXPECT_TRUE(rig.wait_remain(before));
    }
}
