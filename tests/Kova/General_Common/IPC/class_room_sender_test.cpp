// The one send that waits for a pipe's room: it fills the pipe only to the waiting senders'
// share, waits only while the pipe refuses as full, gives up on the packet's time, on an abort or
// after its own wait, never tries again a pipe that refuses for another reason (a damaged ring
// would answer the same for ever), and passes a wake it had on to the next waiting sender once
// its push is taken or its own wait runs out, and only then: a sender that leaves otherwise and
// comes back to wait (the UDP hold's loop) would wake itself over and over.
#include "Kova/General_Common/IPC/class_room_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstring>
#include <deque>
#include <string>

#include "Kova/Common/Global/kova_flow_bounds.h"
#include "Kova/Common/Global/kova_global.h"
#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Pimo/Memory/class_dynamic_shared_ref_memory.h"
#include "test_process.h"

namespace {

using Kova::struct_token;
using Kova::General_Common::IPC::class_room_sender;
using Pimo::OS::vimra_err_t;
constexpr vimra_err_t c_ok = Pimo::OS::c_vimra_success, c_busy = Pimo::OS::c_vimra_busy;

// A pipe that answers its sends from a script (its last answer for ever once the script runs
// out) and records how it is driven. Its waits for room end at once, woken, unless in_timeout
// says otherwise: a real one would wait that long at most.
class scripted_pipe : public Pimo::IPC::interface_pipe {
public:
    std::deque<vimra_err_t> m_answers;
    int m_sends = 0, m_waits = 0, m_passes = 0;
    size_t m_min = 99;
    double m_longest_wait_s = 0;

    void proc_shutdown() override {}
    bool test_empty() override { return true; }
    bool test_full() override { return false; }
    vimra_err_t eproc_push(const Pimo::byte_t*, size_t) override { return Pimo::OS::c_vimra_unknown; }
    vimra_err_t eproc_send(const Pimo::byte_t*, size_t in_min) override {
        ++m_sends;
        m_min = in_min;
        const vimra_err_t r = m_answers.front();
        if (m_answers.size() > 1) m_answers.pop_front();
        return r;
    }
    vimra_err_t eproc_receive(Pimo::byte_t*) override { return Pimo::OS::c_vimra_unknown; }
    vimra_err_t eproc_receive_timeout(Pimo::byte_t*, const double&) override { return Pimo::OS::c_vimra_unknown; }
    vimra_err_t eproc_pop(Pimo::byte_t*) override { return Pimo::OS::c_vimra_unknown; }
    vimra_err_t eproc_wait_room(const double& in_timeout) override {
        ++m_waits;
        m_longest_wait_s = std::max(m_longest_wait_s, in_timeout);
        return interface_pipe::eproc_wait_room(in_timeout);  // a short poll: the caller tries again
    }
    void proc_pass_room() override { ++m_passes; }
    size_t get_waiting_limit() const override { return 24; }
};

class room_sender : public testing::Test {
protected:
    void SetUp() override {
        m_name = kova_test::unique_name("room_sender");
        ASSERT_EQ(m_memory.eproc_create(m_name.c_str(), 1u << 20), Pimo::OS::c_vimra_success);
        Kova::Common::Global::gp_memory = &m_memory;
        Pimo::OS::vimra_update_cpu_hz();  // packet times count from here
    }
    void TearDown() override {
        Kova::Common::Global::gp_memory = nullptr;
        m_memory.proc_destroy();
        kova_test::remove_shm_containing(m_name);
    }
    struct_token make(double in_limit) {
        struct_token t;
        Kova::Common::Interface::proc_alloc_header_force(t, __FILE__, __LINE__);
        Kova::struct_packet* p = Kova::Common::Interface::get_header(t);
        std::memset(static_cast<void*>(p), 0, sizeof(*p));
        p->initialize_packet(0, Pimo::OS::vimra_cpu_clock(), in_limit);
        return t;
    }
    std::string m_name;
    Pimo::Memory::class_dynamic_shared_ref_memory m_memory;
};

TEST_F(room_sender, waits_only_for_room_and_passes_on_the_wake_it_had) {
    struct row {
        const char* name;
        std::deque<vimra_err_t> answers;
        double limit;   // the packet's time
        bool abort;
        double wait_s;  // the send's own bound (< 0: none)
        vimra_err_t result;
        int sends;      // -1: more than one, as the time allows
        int passes;
    };
    const row rows[] = {
        {"room at once", {c_ok}, DBL_MAX, false, -1, c_ok, 1, 0},
        {"full twice, then room: taken, and the wake passed on", {c_busy, c_busy, c_ok}, DBL_MAX, false, -1, c_ok, 3, 1},
        {"shut down: not tried again", {Pimo::OS::c_vimra_shutdown}, DBL_MAX, false, -1, Pimo::OS::c_vimra_shutdown, 1,
         0},
        {"a damaged ring: not tried again, however long the packet may wait", {Pimo::OS::c_vimra_unknown}, DBL_MAX,
         false, -1, Pimo::OS::c_vimra_unknown, 1, 0},
        {"full, then damaged: leaves at once, passing nothing on", {c_busy, Pimo::OS::c_vimra_unknown}, DBL_MAX, false,
         -1, Pimo::OS::c_vimra_unknown, 2, 0},
        {"full until its time is spent: passes nothing on", {c_busy}, 0.05, false, -1, Pimo::OS::c_vimra_timeout, -1,
         0},
        {"full and aborted: gives up before waiting", {c_busy}, DBL_MAX, true, -1, Pimo::OS::c_vimra_canceled, 1, 0},
        {"full past its own wait", {c_busy}, DBL_MAX, false, 0.05, c_busy, -1, 1},
        {"no wait of its own: one try", {c_busy}, DBL_MAX, false, 0, c_busy, 1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_pipe pipe;
        pipe.m_answers = r.answers;
        struct_token t = make(r.limit);
        const struct_token sent = t;
        const std::atomic<bool> abort{r.abort};
        vimra_err_t got;
        {
            class_room_sender sender(&pipe);
            got = sender.eproc_send(t, &abort, r.wait_s);
        }
        EXPECT_EQ(r.result, got);
        if (r.sends >= 0) {
            EXPECT_EQ(r.sends, pipe.m_sends);
        } else {
            EXPECT_GT(pipe.m_sends, 1);
        }
        EXPECT_EQ(pipe.m_sends - 1, pipe.m_waits) << "a wait before each try again";
        EXPECT_EQ(r.passes, pipe.m_passes);
        EXPECT_EQ(24u, pipe.m_min) << "within the waiting senders' share";
        EXPECT_LE(pipe.m_longest_wait_s, Kova::Common::Global::c_room_retry_s);
        if (got == c_ok) {
            EXPECT_FALSE(t.has_header()) << "the pipe's now";
            struct_token mine = sent;
            Kova::Common::Interface::safe_free_token(mine, __FILE__, __LINE__);
        } else {
            EXPECT_EQ(sent.header_mm, t.header_mm) << "still the caller's";
            Kova::Common::Interface::safe_free_token(t, __FILE__, __LINE__);
        }
    }
    EXPECT_EQ(0u, m_memory.get_alloc_count());
}

}  // namespace
