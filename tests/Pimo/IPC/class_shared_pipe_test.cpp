/*
 * Tests a named shared-memory ring of fixed-size elements that several threads and processes use
 * at once. Each test creates the ring in this process under a fresh name and often drives a
 * probe_pipe child over text lines ("open", "recv", "sendall", "shutdown", "create"), reading its
 * answers back. Together the tests cover push limits, wrapping, blocking and timed receives that
 * sleep on a futex, shutdown seen across processes, refusals on open, corrupt headers, batches,
 * wakes for readers and for senders waiting on room, and the optional transit record kept beside
 * the ring.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Pimo/IPC/class_pipe_transit.h"
#include "Pimo/IPC/class_shared_pipe.h"
#include "test_process.h"

using namespace Pimo;
using namespace Pimo::OS;
using kova_test::child_process;

namespace {

// Gives each test a unique base name and removes every shared-memory segment whose name contains
// it. The removal runs in TearDown, so segments are cleaned up even when an assertion ends the
// test early.
class shared_pipe_test : public testing::Test {
protected:
    void SetUp() override { name = kova_test::unique_name("pipe"); }
    void TearDown() override { kova_test::remove_shm_containing(name); }

    // Sends the bytes of one 64-bit value. A limit of 0 bounds the push only by capacity; a
    // nonzero limit refuses the push as busy once that many elements are queued.
    static vimra_err_t push(IPC::class_shared_pipe& p, u_int64_t v, size_t limit = 0) {
        return p.eproc_push(reinterpret_cast<const byte_t*>(&v), limit);
    }
    static vimra_err_t recv(IPC::class_shared_pipe& p, u_int64_t& v) {
        return p.eproc_receive(reinterpret_cast<byte_t*>(&v));
    }
    // The EXPECT records a failed start but still returns the child, so the caller's wait_for_line
    // fails on its own.
    child_process probe(const std::vector<std::string>& args) {
        child_process c = kova_test::start_probe("probe_pipe", args);
        EXPECT_GT(c.pid(), 0);
        return c;
    }

    std::string name;
};

// Notes which of its steps each push and take of this process runs.
class class_step_hook : public IPC::interface_pipe_hook {
public:
    // Copies the first bytes of the element into the refs, so the hook's steps are keyed by the
    // pushed value itself; returning true reports refs for every element.
    bool get_refs(const byte_t* in_elem, refs_t& out_refs) override {
        std::memcpy(out_refs, in_elem, sizeof out_refs);
        return true;
    }
    void on_leaving(const refs_t&) override { steps += "leaving "; }
    void on_left(const refs_t&) override { steps += "left "; }
    void on_arriving(const refs_t&) override { steps += "arriving "; }
    void on_arrived(const refs_t&) override { steps += "arrived "; }
    void on_left_unrecorded(const refs_t&) override { steps += "left_unrecorded "; }
    void on_arrived_unrecorded(const refs_t&) override { steps += "arrived_unrecorded "; }
    bool on_dead_transit(u_int32_t, const refs_t&, bool, bool) override { return true; }
    std::string steps;
};

}  // namespace

// Each row gives capacity, limit and how many pushes succeed. In row {4, 2, 2}, two pushes
// succeed, the third is busy, size is 2 and test_full is false because 2 is not 4; one receive
// yields the oldest value, 0, and frees room for another push.
TEST_F(shared_pipe_test, pipe_refuses_at_limit) {
    struct row { u_int32_t capacity; size_t limit; u_int32_t accepted; };
    // A limit above the capacity still never overwrites a full ring.
    const row rows[] = {{16, 0, 16}, {32, 16, 16}, {16, 16, 16}, {16, 32, 16}, {4, 2, 2}};
    int i = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(i);
        // Each row uses its own segment, so a row that fails does not leave a ring that the next
        // row reuses.
        std::string n = name + std::to_string(i++);
        IPC::class_shared_pipe p;
        ASSERT_EQ(p.eproc_create(n.c_str(), r.capacity, 8), c_vimra_success);
        for (u_int32_t k = 0; k < r.accepted; ++k) ASSERT_EQ(push(p, k, r.limit), c_vimra_success) << k;
        // Both the push helper and eproc_send refuse at the same bound, and the refused push
        // leaves the size unchanged.
        EXPECT_EQ(push(p, 99, r.limit), c_vimra_busy);
        EXPECT_EQ(p.eproc_send(reinterpret_cast<const byte_t*>(&i), r.limit), c_vimra_busy);
        EXPECT_EQ(p.get_size(), r.accepted);
        EXPECT_EQ(p.test_full(), r.accepted == r.capacity);
        u_int64_t v;
        ASSERT_EQ(recv(p, v), c_vimra_success);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(push(p, 100, r.limit), c_vimra_success);
        p.proc_destroy();
    }
}

// A capacity of 4 with 2000 elements makes the ring wrap about 500 times, while the child writer
// often finds it full.
TEST_F(shared_pipe_test, wraps_without_loss_or_reordering_across_processes) {
    IPC::class_shared_pipe p;
    ASSERT_EQ(p.eproc_create(name.c_str(), 4, 8), c_vimra_success);
    child_process writer = probe({"open", name});
    ASSERT_TRUE(writer.wait_for_line("open 0"));
    const u_int64_t n = 2000;
    // The child sends 0 through 1999 in order, and the loop checks each value against its index.
    writer.send_line("sendall 0 " + std::to_string(n));
    for (u_int64_t k = 0; k < n; ++k) {
        // All ones is a sentinel, so a receive that fails to write v cannot pass as a real value.
        u_int64_t v = ~0ull;
        ASSERT_EQ(p.eproc_receive_timeout(reinterpret_cast<byte_t*>(&v), 10.0), c_vimra_success);
        ASSERT_EQ(v, k);
        // Yielding every seventh element changes the interleaving, so the writer meets both a full
        // ring and an empty one.
        if (k % 7 == 0) std::this_thread::yield();
    }
    EXPECT_TRUE(writer.wait_for_line("sendall 0"));
    writer.send_line("exit");
    EXPECT_EQ(writer.wait(), 0);
    p.proc_destroy();
}

TEST_F(shared_pipe_test, blocking_and_timed_receive) {
    IPC::class_shared_pipe p;
    ASSERT_EQ(p.eproc_create(name.c_str(), 16, 8), c_vimra_success);
    u_int64_t v = 0;
    double t0 = kova_test::now_s();
    // On an empty ring the timed receive waits out its 0.5 s and reports a timeout; the bounds of
    // 0.45 s and 2 s allow for scheduler slack.
    EXPECT_EQ(p.eproc_receive_timeout(reinterpret_cast<byte_t*>(&v), 0.5), c_vimra_timeout);
    double dt = kova_test::now_s() - t0;
    EXPECT_GE(dt, 0.45);
    EXPECT_LT(dt, 2.0);

    child_process reader = probe({"open", name});
    ASSERT_TRUE(reader.wait_for_line("open 0"));
    reader.send_line("recv");
    // Blocked in its wait, it must be woken by the send.
    EXPECT_TRUE(kova_test::wait_until([&] { return kova_test::is_blocked_in(reader.pid(), SYS_futex); }, 10.0));
    ASSERT_EQ(push(p, 7), c_vimra_success);
    EXPECT_EQ(p.eproc_send(reinterpret_cast<const byte_t*>(&v), 0), c_vimra_success);
    EXPECT_TRUE(reader.wait_for_line("recv 0 7"));
    // The pop takes the element from eproc_send; a second pop on the now empty ring fails at once
    // instead of blocking.
    EXPECT_EQ(p.eproc_pop(reinterpret_cast<byte_t*>(&v)), c_vimra_success);  // the second element
    EXPECT_EQ(p.eproc_pop(reinterpret_cast<byte_t*>(&v)), c_vimra_unknown);
    reader.send_line("exit");
    EXPECT_EQ(reader.wait(), 0);
    p.proc_destroy();
}

// Two children block in receive, then a third process shuts the pipe down. The shutdown flag lives
// in the shared segment, so it wakes both waiters and is visible to this process too.
TEST_F(shared_pipe_test, shutdown_is_seen_by_every_process_and_pop_still_drains) {
    IPC::class_shared_pipe p;
    ASSERT_EQ(p.eproc_create(name.c_str(), 8, 8), c_vimra_success);
    child_process a = probe({"open", name});
    child_process b = probe({"open", name});
    ASSERT_TRUE(a.wait_for_line("open 0"));
    ASSERT_TRUE(b.wait_for_line("open 0"));
    a.send_line("recv");
    b.send_line("recv");
    for (child_process* waiting : {&a, &b})
        EXPECT_TRUE(kova_test::wait_until([&] { return kova_test::is_blocked_in(waiting->pid(), SYS_futex); }, 10.0));
    EXPECT_FALSE(p.test_shutdown());
    child_process c = probe({"open", name});
    ASSERT_TRUE(c.wait_for_line("open 0"));
    c.send_line("shutdown");
    EXPECT_TRUE(a.wait_for_line("recv 5 -"));
    EXPECT_TRUE(b.wait_for_line("recv 5 -"));
    EXPECT_TRUE(p.test_shutdown()) << "shut down by another process";
    // After shutdown, both push and receive report it, even though this process never called
    // proc_shutdown.
    EXPECT_EQ(push(p, 1), c_vimra_shutdown);
    u_int64_t v;
    EXPECT_EQ(recv(p, v), c_vimra_shutdown);
    for (auto* ch : {&a, &b, &c}) ch->send_line("exit");
    for (auto* ch : {&a, &b, &c}) EXPECT_EQ(ch->wait(), 0);
    p.proc_destroy();

    // Elements left before a shutdown are still popped.
    IPC::class_shared_pipe q;
    std::string n2 = name + "q";
    ASSERT_EQ(q.eproc_create(n2.c_str(), 8, 8), c_vimra_success);
    push(q, 11);
    push(q, 12);
    q.proc_shutdown();
    EXPECT_FALSE(q.test_empty());
    EXPECT_EQ(q.eproc_pop(reinterpret_cast<byte_t*>(&v)), c_vimra_success);
    EXPECT_EQ(v, 11u);
    EXPECT_EQ(q.eproc_receive_timeout(reinterpret_cast<byte_t*>(&v), 0.1), c_vimra_shutdown);
    q.proc_destroy();
}

TEST_F(shared_pipe_test, open_refuses_absent_dead_and_mismatched_pipes) {
    IPC::class_shared_pipe p;
    // With no segment under the name, open reports not created, and the unopened object reads as
    // shut down.
    EXPECT_EQ(p.eproc_open(name.c_str()), c_vimra_not_created);
    EXPECT_TRUE(p.test_shutdown()) << "not live: nothing reads it";
    p.proc_destroy();  // never made live: returns at once

    child_process creator = probe({"create", name, "4", "8"});
    ASSERT_TRUE(creator.wait_for_line("create 0"));
    // The creator made 8-byte elements, so asking for 16 is refused, while 8 succeeds and reads
    // the child's capacity of 4.
    EXPECT_EQ(p.eproc_open(name.c_str(), 16), c_vimra_unknown);  // wrong element size
    ASSERT_EQ(p.eproc_open(name.c_str(), 8), c_vimra_success);
    EXPECT_EQ(p.get_capacity(), 4u);
    p.proc_close();
    // Once the creating child is killed, opening the same name is refused as not created.
    creator.kill_now();
    creator.wait();
    EXPECT_EQ(p.eproc_open(name.c_str()), c_vimra_not_created);
}

TEST_F(shared_pipe_test, corrupt_ring_header_is_refused_not_followed) {
    IPC::class_shared_pipe p;
    ASSERT_EQ(p.eproc_create(name.c_str(), 4, 8), c_vimra_success);
    // The ring's segment is named as the pipe name plus "pipe", the same suffix used with str_name
    // below.
    std::string seg = name + "pipe";
    int fd = shm_open(seg.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // Maps the 20-byte header as five 32-bit words. The test uses word 0 as qsize, word 1 as
    // element size, word 3 as head and word 4 as tail; for capacity 4, qsize is 5.
    auto* ring = static_cast<u_int32_t*>(mmap(nullptr, 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(ring, MAP_FAILED);
    close(fd);

    u_int64_t v = 0;
    // A head of 1000 in a ring of 5 slots makes push, receive and pop all refuse with
    // c_vimra_unknown instead of indexing with it.
    ring[3] = 1000;  // head far outside the ring
    EXPECT_EQ(push(p, 1), c_vimra_unknown);
    EXPECT_EQ(recv(p, v), c_vimra_unknown);
    EXPECT_EQ(p.eproc_pop(reinterpret_cast<byte_t*>(&v)), c_vimra_unknown);
    ring[3] = 0;
    // Valid slots are 0 through 4, so a tail equal to qsize (5) is already out of range; restoring
    // it to 0 makes push succeed again.
    ring[4] = 5;  // tail == qsize
    EXPECT_EQ(push(p, 1), c_vimra_unknown);
    ring[4] = 0;
    EXPECT_EQ(push(p, 1), c_vimra_success);

    // An opener checks the geometry against the mapped segment.
    IPC::class_shared_pipe q;
    // An opener compares qsize and element size with the size of the mapped segment; either one
    // too large refuses the open, and the restored values open normally.
    ring[0] = 100000;  // qsize beyond the segment
    EXPECT_EQ(q.eproc_open(name.c_str()), c_vimra_unknown);
    ring[0] = 5;
    ring[1] = 4096;  // element size beyond the segment
    EXPECT_EQ(q.eproc_open(name.c_str()), c_vimra_unknown);
    ring[1] = 8;
    EXPECT_EQ(q.eproc_open(name.c_str()), c_vimra_success);
    q.proc_close();
    munmap(ring, 20);
    p.proc_destroy();
}

// Four producers send 2000 values each, and three consumers receive until the receive fails. Each
// producer t sends t*2000+1 through t*2000+2000, so together they send 1 to 8000 exactly once, and
// the sum must be 8000*8001/2 = 32004000.
TEST_F(shared_pipe_test, many_threads_move_every_element_once) {
    IPC::class_shared_pipe p;
    ASSERT_EQ(p.eproc_create(name.c_str(), 16, 8), c_vimra_success);
    const int producers = 4, per = 2000;
    std::atomic<u_int64_t> sum{0};
    std::atomic<int> got{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < 3; ++c)
        ts.emplace_back([&] {
            u_int64_t v;
            while (p.eproc_receive(reinterpret_cast<byte_t*>(&v)) == c_vimra_success) {
                sum += v;
                ++got;
            }
        });
    for (int t = 0; t < producers; ++t)
        ts.emplace_back([&, t] {
            for (int k = 1; k <= per; ++k) {
                u_int64_t v = static_cast<u_int64_t>(t) * per + k;
                while (p.eproc_send(reinterpret_cast<const byte_t*>(&v), 0) == c_vimra_busy) std::this_thread::yield();
            }
        });
    // Threads 3 and up are the producers; the consumers still block in receive and are ended only
    // by the shutdown below.
    for (size_t i = 3; i < ts.size(); ++i) ts[i].join();
    while (got.load() < producers * per) std::this_thread::yield();
    p.proc_shutdown();
    for (int i = 0; i < 3; ++i) ts[i].join();
    const u_int64_t n = producers * per;
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
    p.proc_destroy();
}

TEST_F(shared_pipe_test, elements_sent_together_go_in_order_as_far_as_they_fit_and_come_out_together) {
    struct row {
        u_int32_t capacity;
        size_t queued, limit, count, sent;
        vimra_err_t result;
    };
    // Row 1: one queued element leaves room for 3 of the 5, so 3 go and the result is busy. Row 2:
    // a limit of 2 stops the send at 2. Row 3: 2 queued plus 4 sent fits in 8, so the send
    // succeeds.
    const row rows[] = {
        {4, 1, 0, 5, 3, c_vimra_busy},    // the ring fills up
        {4, 0, 2, 3, 2, c_vimra_busy},    // the limit is met
        {8, 2, 0, 4, 4, c_vimra_success},  // all fit
    };
    int i = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(i);
        const std::string n = name + std::to_string(i++);
        IPC::class_shared_pipe p;
        ASSERT_EQ(p.eproc_create(n.c_str(), r.capacity, 8), c_vimra_success);
        for (size_t k = 0; k < r.queued; ++k) ASSERT_EQ(push(p, k), c_vimra_success);
        std::vector<u_int64_t> batch;
        for (size_t k = 0; k < r.count; ++k) batch.push_back(100 + k);
        // Starting at 99 proves that send_n writes the count it sent.
        size_t sent = 99;
        EXPECT_EQ(p.eproc_send_n(reinterpret_cast<const byte_t*>(batch.data()), 8, batch.size(), r.limit, &sent),
                  r.result);
        EXPECT_EQ(sent, r.sent);
        std::vector<u_int64_t> out(64, ~0ull);
        size_t got = 0;
        ASSERT_EQ(p.eproc_receive_n(reinterpret_cast<byte_t*>(out.data()), 8, out.size(), &got), c_vimra_success);
        ASSERT_EQ(got, r.queued + r.sent);
        // Earlier single pushes come out first, as 0..queued-1, followed by the batch in order
        // from 100.
        for (size_t k = 0; k < got; ++k) EXPECT_EQ(out[k], k < r.queued ? k : 100 + k - r.queued) << k;
        // At most as many as asked for come out.
        ASSERT_EQ(p.eproc_send_n(reinterpret_cast<const byte_t*>(batch.data()), 8, 2, 0, &sent), c_vimra_success);
        ASSERT_EQ(p.eproc_receive_n(reinterpret_cast<byte_t*>(out.data()), 8, 1, &got), c_vimra_success);
        EXPECT_EQ(got, 1u);
        EXPECT_EQ(p.get_size(), 1u);
        p.proc_shutdown();
        // After shutdown, send_n sends nothing and receive_n takes nothing, though one element is
        // still queued.
        EXPECT_EQ(p.eproc_send_n(reinterpret_cast<const byte_t*>(batch.data()), 8, 2, 0, &sent), c_vimra_shutdown);
        EXPECT_EQ(sent, 0u);
        EXPECT_EQ(p.eproc_receive_n(reinterpret_cast<byte_t*>(out.data()), 8, out.size(), &got), c_vimra_shutdown);
        EXPECT_EQ(got, 0u);
        p.proc_destroy();
    }
}

TEST_F(shared_pipe_test, a_reader_waiting_on_an_empty_pipe_takes_what_was_sent_together_at_once) {
    IPC::class_shared_pipe p;
    ASSERT_EQ(p.eproc_create(name.c_str(), 16, 8), c_vimra_success);
    std::atomic<size_t> got{0};
    std::thread reader([&] {
        u_int64_t out[16];
        size_t n = 0;
        // Whether the reader is already waiting or not when the batch arrives, one receive_n call
        // must take all five elements.
        if (p.eproc_receive_n(reinterpret_cast<byte_t*>(out), 8, 16, &n) == c_vimra_success) got = n;
    });
    const u_int64_t batch[5] = {1, 2, 3, 4, 5};
    size_t sent = 0;
    ASSERT_EQ(p.eproc_send_n(reinterpret_cast<const byte_t*>(batch), 8, 5, 0, &sent), c_vimra_success);
    reader.join();
    EXPECT_EQ(got.load(), 5u);
    p.proc_destroy();
}

TEST_F(shared_pipe_test, a_timed_batch_receive_takes_what_waits_or_returns_2_after_its_time) {
    IPC::class_shared_pipe p;
    ASSERT_EQ(p.eproc_create(name.c_str(), 16, 8), c_vimra_success);
    u_int64_t out[4];
    size_t got = 99;
    const auto start = std::chrono::steady_clock::now();
    // An empty ring makes the timed batch receive wait about 0.2 s, report a timeout and set the
    // count to 0.
    EXPECT_EQ(p.eproc_receive_n_timeout(reinterpret_cast<byte_t*>(out), 8, 4, &got, 0.2), c_vimra_timeout);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.15);
    EXPECT_EQ(got, 0u);
    for (u_int64_t k = 1; k <= 6; ++k) ASSERT_EQ(push(p, k), c_vimra_success);
    // With 6 queued and room for 4, it takes the 4 oldest and leaves 5 and 6 in the ring.
    ASSERT_EQ(p.eproc_receive_n_timeout(reinterpret_cast<byte_t*>(out), 8, 4, &got, 0.2), c_vimra_success);
    ASSERT_EQ(got, 4u);
    EXPECT_EQ((std::vector<u_int64_t>{1, 2, 3, 4}), std::vector<u_int64_t>(out, out + 4));
    // An element size of 4, smaller than the pipe's 8, is refused as too big rather than
    // truncated.
    EXPECT_EQ(p.eproc_receive_n_timeout(reinterpret_cast<byte_t*>(out), 4, 4, &got, 0.2), c_vimra_too_big_size);
    p.proc_shutdown();
    EXPECT_EQ(p.eproc_receive_n_timeout(reinterpret_cast<byte_t*>(out), 8, 4, &got, 0.2), c_vimra_shutdown);
    p.proc_destroy();
}

// Two threads bounce one element between two pipes, each receive finding its pipe empty: a
// wake lost between a reader's look at the ring and its wait would stop the bouncing.
TEST_F(shared_pipe_test, receivers_that_find_their_pipe_empty_miss_no_wake) {
    IPC::class_shared_pipe ping, pong;
    ASSERT_EQ(ping.eproc_create((name + "a").c_str(), 16, 8), c_vimra_success);
    ASSERT_EQ(pong.eproc_create((name + "b").c_str(), 16, 8), c_vimra_success);
    const u_int64_t rounds = 20000;
    std::atomic<bool> lost{false};
    std::thread echo([&] {
        for (u_int64_t k = 0; k < rounds; ++k) {
            u_int64_t v = 0;
            // The 10 s bound turns a lost wake into a failure instead of a hang; each echo adds
            // one, so after 20000 rounds v is 20000.
            if (ping.eproc_receive_timeout(reinterpret_cast<byte_t*>(&v), 10.0) != c_vimra_success) {
                lost = true;
                return;
            }
            ++v;
            pong.eproc_send(reinterpret_cast<const byte_t*>(&v), 0);
        }
    });
    u_int64_t v = 0;
    for (u_int64_t k = 0; k < rounds && !lost; ++k) {
        ASSERT_EQ(ping.eproc_send(reinterpret_cast<const byte_t*>(&v), 0), c_vimra_success);
        ASSERT_EQ(pong.eproc_receive_timeout(reinterpret_cast<byte_t*>(&v), 10.0), c_vimra_success) << k;
    }
    echo.join();
    EXPECT_FALSE(lost.load());
    EXPECT_EQ(v, rounds);
    ping.proc_destroy();
    pong.proc_destroy();
}

// Senders that found the pipe full wait on its room event: one receive that brings the ring
// down to half wakes them, each woken sender passes the wake on, and a shut-down ends every
// wait at once. A pipe made without the event lets its senders poll instead.
TEST_F(shared_pipe_test, senders_refused_as_full_wait_for_room_and_are_woken_in_turn) {
    IPC::class_shared_pipe p, q;
    // The room event is requested before create and before open, so both objects have it.
    p.proc_want_room();
    q.proc_want_room();
    ASSERT_EQ(p.eproc_create(name.c_str(), 8, 8), c_vimra_success);
    ASSERT_EQ(q.eproc_open(name.c_str(), 8), c_vimra_success);
    ASSERT_TRUE(p.has_room_event() && q.has_room_event());
    // A bound far above what the test waits for: a sender woken only by it counts as lost.
    constexpr double c_bound = 30.0;
    // Pushes until the first refusal, which leaves the 8-slot ring full.
    auto fill = [&] {
        while (push(q, 1) == c_vimra_success) {
        }
    };
    std::atomic<int> timed_out{0}, sent{0};
    std::atomic<pid_t> tids[3] = {{0}, {0}, {0}};
    int senders_now = 3;
    // Records its thread id for the futex check, then retries its send while the pipe is busy,
    // waiting on room between tries. After a success that followed a wait, it passes the wake to
    // the next waiting sender, so a single wake reaches every sender in turn.
    auto sender = [&](int in_i, u_int64_t in_value) {
        tids[in_i] = static_cast<pid_t>(syscall(SYS_gettid));
        bool waited = false;
        for (;;) {
            const vimra_err_t r = q.eproc_send(reinterpret_cast<const byte_t*>(&in_value), 0);
            if (r != c_vimra_busy) {
                if (r == c_vimra_success) ++sent;
                if (r == c_vimra_success && waited) q.proc_pass_room();
                return r;
            }
            if (q.eproc_wait_room(c_bound) == c_vimra_timeout) ++timed_out;
            waited = true;
        }
    };
    auto all_waiting = [&] {
        for (int i = 0; i < senders_now; ++i)
            if (!kova_test::is_blocked_in(tids[i].load(), SYS_futex)) return false;
        return true;
    };

    fill();
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i) senders.emplace_back([&, i] { sender(i, 100 + i); });
    ASSERT_TRUE(kova_test::wait_until(all_waiting, 10.0));
    // Down to half: room for all three.
    for (int i = 0; i < 4; ++i) {
        u_int64_t v;
        ASSERT_EQ(recv(p, v), c_vimra_success);
    }
    const double woken = kova_test::now_s();
    for (std::thread& t : senders) t.join();
    EXPECT_LT(kova_test::now_s() - woken, 5.0);
    EXPECT_EQ(sent.load(), 3);
    EXPECT_EQ(timed_out.load(), 0);
    // That leaves 8 - 4 + 3 = 7.
    EXPECT_EQ(p.get_size(), 7u);

    // Full again: a shut-down wakes the waiting sender, whose push then reports it.
    fill();
    // Only the new thread is checked, and its id is cleared so a stale id from the first round
    // cannot satisfy all_waiting.
    senders_now = 1;
    tids[0] = 0;
    vimra_err_t last = c_vimra_success;
    std::thread late([&] { last = sender(0, 200); });
    ASSERT_TRUE(kova_test::wait_until(all_waiting, 10.0));
    const double shut = kova_test::now_s();
    // The shutdown goes through p while the sender waits on q; both map the same segment, so the
    // waiter ends and its retried send reports shutdown.
    p.proc_shutdown();
    late.join();
    EXPECT_LT(kova_test::now_s() - shut, 5.0);
    EXPECT_EQ(last, c_vimra_shutdown);
    EXPECT_EQ(timed_out.load(), 0);
    q.proc_close();
    p.proc_destroy();

    // Made without the event: the opener's wait is a short poll, not the bound.
    IPC::class_shared_pipe plain, user;
    user.proc_want_room();
    const std::string other = name + "plain";
    ASSERT_EQ(plain.eproc_create(other.c_str(), 8, 8), c_vimra_success);
    ASSERT_EQ(user.eproc_open(other.c_str(), 8), c_vimra_success);
    EXPECT_FALSE(user.has_room_event());
    const double polled = kova_test::now_s();
    EXPECT_EQ(user.eproc_wait_room(c_bound), c_vimra_timeout);
    EXPECT_LT(kova_test::now_s() - polled, 1.0);
    user.proc_close();
    plain.proc_destroy();
}

// The transit record of a pipe whose users keep an account of what passes lives in a segment
// of its own beside the ring, made by the creator and taken by every opener. An opener takes
// nothing that is not the record of the very ring it mapped; without one every element still
// passes, told to the hook in one step each.
TEST_F(shared_pipe_test, the_transit_record_lives_beside_the_ring_and_its_absence_costs_no_element) {
    enum class beside { record, nothing, short_segment, garbage, another_rings_record };
    struct row {
        const char* what;
        beside found;
        bool taken;
    } rows[] = {{"the creator's record", beside::record, true},
                {"nothing: the creator makes none", beside::nothing, false},
                {"a segment shorter than a record", beside::short_segment, false},
                {"a segment of garbage", beside::garbage, false},
                {"the record of another ring", beside::another_rings_record, false}};
    int i = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string n = name + std::to_string(i++);
        const std::string ring = n + IPC::class_shared_pipe::str_name;
        class_step_hook creator_hook, opener_hook;
        IPC::class_shared_pipe creator, opener;
        // Only a creator with a hook makes the transit record; every other row's creator leaves
        // none.
        if (r.found == beside::record) creator.set_hook(&creator_hook);
        ASSERT_EQ(creator.eproc_create(n.c_str(), 4, 8), c_vimra_success);
        EXPECT_EQ(creator.has_transit_record(), r.found == beside::record);
        // What another program may have left under the record's name while it lives.
        class_shared_memory planted, other_ring;
        IPC::class_pipe_transit other_record;
        // The record's segment is named as the ring's segment name plus the record suffix, which
        // is the name each planted object takes.
        const std::string record_name = ring + IPC::class_pipe_transit::c_suffix;
        if (r.found == beside::short_segment) {
            ASSERT_EQ(planted.eproc_create(record_name, 4), c_vimra_success);
        }
        if (r.found == beside::garbage) {
            ASSERT_EQ(planted.eproc_create(record_name, 256), c_vimra_success);
            std::memset(planted.get_pointer(), 0xA5, 256);
        }
        if (r.found == beside::another_rings_record) {
            // Makes a real record, but for a different 64-byte segment, under this ring's record
            // name.
            ASSERT_EQ(other_ring.eproc_create(n + "other", 64), c_vimra_success);
            ASSERT_EQ(other_record.eproc_create(ring, other_ring), c_vimra_success);
        }

        opener.set_hook(&opener_hook);
        ASSERT_EQ(opener.eproc_open(n.c_str(), 8), c_vimra_success);
        EXPECT_EQ(opener.has_transit_record(), r.taken);
        for (u_int64_t v : {1ull, 2ull}) ASSERT_EQ(push(opener, v), c_vimra_success);
        u_int64_t got = 0;
        for (u_int64_t v : {1ull, 2ull}) {
            ASSERT_EQ(recv(opener, got), c_vimra_success);
            EXPECT_EQ(got, v);
        }
        // With the record, each push logs leaving then left and each receive logs arriving then
        // arrived; without it, each one logs a single unrecorded step.
        EXPECT_EQ(opener_hook.steps, r.taken ? "leaving left leaving left arriving arrived arriving arrived "
                                             : "left_unrecorded left_unrecorded arrived_unrecorded arrived_unrecorded ");
        // The ring's segment holds the ring alone, whatever lies beside it.
        const int fd = shm_open(ring.c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        close(fd);
        // Capacity 4 gives 5 slots of 8 bytes plus the 20-byte header, so 60; the record never
        // enlarges the ring's segment.
        EXPECT_EQ(st.st_size, 8 * 5 + 20);
        opener.proc_close();
        creator.proc_destroy();
        planted.proc_destroy();
        other_record.proc_destroy();
        other_ring.proc_destroy();
    }
}
