#include "Kova/General_Common/Memory/class_host_waiting.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Kova/Common/Global/kova_flow_bounds.h"
#include "test_process.h"

using Kova::General_Common::Memory::class_host_waiting;

namespace {

constexpr std::size_t c_memory = 4u << 20;
constexpr std::size_t c_limit = c_memory / Kova::Common::Global::c_host_waiting_divisor;

class host_waiting : public testing::Test {
protected:
    void TearDown() override { shm_unlink(("/" + m_name).c_str()); }
    const std::string m_name = kova_test::unique_name("waiting");
};

// The host's limits hold for what every process charges, by bytes and by packets, and what is
// given back makes room again.
TEST_F(host_waiting, counts_every_charge_against_a_quarter_of_the_memory_and_a_packet_limit) {
    class_host_waiting waiting(m_name);
    EXPECT_TRUE(waiting.has_room(c_memory)) << "nothing is counted before it is open";
    ASSERT_TRUE(waiting.eproc_open(c_memory));
    waiting.proc_charge(c_limit - 100, 1);
    EXPECT_EQ(c_limit - 100, waiting.get_bytes());
    EXPECT_TRUE(waiting.has_room(100));
    EXPECT_FALSE(waiting.has_room(101));
    waiting.proc_charge(-static_cast<std::int64_t>(c_limit - 100), -1);
    EXPECT_TRUE(waiting.has_room(c_limit));
    waiting.proc_charge(0, Kova::Common::Global::c_host_waiting_count - 1);
    EXPECT_TRUE(waiting.has_room(0));
    waiting.proc_charge(0, 1);
    EXPECT_FALSE(waiting.has_room(0)) << "at the packet limit";
    // A count below 0 follows no rule here: the limit is taken as reached.
    waiting.proc_charge(-1, -static_cast<std::int64_t>(Kova::Common::Global::c_host_waiting_count));
    EXPECT_FALSE(waiting.has_room(0));
    waiting.proc_charge(1, 0);
    EXPECT_TRUE(waiting.has_room(0));
    // A process that ends in order gives back what it still charges.
    waiting.proc_charge(5000, 3);
    EXPECT_EQ(5000u, waiting.get_bytes());
    waiting.proc_close();
    EXPECT_EQ(0u, waiting.get_bytes());
    EXPECT_EQ(0u, waiting.get_packets());
    waiting.proc_charge(5000, 3);
    EXPECT_EQ(0u, waiting.get_bytes()) << "charged after its end";
}

// A process killed while it charges leaves its part; the next process that finds the limit
// reached gives it back, and nothing a live process charges.
TEST_F(host_waiting, the_part_of_a_process_that_is_gone_is_given_back_when_the_limit_is_reached) {
    class_host_waiting waiting(m_name);
    ASSERT_TRUE(waiting.eproc_open(c_memory));
    waiting.proc_charge(1000, 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        class_host_waiting dying(m_name);
        if (dying.eproc_open(c_memory)) dying.proc_charge(c_limit - 1000, 10);
        _exit(0);  // without closing
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_EQ(c_limit, waiting.get_bytes());
    EXPECT_TRUE(waiting.has_room(1)) << "the dead process's part is still counted";
    EXPECT_EQ(1000u, waiting.get_bytes());
    EXPECT_EQ(1u, waiting.get_packets());
}

}  // namespace
