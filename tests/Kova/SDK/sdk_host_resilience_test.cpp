// Whole hosts under faults: centers that end or die, application processes that die or
// stop, hostile input. Real service, center and application processes in private hosts.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sdk_end_to_end.h"

using kova_test::child_process;
using namespace kova_test;
using call_app = kova_test::probe_app;

namespace {

const std::string c_host_ip = "10.231.61.1";  // the host under test, as its peer host sees it
const std::string c_peer_ip = "10.231.61.2";

// The named objects with in_part in their names that in_pid still maps or holds open although
// they have been removed from the host; "" when none.
std::string removed_objects_held(pid_t in_pid, const std::string& in_part) {
    std::string found;
    const std::string proc = "/proc/" + std::to_string(in_pid);
    std::istringstream maps(kova_test::read_text_file(proc + "/maps"));
    for (std::string line; std::getline(maps, line);)
        if (line.find(in_part) != std::string::npos && line.find("(deleted)") != std::string::npos)
            found += line + "\n";
    if (DIR* d = opendir((proc + "/fd").c_str())) {
        while (const dirent* e = readdir(d)) {
            char target[512] = {};
            const std::string link = proc + "/fd/" + e->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
            if (t.find(in_part) != std::string::npos && t.find("(deleted)") != std::string::npos) found += t + "\n";
        }
        closedir(d);
    }
    return found;
}

// The datagrams in_host has taken in on its sockets.
long udp_datagrams_in(kova_test::private_host& in_host) {
    std::string snmp;
    in_host.run({"/bin/sh", "-c", "grep '^Udp:' /proc/net/snmp | tail -1"}, &snmp);
    const std::vector<std::string> w = words(snmp);
    return w.size() > 1 ? std::stol(w[1]) : -1;
}

// in_host has taken in at least in_count datagrams in all, and the socket of in_port (a
// domain's center) has read every one that came to it.
bool datagrams_read(kova_test::private_host& in_host, const std::string& in_port, long in_count) {
    return kova_test::wait_until(
        [&] {
            std::string ss;
            in_host.run({"/bin/sh", "-c", "ss -Huan sport = :" + in_port}, &ss);
            const std::vector<std::string> w = words(ss);
            return udp_datagrams_in(in_host) >= in_count && w.size() > 1 && w[1] == "0";
        },
        10.0);
}

// One private host with the service; the tests start their applications in it.
class one_host : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_HOSTS();
        ASSERT_TRUE(host.start());
    }
    // An initialised application; null (and a failure) when it does not come up.
    std::unique_ptr<call_app> start_app() {
        std::unique_ptr<call_app> a = host.app();
        EXPECT_TRUE(a) << "an application";
        return a;
    }
    // Runs a python3 script inside the host that sends datagrams and prints "sent".
    void send_datagrams(const char* in_script, const std::vector<std::string>& in_args) {
        std::vector<std::string> argv{"/usr/bin/python3", "-c", in_script};
        argv.insert(argv.end(), in_args.begin(), in_args.end());
        child_process sender = host.host().spawn(argv);
        ASSERT_TRUE(sender.wait_for_line("sent")) << sender.output();
    }
    // A python3 script on another host joined to this one (c_host_ip), which a peer of the
    // network must come from: the center lets nobody on its own host in as another center.
    child_process on_peer_host(const char* in_script, const std::vector<std::string>& in_args) {
        if (!m_peer_joined) {
            m_peer_joined = m_peer.start() && kova_test::join_hosts(host.host(), m_peer, c_host_ip, c_peer_ip);
            EXPECT_TRUE(m_peer_joined) << "a second host";
        }
        std::vector<std::string> argv{"/usr/bin/python3", "-c", in_script};
        argv.insert(argv.end(), in_args.begin(), in_args.end());
        return m_peer.spawn(argv);
    }

    kova_host host;

private:
    kova_test::private_host m_peer;
    bool m_peer_joined = false;
};

// A center that is still ending holds its domain (its stop event, its pipe already shut
// down): an application's first object in the domain waits for it to end and then gets
// the next center, instead of failing after the five-second wait or opening the pipe of
// the center that ends.
TEST_F(one_host, an_object_created_while_the_previous_center_ends_gets_the_next_center) {
    child_process ending = host.memory();
    ASSERT_EQ("claimed 0", kova_test::ask(ending, "claim 7611"));
    std::unique_ptr<call_app> app = start_app();
    ASSERT_TRUE(app);
    const std::vector<std::string> pid = words(app->wait("pid "));
    ASSERT_EQ(2u, pid.size());
    app->send("stub s 7611 5 258 64 259");
    EXPECT_EQ("", app->wait("stub s ", 0.5)) << "no center while the previous one holds the domain";
    const double ended = kova_test::now_s();
    ASSERT_EQ("unclaimed", kova_test::ask(ending, "unclaim"));
    EXPECT_EQ("stub s 0x0 5", app->wait("stub s ", 10.0));
    EXPECT_LT(kova_test::now_s() - ended, 10.0) << "not the five-second wait for a center";
    // Nothing of the center that ended is open in the application, so nothing watches it: its
    // objects are gone from the host, and a handle of one would show as removed.
    EXPECT_EQ("", removed_objects_held(std::stoi(pid[1]), "kova_center_ipc7611"));
    EXPECT_EQ("state x unknown", app->command("state x"));
    EXPECT_GT(host.center("7611"), 0);
}

// A peer that speaks to a center as another center would, to the center of <host>:
//   idle <port> <host>      makes the init exchange, says "connected", then stays silent; says
//                           "closed" once the center ends the connection
//   bind <port>             tries to open a second listener on the port (on the host it runs
//                           on) -> "bound" or "refused"
//   gate <port> <host> <p>  an init record that names domain p, then a call to stub 5 ->
//                           "accepted" when the center answers with its own record, "refused"
//                           when it closes
const char* const c_tcp_peer = R"PY(
import socket, struct, sys
how, port = sys.argv[1], int(sys.argv[2])
if how == 'gate':
    named = int(sys.argv[4])
    s = socket.create_connection((sys.argv[3], port))
    s.sendall(b'\0' * 1020 + struct.pack('<HH', s.getsockname()[1], named))
    s.sendall(struct.pack('<BBHHHHHHHII', 2, 48, named, 0xFFFF, 0, 258, 0x8001, 5, 1, 0, 0))
    got = b''
    try:
        while len(got) < 1024:
            c = s.recv(1024 - len(got))
            if not c: break
            got += c
    except OSError:
        pass
    print('accepted' if len(got) == 1024 else 'refused', flush=True)
elif how == 'bind':
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        l.bind(('0.0.0.0', port)); l.listen(); print('bound', flush=True)
    except OSError:
        print('refused', flush=True)
else:
    s = socket.create_connection((sys.argv[3], port))
    s.sendall(b'\0' * 1020 + struct.pack('<HH', s.getsockname()[1], port))
    got = b''
    while len(got) < 1024: got += s.recv(1024 - len(got))
    print('connected', flush=True)
    try:
        while s.recv(65536): pass
    except OSError:
        pass
    print('closed', flush=True)
    import time; time.sleep(60)
)PY";

// A center starts again at once where the last one left connections behind on the
// domain port (TIME_WAIT, FIN_WAIT): after a center killed with an idle connection, and
// after one that closed a silent peer and then stopped. A second listener beside a running
// center is still refused.
TEST_F(one_host, a_center_starts_again_at_once_after_one_that_left_connections_behind) {
    host.set_connection_timeout_ms(1500);
    for (const char* domain : {"7620", "7621"}) {
        const bool killed = std::string(domain) == "7620";
        std::unique_ptr<call_app> first = start_app();
        ASSERT_TRUE(first);
        ASSERT_EQ("stub s 0x0 5", first->command("stub s " + std::string(domain) + " 5 258 64 259"));
        child_process second = host.host().spawn({"/usr/bin/python3", "-c", c_tcp_peer, "bind", domain});
        EXPECT_TRUE(second.wait_for_line("refused")) << second.output();
        child_process peer = on_peer_host(c_tcp_peer, {"idle", domain, c_host_ip});
        ASSERT_TRUE(peer.wait_for_line("connected")) << peer.output();
        if (killed) {
            ASSERT_EQ(0, kill(host.center(domain), SIGKILL));
            EXPECT_EQ(255, first->child().wait(10.0)) << "its application ends with it";
        } else {
            // Silent for longer than the connection limit, the peer is shut out by the center;
            // then the center's last application ends and the center stops.
            EXPECT_TRUE(peer.wait_for_line("closed", 20.0)) << peer.output();
            first->send("exit");
            EXPECT_EQ(0, first->child().wait(10.0));
            EXPECT_TRUE(kova_test::wait_until([&] { return host.center(domain) < 0; }, 10.0));
        }
        std::unique_ptr<call_app> next = start_app();
        ASSERT_TRUE(next);
        const double asked = kova_test::now_s();
        EXPECT_EQ("stub s 0x0 5", next->command("stub s " + std::string(domain) + " 5 258 64 259")) << domain;
        EXPECT_LT(kova_test::now_s() - asked, 4.0) << domain << ": at once, not after the five-second wait";
    }
}

// A peer chooses no domain: an accepted connection whose init record names another port
// than the one it came in on is refused, and the host starts no center for that port.
TEST_F(one_host, a_peer_that_names_another_domain_is_refused_and_no_center_starts_for_it) {
    std::unique_ptr<call_app> app = start_app();
    ASSERT_TRUE(app);
    ASSERT_EQ("stub s 0x0 5", app->command("stub s 7622 5 258 64 259"));
    for (const char* named : {"7300", "0", "7200", "9999"}) {
        child_process peer = on_peer_host(c_tcp_peer, {"gate", "7622", c_host_ip, named});
        EXPECT_TRUE(peer.wait_for_line("refused")) << named << ": " << peer.output();
    }
    child_process honest = on_peer_host(c_tcp_peer, {"gate", "7622", c_host_ip, "7622"});
    EXPECT_TRUE(honest.wait_for_line("accepted")) << honest.output();
    // Whatever those connections made the host do has been done, the service's starts too.
    child_process memory = host.memory();
    EXPECT_TRUE(drain_host(memory, {app.get()}));
    ASSERT_TRUE(host.wait_for_service(memory));
    for (const char* named : {"7300", "0", "7200", "9999"}) EXPECT_LT(host.center(named), 0) << named;
    EXPECT_GT(host.center("7622"), 0);
}

// With no file descriptor left, an object id cannot be taken: the create says so at once
// (0x1) instead of trying every id of the range and calling them all used.
TEST_F(one_host, a_process_without_descriptors_fails_its_create_at_once_and_not_as_all_ids_used) {
    std::unique_ptr<call_app> app = start_app();
    ASSERT_TRUE(app);
    ASSERT_EQ("stub s 0x0 5", app->command("stub s 7612 5 258 64 259"));  // the center pipe is open
    ASSERT_EQ(0u, app->command("fds exhaust").rfind("fds exhaust ", 0));
    const double t0 = kova_test::now_s();
    EXPECT_EQ(0u, app->command("stub a 7612 0 258 64 259").rfind("stub a 0x1 ", 0)) << "an automatic id";
    EXPECT_EQ(0u, app->command("stub e 7612 9 258 64 259").rfind("stub e 0x1 ", 0)) << "an explicit id";
    EXPECT_LT(kova_test::now_s() - t0, 3.0);
    EXPECT_EQ("fds free done", app->command("fds free"));
    EXPECT_EQ("stub a 0x0 31744", app->command("stub a 7612 0 258 64 259"));
}

// Controls that only the host's own programs make (a process destroy, the TCP connection
// reports) are dropped when a datagram brings them, from another host or from the host itself:
// a datagram does not unregister a live application or end its links.
TEST_F(one_host, host_only_controls_by_udp_are_dropped) {
    std::unique_ptr<call_app> stub = start_app();
    ASSERT_TRUE(stub);
    const std::vector<std::string> pid = words(stub->wait("pid "));
    ASSERT_EQ(2u, pid.size());
    ASSERT_EQ("stub s 0x0 5", stub->command("stub s 7613 5 258 64 259"));
    std::unique_ptr<call_app> client = start_app();
    ASSERT_TRUE(client);
    ASSERT_EQ(0u, client->command("proxy p 7613 127.0.0.1 5 258 259").rfind("proxy p 0x0 ", 0));
    ASSERT_FALSE(client->wait("on_object_create p").empty());
    const size_t from = client->mark();

    // type 1, code (process destroy 5, the reports 0x8005 to 0x8008), the stub's pid as payload.
    const char* const script = R"PY(
import socket, struct, sys
host, pid = sys.argv[1], int(sys.argv[2])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for code in (5, 0x8005, 0x8006, 0x8007, 0x8008):
    hdr = struct.pack('<BBHHHHHHHII', 2, 1, 7613, 0xFFFF, 0, code, 0, 0xFFFF, 0, 0, 4)
    u.sendto(hdr + struct.pack('<i', pid), (host, 7613))
print('sent', flush=True)
)PY";
    const long in_before = udp_datagrams_in(host.host());
    ASSERT_NO_FATAL_FAILURE(send_datagrams(script, {"127.0.0.1", pid[1]}));
    child_process remote = on_peer_host(script, {c_host_ip, pid[1]});
    ASSERT_TRUE(remote.wait_for_line("sent")) << remote.output();
    // The center has read all ten; what it made of them has reached the client, and been taken.
    ASSERT_TRUE(datagrams_read(host.host(), "7613", in_before + 10));
    child_process memory = host.memory();
    EXPECT_TRUE(drain_host(memory, {stub.get(), client.get()}));
    EXPECT_EQ("call c1 0x0 5 olleh", without_time(client->request("call p c1 5 hello 64")));
    const std::string heard = client->child().output().substr(from);
    EXPECT_EQ(std::string::npos, heard.find("on_object_destroy")) << heard;
    EXPECT_EQ(std::string::npos, heard.find("on_disconnected_tcp")) << heard;
    EXPECT_GT(host.center("7613"), 0);
}

// A packet for an object that does not exist here is answered in its own domain only
// when the process already uses that domain: the domain is the sender's word (the port its
// connection comes from, which a peer chooses), and an answer must never make the host
// start a center for it.
TEST_F(one_host, an_answer_never_starts_a_center_for_the_domain_a_packet_names) {
    std::unique_ptr<call_app> client = start_app();
    ASSERT_TRUE(client);
    const std::vector<std::string> proxy = words(client->command("proxy p 7614 127.0.0.1 5 258 259"));
    ASSERT_EQ(4u, proxy.size());
    ASSERT_EQ("0x0", proxy[2]);
    // A call from "proxy 0x8001 of domain 9999" (a connection from port 9999) to the client's
    // proxy: the client has no such object in domain 9999.
    const char* const script = R"PY(
import socket, struct, sys, time
host, port, did = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('0.0.0.0', 9999))
s.connect((host, port))
s.sendall(b'\0' * 1020 + struct.pack('<HH', 9999, port))
got = b''
while len(got) < 1024: got += s.recv(1024 - len(got))
s.sendall(struct.pack('<BBHHHHHHHII', 2, 48, 9999, 0xFFFF, 0, 258, 0x8001, did, 1, 0, 0))
print('sent', flush=True)
time.sleep(5)
)PY";
    child_process sender = on_peer_host(script, {c_host_ip, "7614", proxy[3]});
    ASSERT_TRUE(sender.wait_for_line("sent")) << sender.output();
    // Once the client has taken the call, and the service has done what it was asked before,
    // no center for 9999 runs.
    child_process memory = host.memory();
    EXPECT_TRUE(drain_host(memory, {client.get()}));
    ASSERT_TRUE(host.wait_for_service(memory));
    EXPECT_LT(host.center("9999"), 0) << "a center for 9999";
    EXPECT_GT(host.center("7614"), 0);
}

// Connections of the host on its local TCP port in_port that are still open on this side
// (neither the listener nor one already closed here), from the host's /proc/net/tcp.
int tcp_peers_of(kova_test::private_host& in_host, unsigned in_port) {
    std::istringstream table(kova_test::read_text_file("/proc/" + std::to_string(in_host.keeper()) + "/net/tcp"));
    int n = 0;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != in_port) continue;
        // 0A listening, 06 TIME_WAIT, 07 closed
        if (state != "0A" && state != "06" && state != "07") ++n;
    }
    return n;
}

// A process's resident memory in kB, from /proc.
long resident_kb(pid_t in_pid) {
    const std::string status = kova_test::read_text_file("/proc/" + std::to_string(in_pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// "pingpong <name> <median µs> <longest µs> <failed> <busy> <first failure's code>": the five as
// numbers; empty on a wrong answer.
std::vector<long> pingpong(call_app& in_app, const std::string& in_proxy, int in_count) {
    const std::vector<std::string> w =
        words(in_app.command("pingpong " + in_proxy + " " + std::to_string(in_count) + " 2", 60.0));
    if (w.size() != 7) return {};
    return {std::stol(w[2]), std::stol(w[3]), std::stol(w[4]), std::stol(w[5]), std::stol(w[6], nullptr, 16)};
}


// Processes killed with -9 while they serve and make calls: every block a dead process held
// (in its serial queues, its returner's records, its hands) goes back once its death is
// seen, and the calls of the processes that live on are not disturbed meanwhile.
class killed_processes : public one_host {
protected:
    void SetUp() override {
        one_host::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        memory = host.memory();
        survivor = start_app();
        watcher = start_app();
        ASSERT_TRUE(survivor && watcher);
        ASSERT_EQ("stub t 0x0 6", survivor->command("stub t 7617 6 258 64 259"));
        ASSERT_NO_FATAL_FAILURE(bind(*watcher, "q", "6"));
        baseline = settled_blocks(memory, {survivor.get(), watcher.get()});
    }
    std::string blocks() { return kova_test::blocks(memory); }
    // The calls under way hold blocks: the victim dies in the middle of its work.
    void wait_for_blocks_in_use() {
        const unsigned long idle = answer_number(baseline);
        EXPECT_TRUE(kova_test::wait_until([&] { return answer_number(blocks()) > idle + 4; }, 10.0)) << blocks();
    }
    // The blocks are back where they were; otherwise a failure that names the blocks held.
    void expect_blocks_back() {
        EXPECT_TRUE(kova_test::wait_until([&] { return blocks() == baseline; }, 10.0))
            << blocks() << " now, " << baseline << " before; " << kova_test::ask(memory, "sites");
    }
    void bind(call_app& in_app, const std::string& in_proxy, const std::string& in_stub) {
        ASSERT_EQ(0u, in_app.command("proxy " + in_proxy + " 7617 127.0.0.1 " + in_stub + " 258 259")
                          .rfind("proxy " + in_proxy + " 0x0 ", 0));
        ASSERT_FALSE(in_app.wait("on_object_create " + in_proxy).empty());
    }
    // A stub serving 20 KB calls of two clients with four threads each; in_victim (0 the
    // stub, 1 a client with replies its returner has taken for calls nobody collects) is
    // killed while they run, the others end in order afterwards. The survivor answers
    // throughout.
    void kill_one_round(int in_victim, int in_round) {
        std::unique_ptr<call_app> stub = start_app(), a = start_app(), b = start_app();
        ASSERT_TRUE(stub && a && b);
        ASSERT_EQ("stub s 0x0 5", stub->command("stub s 7617 5 258 65000 259"));
        ASSERT_EQ("mode s ok", stub->command("mode s jitter 2"));  // quiet, with pauses that fill its queue
        ASSERT_NO_FATAL_FAILURE(bind(*a, "p", "5"));
        ASSERT_NO_FATAL_FAILURE(bind(*b, "p", "5"));
        const std::string seed = std::to_string(in_round);
        a->send("storm p 4 60 " + seed);
        b->send("storm p 4 60 1" + seed);
        call_app& victim = in_victim == 0 ? *stub : *a;
        const std::vector<std::string> pid = words(victim.wait("pid "));
        ASSERT_EQ(2u, pid.size());
        if (in_victim == 1) {
            ASSERT_EQ("stream p 20", a->command("stream p 20 20000"));
        }
        wait_for_blocks_in_use();
        ASSERT_EQ(0, kill(std::stoi(pid[1]), SIGKILL));
        const size_t asked = watcher->mark();
        const std::vector<long> calls = pingpong(*watcher, "q", 100);
        ASSERT_EQ(5u, calls.size()) << watcher->child().output().substr(asked) << "\n"
                                    << survivor->child().output() << "\n"
                                    << blocks() << "; " << kova_test::ask(memory, "sites");
        EXPECT_EQ(0, calls[2]) << "the survivor's calls while a process dies";
        for (call_app* client : {a.get(), b.get()}) {
            if (client == &victim) continue;
            EXPECT_FALSE(client->wait("storm done ", 30.0).empty()) << client->child().output();
        }
        // The others end in order: only the victim dies in the middle of its work.
        for (call_app* other : {stub.get(), a.get(), b.get()}) {
            if (other == &victim) continue;
            EXPECT_EQ(0, other->exit(20.0)) << other->child().output();
        }
    }

    child_process memory;
    std::unique_ptr<call_app> survivor, watcher;
    std::string baseline;
};

TEST_F(killed_processes, the_blocks_of_a_stub_killed_under_calls_come_back) {
    for (int round = 1; round <= 3; ++round) ASSERT_NO_FATAL_FAILURE(kill_one_round(0, round));
    expect_blocks_back();
}

TEST_F(killed_processes, the_blocks_of_a_client_killed_in_the_middle_of_its_calls_come_back) {
    for (int round = 1; round <= 3; ++round) ASSERT_NO_FATAL_FAILURE(kill_one_round(1, round));
    expect_blocks_back();
}

// A center killed under calls while another domain's center lives: the service gives back
// what the dead center held (its ledger, its pipe's tokens), the domain's applications give
// back theirs as they end, and the other domain's calls go on undisturbed.
TEST_F(killed_processes, the_blocks_of_a_center_killed_under_calls_come_back) {
    std::unique_ptr<call_app> stub = start_app(), client = start_app();
    ASSERT_TRUE(stub && client);
    ASSERT_EQ("stub s 0x0 5", stub->command("stub s 7619 5 258 65000 259"));
    ASSERT_EQ("mode s ok", stub->command("mode s jitter 2"));
    ASSERT_EQ(0u, client->command("proxy p 7619 127.0.0.1 5 258 259").rfind("proxy p 0x0 ", 0));
    ASSERT_FALSE(client->wait("on_object_create p").empty());
    client->send("storm p 4 60 7");
    wait_for_blocks_in_use();
    const pid_t center = host.center("7619");
    ASSERT_GT(center, 0);
    ASSERT_EQ(0, kill(center, SIGKILL));
    const std::vector<long> calls = pingpong(*watcher, "q", 100);
    ASSERT_EQ(5u, calls.size());
    EXPECT_EQ(0, calls[2]) << "the other domain's calls while a center dies";
    // Its applications end a watch period after it.
    EXPECT_EQ(255, stub->child().wait(10.0));
    EXPECT_EQ(255, client->child().wait(10.0));
    expect_blocks_back();
    EXPECT_GT(host.center("7617"), 0);
}

// An application that stops reading (SIGSTOP, every listener held) stalls nobody: what
// comes for it without limit (broadcasts here, as events and control packets) waits in a
// bounded backlog of the center, and two other applications' round trips go on, none of
// them failing for the 3 s (several of the center's watch periods) that it stays stopped. A
// center stalled by it would let them run out of their 2 s limit. Once it goes on, it catches
// up and the memory is back where it was.
TEST_F(one_host, a_stopped_application_stalls_nobody) {
    child_process memory = host.memory();
    std::unique_ptr<call_app> stopped = start_app(), a = start_app(), b = start_app();
    ASSERT_TRUE(stopped && a && b);
    const std::vector<std::string> pid = words(stopped->wait("pid "));
    ASSERT_EQ(2u, pid.size());
    ASSERT_EQ("stub x 0x0 7", stopped->command("stub x 7616 7 258 64 259"));
    ASSERT_EQ("stub a 0x0 5", a->command("stub a 7616 5 258 64 259"));
    for (const char* bind : {"proxy p 7616 127.0.0.1 5 258 259", "proxy q 7616 127.0.0.1 7 258 259"}) {
        ASSERT_EQ(0u, b->command(bind).rfind(std::string(bind).substr(0, 8) + "0x0 ", 0));
        ASSERT_FALSE(b->wait("on_object_create " + std::string(bind).substr(6, 1)).empty());
    }
    ASSERT_EQ("mode a ok", a->command("mode a jitter 0"));  // quiet
    ASSERT_EQ("bcasts a 1", a->command("bcasts a 300 1 100"));
    const std::vector<long> unloaded = pingpong(*b, "p", 300);
    ASSERT_EQ(5u, unloaded.size());
    ASSERT_EQ(0, unloaded[2]);
    const std::string baseline = settled_blocks(memory, {stopped.get(), a.get(), b.get()});

    const double stopped_at = kova_test::now_s();
    // Stopped inside the packet memory's lock or a pipe's, it would stall every process of the
    // host until it goes on: no flow control can bound that, so that is not what is tried here.
    ASSERT_TRUE(kova_test::stop_outside_process_locks(std::stoi(pid[1])));
    // More than its listen pipe and the center's backlog for it take; once the center has
    // given out the copies, the round trips are counted.
    EXPECT_EQ("bcasts a 200", a->command("bcasts a 300 200 100"));
    EXPECT_EQ("drained", kova_test::ask(memory, "drain centers"));
    // Every process reads the broadcasts too, and a call to a process with 16 packets waiting is
    // refused at once (busy node): once one gets through, a has read the burst, and the round
    // trips from then on meet only what the stopped application leaves them.
    EXPECT_TRUE(kova_test::wait_until(
        [&] {
            const std::vector<long> first = pingpong(*b, "p", 1);
            return first.size() == 5 && first[2] == 0;
        },
        2.0));
    int runs = 0;
    do {
        const std::vector<long> loaded = pingpong(*b, "p", 100);
        ASSERT_EQ(5u, loaded.size());
        EXPECT_EQ(0, loaded[2]) << "failed round trips while one application is stopped, run " << runs << " ("
                                << loaded[3] << " busy, the first with 0x" << std::hex << loaded[4] << std::dec
                                << ", the longest " << loaded[1] << " µs)";
        ++runs;
    } while (kova_test::now_s() - stopped_at < 3.0);
    ASSERT_EQ(0, kill(std::stoi(pid[1]), SIGCONT));

    EXPECT_TRUE(kova_test::wait_until([&] { return blocks(memory) == baseline; }, 5.0))
        << blocks(memory) << " now, " << baseline << " before";
    EXPECT_EQ("call c1 0x0 5 olleh", without_time(b->request("call q c1 5 hello 64")));
}

// Sends calls without limit to stub 5 of the center of <host>: by TCP as a center would
// (never reading what comes back) or by UDP; prints "sent" once all are out.
//   <tcp|udp> <host> <port> <count> <payload bytes>
const char* const c_call_flood = R"PY(
import socket, struct, sys
how, host, port, count, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
def call(n): return struct.pack('<BBHHHHHHHII', 2, 48, port, 0xFFFF, 0, 258, 0x8001, 5, n % 65535 + 1, 0, size) + b'x' * size
if how == 'tcp':
    s = socket.create_connection((host, port))
    s.sendall(b'\0' * 1020 + struct.pack('<HH', s.getsockname()[1], port))
    for n in range(count): s.sendall(call(n))
else:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for n in range(count): u.sendto(call(n), (host, port))
print('sent', flush=True)
)PY";

// A payload the packet memory has no room for is kept in the center's own heap while the
// packet is answered busy; it is freed on every path (a peer of another host here; one on
// the host itself is not let in at all).
TEST_F(one_host, payloads_kept_in_the_centers_heap_are_freed_for_a_peer_of_another_host) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers keep freed memory resident (quarantine, shadow)";
#endif
    std::unique_ptr<call_app> app = start_app();
    ASSERT_TRUE(app);
    ASSERT_EQ("stub s 0x0 5", app->command("stub s 7623 5 258 64 259"));
    child_process memory = host.memory();
    ASSERT_EQ(0u, kova_test::ask(memory, "occupy 32768").rfind("occupied ", 0));  // no data block is granted
    const pid_t center = host.center("7623");
    ASSERT_GT(center, 0);
    const long before = resident_kb(center);
    child_process sender = on_peer_host(c_call_flood, {"tcp", c_host_ip, "7623", "2000", "60000"});
    ASSERT_TRUE(sender.wait_for_line("sent", 60.0)) << sender.output();
    // The center has read the connection to its end and closed it, and routed what it read.
    EXPECT_EQ(0, sender.wait(10.0));
    EXPECT_TRUE(kova_test::wait_until([&] { return tcp_peers_of(host.host(), 7623) == 0; }, 20.0));
    EXPECT_EQ("drained", kova_test::ask(memory, "drain centers"));
    // 2000 payloads of 60000 bytes: 120 MB if they stayed.
    EXPECT_LT(resident_kb(center) - before, 20000) << "kB more resident";
    EXPECT_EQ("vacated", kova_test::ask(memory, "vacate"));
}

// Calls of 30 KB with no time limit from the network, whose replies are never read: a
// stub answers what it can and refuses the rest as a full listen pipe would, so the
// requests never hold the memory their replies need. Another stub in another process
// answers throughout, and the memory is back where it was once the sender is gone.
class flooded_host : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_HOSTS();
        ASSERT_TRUE(host.start());
        ASSERT_TRUE(peer.start());
        ASSERT_TRUE(kova_test::join_hosts(host.host(), peer, c_host_ip, c_peer_ip));
        memory = host.memory();
        target = host.app();
        other = host.app();
        client = host.app();
        ASSERT_TRUE(target && other && client);
        ASSERT_EQ("stub s 0x0 5", target->command("stub s 7615 5 258 64 259"));
        ASSERT_EQ("stub t 0x0 6", other->command("stub t 7615 6 258 64 259"));
        ASSERT_EQ(0u, client->command("proxy q 7615 127.0.0.1 6 258 259").rfind("proxy q 0x0 ", 0));
        ASSERT_FALSE(client->wait("on_object_create q").empty());
        EXPECT_EQ("call w1 0x0 3 cba", without_time(client->request("call q w1 5 abc 64")));
        // The datagram receive keeps a header block for the next datagram: count it in, once
        // the center has read the one datagram (a call, which no datagram may bring: dropped).
        const long in_before = udp_datagrams_in(host.host());
        ASSERT_NO_FATAL_FAILURE(flood("udp", 1));
        ASSERT_TRUE(datagrams_read(host.host(), "7615", in_before + 1));
        ASSERT_EQ("mode s ok", target->command("mode s jitter 0"));  // quiet
        baseline = settled_blocks(memory, {target.get(), other.get(), client.get()});
    }
    std::string blocks() { return kova_test::blocks(memory); }
    // Sends in_count calls of 30000 bytes without limit to stub 5, by TCP as a center would
    // (and never reading what comes back) or by UDP; returns once all are sent, leaving the
    // sender running until then. Meanwhile the client calls the other stub, which must answer.
    void flood(const std::string& in_how, int in_count) {
        child_process sender = peer.spawn(
            {"/usr/bin/python3", "-c", c_call_flood, in_how, c_host_ip, "7615", std::to_string(in_count), "30000"});
        for (int n = 0; !sender.wait_for_line("sent", 0.05); ++n) {
            ASSERT_LT(n, 2000) << in_how << " flood not sent: " << sender.output();
            EXPECT_EQ("0x0 3 cba", call_the_other_stub()) << "the other stub during the " << in_how << " flood";
        }
    }
    // A call of the other stub: its result, size and reply. A center pipe that was full at
    // that moment (0x40000004: the one try a call makes found no room) is tried again.
    std::string call_the_other_stub() {
        std::string got;
        kova_test::wait_until(
            [&] {
                const std::string tag = "f" + std::to_string(++m_calls);
                const std::vector<std::string> w = words(without_time(client->request("call q " + tag + " 5 abc 64")));
                got = w.size() == 5 ? w[2] + " " + w[3] + " " + w[4] : "no answer";
                return got.rfind("0x40000004 ", 0) != 0;
            },
            10.0);
        return got;
    }

    kova_host host{"MEMSIZE=8388608\n"};
    kova_test::private_host peer;  // where the flood comes from
    child_process memory;
    std::unique_ptr<call_app> target, other, client;
    std::string baseline;
    int m_calls = 0;
};

TEST_F(flooded_host, calls_without_limit_by_tcp_or_udp_hold_no_memory_for_good) {
    for (const char* how : {"tcp", "udp"}) {
        ASSERT_NO_FATAL_FAILURE(flood(how, 1500));
        EXPECT_TRUE(kova_test::wait_until([&] { return blocks() == baseline; }, 10.0))
            << how << ": " << blocks() << " now, " << baseline << " before";
        EXPECT_EQ("call r1 0x0 3 cba", without_time(client->request("call q r1 5 abc 64")));
    }
}

}  // namespace
