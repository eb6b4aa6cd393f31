/*
 * Tests the Kova IPC channels: the names of their shared objects, the byte layout of each named
 * ring in shared memory, how the debug channel publishes itself and filters kinds, and how the
 * center, per-process and service pipes behave between processes. Most cases start a probe program
 * as a child process. The probe creates or receives from a pipe and reports each result as a text
 * line, which the test waits for. The test opens the same pipe, sends or pushes into it, and then
 * reads the probe's answer. Center tests point the global gp_center_pipe at a local pipe, so
 * send_kova_center goes through it, and the fixture clears that pointer afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Kova/Common/Global/kova_global.h"
#include "Kova/Common/Global/kova_send.h"
#include "Kova/Common/Interface/struct_token.h"
#include "Kova/Common/Open/Kova/kova_const.h"
#include "Kova/Common/Open/Kova/kova_err.h"
#include "Kova/General_Common/IPC/abstract_center_ipc.h"
#include "Kova/General_Common/IPC/class_debug_ipc.h"
#include "Kova/General_Common/IPC/class_process_listen_ipc.h"
#include "Kova/General_Common/IPC/class_process_return_ipc.h"
#include "Kova/General_Common/IPC/class_service_ipc.h"
#include "Kova/General_Common/IPC/kova_named_objects.h"
#include "Kova/General_Common/IPC/struct_service_token.h"
#include "Pimo/IPC/class_shared_pipe.h"
#include "test_process.h"

using namespace Kova;
using namespace Kova::General_Common::IPC;
using kova_test::child_process;
using Pimo::OS::vimra_err_t;

namespace {

// A domain of its own per test process, so that parallel tests never share a center pipe.
domain_t test_domain() {
    // The counter gives each call in one process a different domain, and the pid spreads processes
    // apart; the result always lies in 20000..59999. For example, pid 1000 gives 7000 on the first
    // call, so domain 27000, and 27001 on the next call.
    static std::atomic<int> counter{0};
    return static_cast<domain_t>(20000 + (getpid() * 7 + counter++) % 40000);
}

// Clears segments left by an earlier or crashed run, so a create of the same name does not find
// one already there; the ring itself lives in the segment named in_name + "pipe".
void remove_pipe(const std::string& in_name) {
    kova_test::remove_shm_containing(in_name + "pipe");
    kova_test::remove_shm_containing(in_name + "observer");
}

// A channel user that notes when the creator at the other end has gone.
template <typename Base>
class watching : public Base {
public:
    // Set by on_destroy; tests poll it with wait_until after the process at the other end has
    // ended.
    std::atomic<bool> m_fired{false};
    void* on_destroy() override {
        m_fired = true;
        return nullptr;
    }
};
typedef watching<abstract_center_ipc> watching_center_ipc;
typedef watching<class_process_listen_ipc> watching_listen_ipc;

using kova_test::wait_until;

// Only header_mm and data_mm are set; every other field keeps struct_token's default.
struct_token token_of(std::uint32_t in_header, std::uint32_t in_data) {
    struct_token t;
    t.header_mm = in_header;
    t.data_mm = in_data;
    return t;
}

// Each test gets a fresh domain and its center pipe name; TearDown nulls gp_center_pipe because
// tests point it at a pipe on their own stack.
class center_pipe_fixture : public testing::Test {
protected:
    void SetUp() override {
        m_domain = test_domain();
        m_name = abstract_center_ipc::get_name(m_domain);
        remove_pipe(m_name);
    }
    void TearDown() override {
        Common::Global::gp_center_pipe = nullptr;
        remove_pipe(m_name);
    }
    // The probe answers "created 0" once its center pipe exists, so the test's open can follow at
    // once.
    child_process start_center() {
        child_process c = kova_test::start_probe("probe_kova_channels", {"center", std::to_string(m_domain)});
        EXPECT_TRUE(c.wait_for_line("created 0"));
        return c;
    }

    domain_t m_domain = 0;
    std::string m_name;
};

}  // namespace

TEST(channel_names, names_of_the_host_objects) {
    EXPECT_EQ("kova_center_ipc7000", abstract_center_ipc::get_name(7000));
    EXPECT_EQ("kova_process_listen_ipc_4242", class_process_listen_ipc::get_name(4242));
    EXPECT_EQ("kova_process_return_ipc4242", class_process_return_ipc::get_name(4242));
    EXPECT_EQ("Kova_Center_KILLER_7000", get_center_killer_name(7000));
    // 0x8001 appears as 32769: the object id is written in decimal.
    EXPECT_EQ("kova_object_7000_32769", get_object_lock_name(7000, 0x8001));
    EXPECT_STREQ("kova_service_ipc", class_service_ipc::str_name);
    EXPECT_STREQ("kova_debug_ipc", class_debug_ipc::str_name);
    EXPECT_STREQ("kova_center_ipc", abstract_center_ipc::str_name);
    EXPECT_STREQ("kova_process_listen_ipc", class_process_listen_ipc::c_str_name);
    EXPECT_STREQ("kova_process_return_ipc", class_process_return_ipc::c_str_name);
    EXPECT_EQ(32u, abstract_center_ipc::c_depth);
    EXPECT_EQ(16u, class_service_ipc::c_depth);
    EXPECT_EQ(65536u, class_debug_ipc::c_depth);
}

// Programs built apart from this one read and write the host's pipes in place: the ring's
// five words, then slot i at 20 + i * element size, in a segment of exactly element size *
// (depth + 1) + 20 bytes. Each named pipe is made as its owner makes it; what it pushes is
// read where that layout puts it, and what such a program writes there is received.
TEST(channel_layout, every_named_pipe_keeps_the_shared_ring_layout) {
    const domain_t domain = test_domain();
    const Pimo::OS::process_id_t pid = getpid();
    const std::string service_name = kova_test::unique_name("kova_service_ipc");
    const std::string debug_name = kova_test::unique_name("kova_debug_ipc");
    // The process pipes are made with c_pipe_size; their rows below expect depth 16.
    const Pimo::u_int32_t process_depth = static_cast<Pimo::u_int32_t>(Common::Interface::c_pipe_size);
    class_service_ipc service;
    class_debug_ipc debug;
    abstract_center_ipc center;
    class_process_listen_ipc listen;
    class_process_return_ipc ret;
    // The expected sizes follow elem_size * (depth + 1) + 20. Service: 4 * 17 + 20 = 88. Center: 8
    // * 33 + 20 = 284. Listen and return: 8 * 17 + 20 = 156. Debug: 784 * 65537 + 20 = 51381028.
    struct row {
        const char* what;
        std::string name;
        Pimo::IPC::class_shared_pipe* pipe;
        std::function<vimra_err_t()> create;
        std::function<void()> destroy;
        Pimo::u_int32_t elem_size, depth;
        off_t segment_size;
    } rows[] = {
        {"service", service_name, &service, [&] { return service.eproc_create(class_service_ipc::c_depth, service_name.c_str()); },
         [&] { service.proc_destroy(); }, 4, 16, 88},
        {"debug", debug_name, &debug, [&] { return debug.eproc_create(class_debug_ipc::c_depth, debug_name.c_str()); },
         [&] { debug.proc_destroy(); }, 784, 65536, 51381028},
        {"center", abstract_center_ipc::get_name(domain), &center,
         [&] { return center.eproc_create(domain, abstract_center_ipc::c_depth); }, [&] { center.proc_destroy(); }, 8,
         32, 284},
        {"listen", class_process_listen_ipc::get_name(pid), &listen,
         [&] { return listen.eproc_create(pid, process_depth); }, [&] { listen.proc_destroy(); }, 8, 16, 156},
        {"return", class_process_return_ipc::get_name(pid), &ret, [&] { return ret.eproc_create(pid, process_depth); },
         [&] { ret.proc_destroy(); }, 8, 16, 156},
    };
    // Five 32-bit words: qsize, elem_size, valid, head, tail.
    constexpr size_t c_ring_header = 20;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        remove_pipe(r.name);
        ASSERT_EQ(Pimo::OS::c_vimra_success, r.create());
        const std::string segment = r.name + "pipe";
        struct stat st;
        // Named segments are looked up under /dev/shm, where shm_open places them on Linux.
        ASSERT_EQ(0, stat(("/dev/shm/" + segment).c_str(), &st));
        EXPECT_EQ(r.segment_size, st.st_size);
        // Checks the formula itself as well as the table's literal, so a wrong table entry cannot
        // hide a layout change.
        EXPECT_EQ(static_cast<off_t>(r.elem_size) * (r.depth + 1) + static_cast<off_t>(c_ring_header), st.st_size);

        const int fd = shm_open(segment.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping stays valid after the descriptor is closed.
        close(fd);
        ASSERT_NE(MAP_FAILED, map);
        auto* raw = static_cast<Pimo::byte_t*>(map);
        // memcpy reads a word at any offset without alignment or aliasing concerns.
        auto word = [&](size_t in_offset) {
            Pimo::u_int32_t w;
            std::memcpy(&w, raw + in_offset, sizeof w);
            return w;
        };
        // The segment holds depth + 1 slots, and qsize records that slot count, not the depth.
        EXPECT_EQ(r.depth + 1, word(0)) << "qsize";
        EXPECT_EQ(r.elem_size, word(4)) << "elem_size";
        EXPECT_EQ(1u, word(8)) << "valid";
        EXPECT_EQ(0u, word(12)) << "head";
        EXPECT_EQ(0u, word(16)) << "tail";

        // Byte k of element i is (i * 61 + k * 7 + 1) truncated to a byte, for example element 1,
        // byte 2 is 76, so the four elements differ and a misplaced slot fails the compare.
        std::vector<std::vector<Pimo::byte_t>> elems(4, std::vector<Pimo::byte_t>(r.elem_size));
        for (size_t i = 0; i < elems.size(); ++i)
            for (size_t k = 0; k < r.elem_size; ++k) elems[i][k] = static_cast<Pimo::byte_t>(i * 61 + k * 7 + 1);
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(Pimo::OS::c_vimra_success, r.pipe->eproc_push(elems[i].data(), 0));
            // Slot i sits at 20 + i * elem_size; for the center, slot 2 is at byte 36.
            EXPECT_EQ(0, std::memcmp(raw + c_ring_header + i * r.elem_size, elems[i].data(), r.elem_size)) << i;
        }
        // Three pushes moved tail to 3, while head stays 0 until something is received.
        EXPECT_EQ(3u, word(16)) << "tail";
        // Another program's push: the element in slot tail, then tail moved on.
        std::memcpy(raw + c_ring_header + 3 * r.elem_size, elems[3].data(), r.elem_size);
        // Writing tail 4 after filling slot 3 imitates another program's push.
        const Pimo::u_int32_t tail = 4;
        std::memcpy(raw + 16, &tail, sizeof tail);
        std::vector<Pimo::byte_t> got(r.elem_size);
        for (size_t i = 0; i < elems.size(); ++i) {
            // Receives in order; the fourth element appears only because the receiver reads the
            // shared tail word.
            ASSERT_EQ(Pimo::OS::c_vimra_success, r.pipe->eproc_receive_timeout(got.data(), 1.0)) << i;
            EXPECT_EQ(elems[i], got) << i;
        }
        // Four receives moved head from 0 to 4.
        EXPECT_EQ(4u, word(12)) << "head";
        // The mapping is released before destroy and the segment removed, so the next row starts
        // on a clean name.
        munmap(map, static_cast<size_t>(st.st_size));
        r.destroy();
        remove_pipe(r.name);
    }
}

// The debug channel's constructor and destructor set and clear gp_debug_ipc around its lifetime.
TEST(channel_objects, debug_channel_publishes_itself_while_it_exists) {
    EXPECT_EQ(nullptr, Common::Global::gp_debug_ipc);
    {
        class_debug_ipc debug;
        EXPECT_EQ(&debug, Common::Global::gp_debug_ipc);
        // Never made live: every send is refused without touching a ring.
        const std::string absent = kova_test::unique_name("nodebug");
        EXPECT_EQ(Pimo::OS::c_vimra_not_created, debug.eproc_open(absent.c_str()));
        // 784 bytes is the debug ring's element size.
        char record[784] = {};
        EXPECT_NE(Pimo::OS::c_vimra_success,
                  Common::Global::gp_debug_ipc->eproc_send(reinterpret_cast<const Pimo::byte_t*>(record), 0));
        debug.proc_close();
        kova_test::remove_shm_containing(absent);
    }
    EXPECT_EQ(nullptr, Common::Global::gp_debug_ipc);
}

// The service with LOG=no makes no row of 'A' and 'F' records and says so beside the channel;
// an opener then sends none of them. Every other kind, and everything where nothing is said (a
// service that does not publish the word), goes as before.
TEST(channel_objects, an_opener_sends_no_block_traces_where_the_creator_makes_no_rows_of_them) {
    // published chooses between a class_debug_ipc creator, which writes the logged word, and a
    // plain class_shared_pipe with the same depth and element size but no word.
    struct row {
        const char* what;
        bool published, logged;
        bool block_traces_sent;
    } rows[] = {{"LOG=yes", true, true, true}, {"LOG=no", true, false, false}, {"no word", false, false, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string name = kova_test::unique_name("dbgswitch");
        Pimo::IPC::class_shared_pipe unaware_creator;
        class_debug_ipc creator;
        if (r.published)
            ASSERT_EQ(Pimo::OS::c_vimra_success, creator.eproc_create(64, name.c_str(), r.logged));
        else
            ASSERT_EQ(Pimo::OS::c_vimra_success, unaware_creator.eproc_create(name.c_str(), 64, 784));
        {
            class_debug_ipc opener;
            ASSERT_EQ(Pimo::OS::c_vimra_success, opener.eproc_open(name.c_str()));
            for (char kind : {'A', 'F', 'C', 'K', 'Z'}) {
                // Only the 'A' and 'F' kinds depend on the row; 'C', 'K' and 'Z' are expected to
                // be sent in every row.
                const bool sent = kind == 'A' || kind == 'F' ? r.block_traces_sent : true;
                EXPECT_EQ(sent, Common::Global::is_debug_kind_wanted(kind)) << kind;
                Common::Global::kova_debug_send(kind, struct_token(), "f", 1, "t");
                // A sent record leaves exactly one element queued in the opener's ring; a dropped
                // one leaves none.
                EXPECT_EQ(sent ? 1u : 0u, opener.get_size()) << kind;
                char record[784];
                // Draining after each kind makes the next kind's count start from zero.
                while (opener.eproc_pop(reinterpret_cast<Pimo::byte_t*>(record)) == Pimo::OS::c_vimra_success) {
                }
            }
            opener.proc_close();
            // This holds in every row, the LOG=no row included.
            EXPECT_TRUE(Common::Global::is_debug_kind_wanted('F')) << "a closed channel leaves the word behind";
        }
        // Only one of the two creators was created in each row; both are destroyed without
        // checking which.
        creator.proc_destroy();
        unaware_creator.proc_destroy();
        kova_test::remove_shm_containing(name);
    }
}

TEST_F(center_pipe_fixture, tokens_reach_the_center_and_results_map) {
    child_process center = start_center();
    watching_center_ipc pipe;
    ASSERT_EQ(Pimo::OS::c_vimra_success, pipe.eproc_open(m_domain));
    EXPECT_EQ(m_domain, pipe.domain);
    EXPECT_EQ(32u, pipe.get_capacity());
    EXPECT_EQ(8u, pipe.get_elem_size());
    Common::Global::gp_center_pipe = &pipe;

    struct_token t = token_of(0x1000, 0x2000);
    // The probe's answer "token 0 4096 8192" is its receive result followed by 0x1000 and 0x2000
    // in decimal.
    ASSERT_EQ(c_kova_success, Common::Global::send_kova_center(t));
    center.send_line("recv");
    EXPECT_TRUE(center.wait_for_line("token 0 4096 8192"));

    // Full: busy, and the token stays with the caller.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(c_kova_success, Common::Global::send_kova_center(t)) << i;
    EXPECT_EQ(c_kova_err_center_busy, Common::Global::send_kova_center(t));
    EXPECT_EQ(0x1000u, t.header_mm);

    // The center dies with its pipe full: once the watch has fired the center counts as shut down.
    center.send_line("die");
    EXPECT_EQ(0, center.wait());
    // The watch fires only after the center's process has exited, and the sends that follow report
    // shutdown instead of busy.
    ASSERT_TRUE(wait_until(pipe.m_fired, 10.0));
    EXPECT_EQ(c_kova_err_center_shutdown, Common::Global::send_kova_center(t));
    pipe.proc_close();
}

TEST_F(center_pipe_fixture, shut_down_center_pipe) {
    child_process center = start_center();
    watching_center_ipc pipe;
    ASSERT_EQ(Pimo::OS::c_vimra_success, pipe.eproc_open(m_domain));
    Common::Global::gp_center_pipe = &pipe;
    center.send_line("shutdown");
    ASSERT_TRUE(center.wait_for_line("shutdown"));
    struct_token t = token_of(1, 0);
    // The center is still alive here, but once it announces shutdown, sends report shutdown rather
    // than being queued.
    EXPECT_EQ(c_kova_err_center_shutdown, Common::Global::send_kova_center(t));
    center.send_line("exit");
    EXPECT_EQ(0, center.wait());
    pipe.proc_close();
}

TEST_F(center_pipe_fixture, center_pipe_that_never_opened) {
    // Nobody created this domain's pipe: the open fails and sends are refused.
    watching_center_ipc pipe;
    EXPECT_EQ(Pimo::OS::c_vimra_not_created, pipe.eproc_open(m_domain));
    Common::Global::gp_center_pipe = &pipe;
    struct_token t = token_of(1, 2);
    EXPECT_EQ(c_kova_err_center_shutdown, Common::Global::send_kova_center(t));
    EXPECT_EQ(1u, t.header_mm);
    pipe.proc_close();

    // A second center of the same domain is refused while the first lives.
    child_process center = start_center();
    abstract_center_ipc second;
    // Creating the same domain's pipe again, while the probe holds it, reports already_exists.
    EXPECT_EQ(Pimo::OS::c_vimra_already_exists, second.eproc_create(m_domain, abstract_center_ipc::c_depth));
    center.send_line("exit");
    EXPECT_EQ(0, center.wait());
}

TEST(process_pipes, center_writes_an_application_and_watches_it) {
    child_process app = kova_test::start_probe("probe_kova_channels", {"app"});
    // The two results are for the listen pipe and the return pipe, both named after the probe's
    // pid.
    ASSERT_TRUE(app.wait_for_line("created 0 0"));
    const Pimo::OS::process_id_t pid = app.pid();
    const std::string listen_name = class_process_listen_ipc::get_name(pid);
    const std::string return_name = class_process_return_ipc::get_name(pid);

    watching_listen_ipc listen;
    class_process_return_ipc ret;
    ASSERT_EQ(Pimo::OS::c_vimra_success, listen.eproc_open(pid));
    ASSERT_EQ(Pimo::OS::c_vimra_success, ret.eproc_open(pid));
    // open records the pid it was given.
    EXPECT_EQ(pid, listen.m_process_id);
    EXPECT_EQ(16u, listen.get_capacity());
    EXPECT_EQ(16u, ret.get_capacity());

    struct_token a = token_of(11, 12), b = token_of(21, 0);
    // One token goes to each pipe, and each "recv" reads only its own pipe; the 0 in b checks that
    // a zero data word arrives unchanged.
    ASSERT_EQ(Pimo::OS::c_vimra_success, listen.eproc_send(reinterpret_cast<const Pimo::byte_t*>(&a), 0));
    ASSERT_EQ(Pimo::OS::c_vimra_success, ret.eproc_send(reinterpret_cast<const Pimo::byte_t*>(&b), 0));
    app.send_line("recv listen");
    EXPECT_TRUE(app.wait_for_line("token 0 11 12"));
    app.send_line("recv return");
    EXPECT_TRUE(app.wait_for_line("token 0 21 0"));

    // A push limited to 16 is refused at 16 queued tokens.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(Pimo::OS::c_vimra_success, listen.eproc_push(reinterpret_cast<const Pimo::byte_t*>(&a), 16));
    EXPECT_EQ(Pimo::OS::c_vimra_busy, listen.eproc_push(reinterpret_cast<const Pimo::byte_t*>(&a), 16));

    app.kill_now();
    app.wait();
    EXPECT_TRUE(wait_until(listen.m_fired, 10.0));
    listen.proc_close();
    ret.proc_close();
    // The killed probe could not remove its segments, so the test removes them here.
    remove_pipe(listen_name);
    remove_pipe(return_name);
}

TEST(service_pipe, service_tokens_reach_the_service) {
    const std::string name = kova_test::unique_name("kova_service_ipc");
    child_process service = kova_test::start_probe("probe_kova_channels", {"service", name});
    ASSERT_TRUE(service.wait_for_line("created 0"));
    class_service_ipc pipe;
    ASSERT_EQ(Pimo::OS::c_vimra_success, pipe.eproc_open(name.c_str()));
    // A service token fills one 4-byte element.
    EXPECT_EQ(4u, pipe.get_elem_size());
    EXPECT_EQ(16u, pipe.get_capacity());
    struct_service_token s{};
    s.domain = 7000;
    s.msg = struct_service_token::c_msg_center_up;
    ASSERT_EQ(Pimo::OS::c_vimra_success, pipe.eproc_send(reinterpret_cast<const Pimo::byte_t*>(&s), 0));
    service.send_line("recv");
    // The probe prints its result, the domain and the message; c_msg_center_up shows as 1.
    EXPECT_TRUE(service.wait_for_line("service 0 7000 1"));
    service.send_line("exit");
    EXPECT_EQ(0, service.wait());
    pipe.proc_close();
    remove_pipe(name);
}
