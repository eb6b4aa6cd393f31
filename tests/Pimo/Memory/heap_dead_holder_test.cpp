// A process killed inside a heap operation (a split, a merge, a count half written) must not end
// the others: the next holder of the heap's lock makes the heap whole again, every check passes,
// and the dead process's blocks come back by the sweep of its ledger.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Pimo/Memory/class_dynamic_shared_memory_pool.h"
#include "Pimo/Memory/class_handle_ledger.h"
#include "heap_probe.h"
#include "test_process.h"

using namespace Pimo;
using namespace Pimo::Memory;
using kova_test::heap_probe;

namespace {

// Small, and small blocks: few live blocks make the walks short, so that many kills land inside
// the changes an operation makes.
const u_int32_t c_size = 4 << 10;

// A process spinning on one processor, beside which a victim pinned there is preempted at any
// instruction: a kill then finds it wherever the scheduler left it, inside the heap's lock too (a
// victim running alone on a processor of its own is ended, here, at its next entry to the kernel).
class cpu_rival {
public:
    cpu_rival() {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        if (sched_getaffinity(0, sizeof mine, &mine) != 0) return;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &mine)) m_cpu = c;
        m_pid = fork();
        if (m_pid == 0) {
            pin(0);
            for (volatile unsigned long spin = 0;; ++spin) {
            }
        }
        if (m_pid > 0) pin(m_pid);
    }
    ~cpu_rival() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    cpu_rival(const cpu_rival&) = delete;
    cpu_rival& operator=(const cpu_rival&) = delete;
    bool is_running() const { return m_pid > 0; }
    bool pin(pid_t in_pid) const {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(m_cpu, &one);
        return sched_setaffinity(in_pid, sizeof one, &one) == 0;
    }

private:
    int m_cpu = 0;
    pid_t m_pid = -1;
};

class heap_dead_holder : public ::testing::Test {
protected:
    void SetUp() override {
        m_name = kova_test::unique_name("deadholder");
        ASSERT_EQ(pool.eproc_create(m_name.c_str(), c_size), OS::c_vimra_success);
    }
    void TearDown() override {
        pool.proc_destroy();
        kova_test::remove_shm_containing(m_name);
        for (int pid : m_pids)
            kova_test::remove_shm_containing(class_handle_ledger::c_name_prefix + std::to_string(pid));
    }
    void start(heap_probe& in_probe) {
        ASSERT_TRUE(in_probe.started());
        m_pids.push_back(in_probe.pid());
        ASSERT_EQ(in_probe.ask("open " + m_name), "open 0\n");
        ASSERT_EQ(in_probe.ask("ledger"), "ledger 0\n");
    }
    // The heap's counters as the survivor reads them: remain, blocks, references.
    static std::string counters(heap_probe& in_probe) { return in_probe.ask("counters"); }

    std::string m_name;
    class_dynamic_shared_memory_pool pool;
    std::vector<int> m_pids;
};

TEST_F(heap_dead_holder, processes_killed_in_the_middle_of_their_heap_operations_end_nobody_else) {
    cpu_rival rival;
    ASSERT_TRUE(rival.is_running());
    heap_probe survivor;
    ASSERT_NO_FATAL_FAILURE(start(survivor));
    const unsigned kept = survivor.alloc(100);
    ASSERT_NE(kept, 0u);
    const long long idle_blocks = heap_probe::value(counters(survivor), "counters", 1);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        heap_probe victim;
        ASSERT_NO_FATAL_FAILURE(start(victim));
        ASSERT_TRUE(rival.pin(victim.pid()));
        victim.send("churn 100000000 " + std::to_string(round) + " 24");
        // Each reading of the counters takes the heap's lock between two of the victim's
        // operations: it is killed at another point of its churn every round.
        ASSERT_TRUE(kova_test::wait_until(
            [&] { return heap_probe::value(counters(survivor), "counters", 1) > idle_blocks + 3; }, 20.0));
        for (int i = 0; i < round % 5; ++i) counters(survivor);
        ASSERT_EQ(kill(victim.pid(), SIGKILL), 0);
        ASSERT_EQ(victim.status(10.0), 128 + SIGKILL);
        // Whatever the victim was doing, the next holder finds a whole heap: the sweep's
        // releases, an allocation and a release walk every block and count both trees.
        ASSERT_EQ(survivor.ask("sweep"), "");
        const unsigned probe_block = survivor.alloc(1000);
        ASSERT_NE(probe_block, 0u) << survivor.ask("status");
        ASSERT_EQ(survivor.ask("free " + std::to_string(probe_block)), "");
    }
    // The victims' blocks came back (but those taken in the instant between a count and its
    // record in the ledger, which a sweep cannot know of), and the free space is whole again:
    // its pieces are merged wherever no live block parts them, and with none lost one block
    // takes most of it.
    const std::string after = counters(survivor);
    const long long blocks = heap_probe::value(after, "counters", 1);
    EXPECT_LE(blocks, idle_blocks + 2) << after;
    const std::string status = survivor.ask("status");
    const size_t at = status.find("L=");
    ASSERT_NE(at, std::string::npos) << status;
    EXPECT_LE(std::stoll(status.substr(at + 2)), blocks + 1) << status;
    if (blocks == idle_blocks) {
        EXPECT_NE(survivor.alloc(c_size / 2), 0u) << after;
    }
    EXPECT_EQ(survivor.ask("check " + std::to_string(kept)), "check 1\n");
}

}  // namespace
