// The queue of one-way packets of a TCP connection: at its bound an event is dropped and
// counted and a value replaces the older one of its stream, in the order the rest waits; above
// its mark it presses until it is taken down to the mark or has pressed c_behind_s.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "Kova/Center/INet_Relay/EPoll/class_link_queue.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/Common/Open/Kova/kova_const.h"
#include "relay_harness.h"
#include "test_process.h"

namespace {

using Kova::Center::INet_Relay::EPoll::class_link_queue;
typedef class_link_queue::enum_offer offer_t;
typedef Kova::Common::Global::class_behind_clock::clock_t behind_clock_t;

class link_queue : public ::testing::Test {
protected:
    void SetUp() override {
        m_name = kova_test::unique_name("link_queue");
        ASSERT_TRUE(m_memory.create(m_name, 4u << 20));
    }
    void TearDown() override {
        EXPECT_EQ(m_memory.blocks(), 0u) << "every block goes back to the packet memory";
        m_memory.destroy();
        kova_test::remove_shm_containing(m_name);
    }
    // A header-only packet of in_type; in_code tells its stream apart.
    Kova::struct_token packet(Kova::msg_type_t in_type, Kova::msg_code_t in_code) {
        Kova::struct_token t;
        Kova::Common::Interface::proc_alloc_header_force(t, __FILE__, __LINE__);
        Kova::struct_packet* pkt = m_memory.packet(t);
        *pkt = Kova::struct_packet();
        pkt->header.type = in_type;
        pkt->header.code = in_code;
        return t;
    }
    offer_t offer(class_link_queue& io_queue, Kova::msg_type_t in_type, Kova::msg_code_t in_code) {
        Kova::struct_token t = packet(in_type, in_code);
        const offer_t r = io_queue.proc_offer(t, m_memory.packet(t));
        if (r == offer_t::refuse) m_memory.release(t);  // the caller's to answer
        return r;
    }
    // The codes of what waits, front first; the queue is emptied.
    std::vector<int> take_all(class_link_queue& io_queue) {
        std::vector<Kova::struct_token> all;
        io_queue.proc_take_all(all);
        std::vector<int> codes;
        for (Kova::struct_token& t : all) {
            codes.push_back(m_memory.packet(t)->header.code);
            m_memory.release(t);
        }
        return codes;
    }

    std::string m_name;
    kova_test::local_packet_memory m_memory;
};

TEST_F(link_queue, at_its_bound_an_event_is_dropped_and_a_value_replaces_the_older_of_its_stream) {
    class_link_queue q(4);
    const Kova::msg_type_t event = Kova::c_mt_event, value = Kova::c_mt_information_tcp;
    struct step {
        Kova::msg_type_t type;
        Kova::msg_code_t code;
        offer_t expected;
    };
    const step steps[] = {
        {event, 1, offer_t::append},    {event, 2, offer_t::append},  {value, 10, offer_t::append},
        {value, 20, offer_t::append},   {event, 3, offer_t::drop},    // full: the event is lost
        {value, 10, offer_t::replace},  // the older value of stream 10 leaves, the new one goes last
        {value, 30, offer_t::evict},    // a new stream takes the oldest event's place
        {value, 40, offer_t::evict},    {value, 50, offer_t::refuse},  // no event left to give way
    };
    for (const step& s : steps)
        EXPECT_EQ(s.expected, offer(q, s.type, s.code)) << "type " << s.type << " code " << s.code;
    EXPECT_EQ(4u, q.get_dropped_count()) << "the event dropped, the two evicted and the value refused";
    EXPECT_EQ(1u, q.get_replaced_count());
    EXPECT_EQ((std::vector<int>{20, 10, 30, 40}), take_all(q));
}

TEST_F(link_queue, above_its_mark_it_presses_until_taken_down_or_fallen_behind) {
    const std::size_t mark = Kova::Common::Global::c_link_soft_count;
    const std::size_t before = class_link_queue::get_pressing_count();
    {
        class_link_queue q;
        for (std::size_t i = 0; i < mark; ++i) ASSERT_EQ(offer_t::append, offer(q, Kova::c_mt_event, 1));
        EXPECT_FALSE(q.is_pressing()) << "at the mark";
        ASSERT_EQ(offer_t::append, offer(q, Kova::c_mt_event, 1));
        EXPECT_TRUE(q.is_pressing());
        EXPECT_EQ(before + 1, class_link_queue::get_pressing_count());
        double wait_s = 10.0;
        EXPECT_TRUE(q.proc_mark_behind(behind_clock_t::now(), &wait_s));
        EXPECT_LE(wait_s, Kova::Common::Global::c_behind_s);

        // Taken down to the mark: the press ends, and the send thread says so.
        Kova::struct_token front;
        EXPECT_TRUE(q.proc_take_front(front));
        m_memory.release(front);
        EXPECT_EQ(before, class_link_queue::get_pressing_count());

        // Above it again, and still above it c_behind_s later: fallen behind, it presses no more,
        // whatever comes, until it is down to the mark.
        ASSERT_EQ(offer_t::append, offer(q, Kova::c_mt_event, 1));
        EXPECT_TRUE(q.is_pressing());
        EXPECT_FALSE(q.proc_mark_behind(behind_clock_t::now() + std::chrono::seconds(10), &wait_s));
        EXPECT_EQ(before, class_link_queue::get_pressing_count());
        ASSERT_EQ(offer_t::append, offer(q, Kova::c_mt_event, 1));
        EXPECT_FALSE(q.is_pressing());
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(q.proc_take_front(front)) << "no press to end";
            m_memory.release(front);
        }
        ASSERT_EQ(offer_t::append, offer(q, Kova::c_mt_event, 1));
        EXPECT_TRUE(q.is_pressing()) << "down at the mark it presses anew";
        EXPECT_EQ(before + 1, class_link_queue::get_pressing_count());
    }
    EXPECT_EQ(before, class_link_queue::get_pressing_count()) << "a queue that goes ends its press";
}

}  // namespace
