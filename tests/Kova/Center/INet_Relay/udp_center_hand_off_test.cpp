// A received datagram's hand-off to the center pipe while the pipe is full: a value or command
// is held as the newest of its stream; whatever cannot be held is dropped, counted and told to
// the service's log, the first of a run with its packet and the run's count once the pipe takes
// again.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "Kova/Center/INet_Relay/EPoll/class_newest_hold.h"
#include "Kova/Center/INet_Relay/EPoll/epoll_udp_method.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/Common/Open/Kova/kova_const.h"
#include "Kova/Common/Open/Kova/kova_err.h"
#include "debug_record_catcher.h"
#include "relay_harness.h"
#include "test_process.h"

namespace {

using namespace Kova::Center::INet_Relay::EPoll;

// A center pipe that refuses everything as full while m_full is set.
class full_center_pipe : public kova_test::sink_pipe {
public:
    Pimo::OS::vimra_err_t eproc_send(const Pimo::byte_t* pin_elem, size_t in_min) override {
        if (m_full) return Pimo::OS::c_vimra_busy;
        return sink_pipe::eproc_send(pin_elem, in_min);
    }
    bool m_full = false;
};

class udp_center_hand_off : public ::testing::Test {
protected:
    void SetUp() override {
        m_name = kova_test::unique_name("udp_hand_off");
        ASSERT_TRUE(m_memory.create(m_name, 4u << 20));
        Kova::Common::Global::gp_center_pipe = &m_center;
    }
    void TearDown() override {
        m_center.m_full = false;
        Kova::struct_token t;
        while (m_center.pop(t)) m_memory.release(t);
        m_records.take();
        EXPECT_EQ(m_memory.blocks(), 0u) << "every block goes back to the packet memory";
        Kova::Common::Global::gp_center_pipe = nullptr;
        m_memory.destroy();
        kova_test::remove_shm_containing(m_name);
    }

    // A received packet as the receive step builds it, with a payload.
    Kova::struct_token make(Kova::msg_type_t in_type, Kova::msg_code_t in_code) {
        Kova::struct_token t;
        alloc_header_force(t);
        Kova::packet_t* pkt = get_header(t.header_mm);
        *pkt = Kova::packet_t();
        pkt->initialize_packet(Kova::c_local_host, Pimo::OS::vimra_cpu_clock(), DBL_MAX);
        pkt->initialize_header(8, 1, in_type, in_code, 0);
        pkt->set_source(0x0200000A, 7100, 3);
        pkt->set_destination(Kova::c_local_host, 7100, 0xFFFF);
        EXPECT_TRUE(alloc_data(t, 8));
        return t;
    }

    std::string m_name;
    kova_test::local_packet_memory m_memory;
    full_center_pipe m_center;
    kova_test::debug_record_catcher m_records;
};

TEST_F(udp_center_hand_off, what_the_full_center_pipe_refuses_and_no_hold_keeps_is_counted_and_logged) {
    const std::size_t streams = class_newest_hold::c_room;
    struct row {
        const char* name;
        bool full;               // the center pipe refuses
        Kova::msg_type_t type;
        Kova::msg_code_t code;   // with the type, the stream
        std::size_t dropped;     // counted by this hand-off
        std::vector<std::string> told;  // records it makes
    };
    const std::string what = "datagram dropped: the center pipe full, and not held (no value or command, or 64 streams held)";
    std::vector<row> rows = {
        {"a broadcast has no newest to keep: the first of a run is told", true, Kova::c_mt_broadcast, 1, 1, {what}},
        {"a value is held", true, Kova::c_mt_information_udp, 0, 0, {}},
        {"a newer value of its stream takes its place", true, Kova::c_mt_information_udp, 0, 0, {}},
    };
    // The hold's other streams, commands among them.
    for (Kova::msg_code_t code = 1; code < streams; ++code)
        rows.push_back({"another stream is held", true, code % 2 ? Kova::c_mt_command_udp : Kova::c_mt_information_udp,
                        code, 0, {}});
    rows.push_back({"a value of one stream more finds the hold full", true, Kova::c_mt_information_udp, 999, 1, {}});
    rows.push_back({"a command of one stream more finds the hold full", true, Kova::c_mt_command_udp, 999, 1, {}});
    rows.push_back({"a broadcast into the pipe that takes again: what is held goes first, and the run is told", false,
                    Kova::c_mt_broadcast, 1, 0, {what + ": 3 in the run"}});
    rows.push_back({"a broadcast refused again begins another run", true, Kova::c_mt_broadcast, 1, 1, {what}});

    std::size_t taken = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        m_center.m_full = r.full;
        const std::size_t before = get_dropped_datagram_count();
        const Kova::kova_err_t result = send_center_from_udp(make(r.type, r.code), nullptr);
        EXPECT_EQ(result, r.full ? Kova::c_kova_err_center_busy : Kova::c_kova_success);
        EXPECT_EQ(get_dropped_datagram_count() - before, r.dropped);
        std::vector<std::string> told;
        for (const kova_test::debug_record_catcher::record& rec : m_records.take()) {
            EXPECT_EQ(rec.type, 'C');
            told.push_back(rec.text);
            if (rec.text == what) {
                EXPECT_EQ(rec.packet_type, r.type) << "the first of a run names its packet";
            }
        }
        EXPECT_EQ(told, r.told);
        if (!r.full) {
            Kova::struct_token t;
            while (m_center.pop(t)) {
                ++taken;
                m_memory.release(t);
            }
        }
    }
    EXPECT_EQ(taken, streams + 1) << "every stream held, then the broadcast";
}

}  // namespace
