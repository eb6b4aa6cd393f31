// The last post of each stream that a center sent as a datagram is sent again once the stream is
// quiet: after 100 ms, 200 ms more and 400 ms more, then let go; a newer one of the stream takes
// its place; nothing but posted values and commands is kept, and nothing past the room.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "Kova/Center/INet_Relay/EPoll/class_udp_resend.h"
#include "Kova/Center/INet_Relay/EPoll/epoll_global.h"
#include "Kova/Common/Open/Kova/kova_const.h"
#include "relay_harness.h"
#include "test_process.h"

namespace {

using Kova::Center::INet_Relay::EPoll::class_udp_resend;

class udp_resend : public ::testing::Test {
protected:
    void SetUp() override {
        m_name = kova_test::unique_name("udp_resend");
        ASSERT_TRUE(m_memory.create(m_name, 4u << 20));
    }
    void TearDown() override {
        m_resend.proc_clear();
        EXPECT_EQ(m_memory.blocks(), 0u) << "every block goes back to the packet memory";
        m_memory.destroy();
        kova_test::remove_shm_containing(m_name);
    }

    // A datagram as the relay hands it over: stream in_code, value in_num, by interface in_if;
    // a post carries no time limit, a tick its period.
    Kova::struct_token make(Kova::msg_type_t in_type, Kova::msg_code_t in_code, Kova::msg_num_t in_num,
                            bool in_posted = true, Kova::ip_t in_if = 0x0100000A) {
        Kova::struct_token t;
        Kova::Center::INet_Relay::EPoll::alloc_header_force(t);
        Kova::packet_t* pkt = Kova::Center::INet_Relay::EPoll::get_header(t.header_mm);
        *pkt = Kova::packet_t();
        pkt->initialize_packet(in_if, Pimo::OS::vimra_cpu_clock(), in_posted ? DBL_MAX : 0.5);
        pkt->initialize_header(8, in_num, in_type, in_code, 0);
        pkt->set_source(Kova::c_local_host, 7100, 3);
        pkt->set_destination(0x0A0109E6, 7100, 0xFFFF);
        EXPECT_TRUE(Kova::Center::INet_Relay::EPoll::alloc_data(t, 8));
        return t;
    }
    // What is sent again at in_now, as "code:num" each; in_waiting names the codes whose newer
    // one waits to leave.
    std::vector<std::string> resend_at(class_udp_resend::clock_t in_now, std::vector<Kova::msg_code_t> in_waiting = {}) {
        std::vector<std::string> sent;
        m_resend.proc_resend_due(
            in_now,
            [&](Kova::struct_token& in_token) {
                const Kova::packet_t* p = in_token.get_header_packet();
                sent.push_back(std::to_string(p->header.code) + ":" + std::to_string(p->header.num));
            },
            [&](const Kova::packet_t& in_packet) {
                for (Kova::msg_code_t code : in_waiting)
                    if (code == in_packet.header.code) return true;
                return false;
            });
        return sent;
    }

    std::string m_name;
    kova_test::local_packet_memory m_memory;
    class_udp_resend m_resend;
};

typedef std::vector<std::string> sent_t;

TEST_F(udp_resend, a_streams_last_post_goes_again_after_each_growing_quiet_and_a_newer_one_takes_its_place) {
    m_resend.proc_sent(make(Kova::c_mt_information_udp, 1, 10), 1000);
    EXPECT_EQ(m_resend.get_wait_ms(1000), 100);
    EXPECT_EQ(resend_at(1099), sent_t{});
    EXPECT_EQ(resend_at(1100), sent_t{"1:10"});
    EXPECT_EQ(m_resend.get_wait_ms(1100), 200);
    EXPECT_EQ(resend_at(1299), sent_t{});
    EXPECT_EQ(resend_at(1300), sent_t{"1:10"});
    EXPECT_EQ(resend_at(1700), sent_t{"1:10"});
    EXPECT_EQ(m_resend.size(), 0u) << "let go after three times";
    EXPECT_EQ(m_resend.get_wait_ms(1700), -1);
    EXPECT_EQ(m_memory.blocks(), 0u);

    // A burst: each newer one takes the older one's place and the quiet counts from it.
    for (Kova::msg_num_t n = 11; n < 20; ++n) m_resend.proc_sent(make(Kova::c_mt_command_udp, 2, n), 2000 + n);
    EXPECT_EQ(m_resend.size(), 1u);
    EXPECT_EQ(m_memory.blocks(), 2u) << "the older ones are freed";
    EXPECT_EQ(resend_at(2118), sent_t{});
    EXPECT_EQ(resend_at(2119), sent_t{"2:19"});

    // A newer one of the stream waiting to leave: let go unsent, since that one takes its place.
    m_resend.proc_sent(make(Kova::c_mt_information_udp, 3, 1), 3000);
    EXPECT_EQ(resend_at(3100, {3}), sent_t{"2:19"}) << "stream 2 was due since 2319";
    EXPECT_EQ(m_resend.size(), 1u);
    EXPECT_EQ(m_resend.get_wait_ms(3100), 400);
    m_resend.proc_clear();
    EXPECT_EQ(m_memory.blocks(), 0u);
}

TEST_F(udp_resend, only_posted_values_and_commands_are_kept_each_interface_a_stream_of_its_own) {
    struct row {
        const char* what;
        Kova::msg_type_t type;
        bool posted;
        Kova::ip_t itf;
        std::size_t kept;  // streams kept after it
    };
    const row rows[] = {
        {"a posted value", Kova::c_mt_information_udp, true, 0x0100000A, 1},
        {"the same value by another interface", Kova::c_mt_information_udp, true, 0x0200000A, 2},
        {"a posted command", Kova::c_mt_command_udp, true, 0x0100000A, 3},
        {"a value of a tick", Kova::c_mt_information_udp, false, 0x0300000A, 3},
        {"a command of a tick", Kova::c_mt_command_udp, false, 0x0300000A, 3},
        {"a broadcast", Kova::c_mt_broadcast, true, 0x0300000A, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        m_resend.proc_sent(make(r.type, 7, 1, r.posted, r.itf), 0);
        EXPECT_EQ(m_resend.size(), r.kept);
        EXPECT_EQ(m_memory.blocks(), 2 * r.kept) << "what is not kept is freed";
    }
}

TEST_F(udp_resend, a_newer_post_that_leaves_by_tcp_ends_what_is_kept_of_its_sender) {
    m_resend.proc_sent(make(Kova::c_mt_information_udp, 4, 1, true, 0x0100000A), 0);
    m_resend.proc_sent(make(Kova::c_mt_information_udp, 4, 1, true, 0x0200000A), 0);
    m_resend.proc_sent(make(Kova::c_mt_command_udp, 4, 1), 0);
    m_resend.proc_sent(make(Kova::c_mt_information_udp, 5, 1), 0);
    ASSERT_EQ(m_resend.size(), 4u);

    // The relay's mark: the larger value's header alone, by whichever destination it goes.
    Kova::struct_token mark = make(Kova::c_mt_information_udp, 4, 2);
    Kova::Center::INet_Relay::EPoll::free_mm(mark.data_mm);
    Kova::packet_t* pkt = mark.get_header_packet();
    pkt->set_destination(0x0200000A, 7100, 0xFFFF);
    pkt->header.size = Kova::c_udp_size_limit;
    EXPECT_FALSE(class_udp_resend::is_end_mark(mark)) << "a datagram's size: a header that lost its payload";
    pkt->header.size = Kova::c_udp_size_limit + 1;
    EXPECT_TRUE(class_udp_resend::is_end_mark(mark));
    m_resend.proc_forget_sender(*pkt);
    EXPECT_EQ(m_resend.size(), 2u) << "the command of that code and the other code's value stay";
    EXPECT_EQ(resend_at(100), (sent_t{"5:1", "4:1"}));
    Kova::Center::INet_Relay::EPoll::free_token(mark);
}

TEST_F(udp_resend, a_stream_past_the_room_is_not_kept) {
    for (Kova::msg_code_t code = 0; code <= class_udp_resend::c_room; ++code)
        m_resend.proc_sent(make(Kova::c_mt_information_udp, code, 1), 0);
    EXPECT_EQ(m_resend.size(), class_udp_resend::c_room);
    EXPECT_EQ(m_memory.blocks(), 2 * class_udp_resend::c_room);
    EXPECT_EQ(resend_at(100).size(), class_udp_resend::c_room);
}

}  // namespace
