// Applications of the SDK's public interface as real processes, driven on stdin, in a
// private host that runs the real service and center.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../General_Service/service_host.h"
#include "Kova/Common/Global/kova_flow_bounds.h"

namespace kova_test {

inline std::vector<std::string> words(const std::string& in_line) {
    std::istringstream in(in_line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The probe's pattern bytes, and its hash of payloads longer than 40 bytes.
inline std::string pattern(size_t in_size) {
    std::string out(in_size, '\0');
    for (size_t i = 0; i < in_size; ++i) out[i] = static_cast<char>('a' + (i * 7) % 26);
    return out;
}

inline std::string shown(const std::string& in_data) {
    if (in_data.empty()) return "-";
    if (in_data.size() <= 40) return in_data;
    std::uint32_t h = 2166136261u;
    for (unsigned char c : in_data) h = (h ^ c) * 16777619u;
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%08x", h);
    return buf;
}

// The lines of in_output that begin with in_prefix, in their order.
inline std::vector<std::string> lines_of(const std::string& in_output, const std::string& in_prefix) {
    std::vector<std::string> out;
    std::istringstream in(in_output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(in_prefix, 0) == 0) out.push_back(line);
    return out;
}

// The callback lines ("on_...") of the object in_name in in_output, in their order: lines of
// other threads may fall between them, their order is the object's own.
inline std::vector<std::string> callbacks_of(const std::string& in_output, const std::string& in_name) {
    std::vector<std::string> out;
    const std::string suffix = " " + in_name;
    for (const std::string& line : lines_of(in_output, "on_"))
        if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(line);
    return out;
}

// A result line without its last word (the milliseconds the request took).
inline std::string without_time(const std::string& in_line) {
    const size_t sp = in_line.rfind(' ');
    return sp == std::string::npos ? in_line : in_line.substr(0, sp);
}

// The result word of a "call" or "signal" line.
inline std::string result_of(const std::string& in_line) {
    const std::vector<std::string> w = words(in_line);
    return w.size() > 2 ? w[2] : "";
}

inline long time_of(const std::string& in_line) {
    const std::vector<std::string> w = words(in_line);
    return w.empty() ? -1 : std::stol(w.back());
}

// The packet memory's allocated blocks as the manager's "acount" reads them, through a
// probe_service_client ("blocks <n>").
inline std::string blocks(child_process& in_memory) {
    const std::vector<std::string> w = words(ask(in_memory, "blocks"));
    return w.size() == 3 ? w[0] + " " + w[1] : "no blocks";
}
// One application probe (probe_call_app, probe_event_app) inside a host.
class probe_app {
public:
    probe_app(private_host& in_host, const std::string& in_probe) : m_child(in_host.spawn({probe_path(in_probe)})) {}

    // in_listeners: the SDK's listener threads; 0 for its default.
    bool init(unsigned in_listeners = 0) {
        m_child.send_line(in_listeners ? "init " + std::to_string(in_listeners) : "init");
        return !wait("initialized").empty();
    }
    void send(const std::string& in_command) { m_child.send_line(in_command); }
    // Sends a command; its answer is the first later line that begins with its first two words.
    std::string command(const std::string& in_command, double in_timeout_s = 20.0) {
        const size_t from = mark();
        const std::vector<std::string> w = words(in_command);
        send(in_command);
        return wait(w.size() > 1 ? w[0] + " " + w[1] + " " : w[0], in_timeout_s, from);
    }
    // A "call" or "signal" line: its answer is the first later line that begins with its
    // first and third words (the request's tag).
    std::string request(const std::string& in_line, double in_timeout_s = 20.0) {
        const size_t from = mark();
        const std::vector<std::string> w = words(in_line);
        send(in_line);
        return wait(w[0] + " " + w[2] + " ", in_timeout_s, from);
    }
    // The first line at or after in_from that begins with in_prefix; "" on time-out.
    std::string wait(const std::string& in_prefix, double in_timeout_s = 10.0, size_t in_from = 0) {
        return m_child.wait_for_prefix(in_prefix, in_timeout_s, in_from);
    }
    size_t mark() {
        m_child.read_output();
        return m_child.output().size();
    }
    // The object id in a "stub"/"proxy" answer.
    static std::string id_of(const std::string& in_answer) {
        const std::vector<std::string> w = words(in_answer);
        return w.size() == 4 ? w[3] : "";
    }
    // Ends the application through its own finalize; its exit status.
    int exit(double in_timeout_s = 10.0) {
        send("exit");
        return m_child.wait(in_timeout_s);
    }
    child_process& child() { return m_child; }

private:
    child_process m_child;
};

// A receiver's tally, asked for on demand (in_ask: "count <name>" of probe_event_app, "tally?
// <name>" of probe_information_app, whose third word is the count received), until in_done takes
// the answer or the count has stood still for in_still_s: a lost packet fails on the count as
// soon as nothing more comes instead of at the end of a long limit. The last answer's words.
inline std::vector<std::string> tally_until(probe_app& in_app, const std::string& in_ask,
                                            const std::function<bool(const std::vector<std::string>&)>& in_done,
                                            double in_still_s = 15.0) {
    std::vector<std::string> w;
    std::string count;
    double moved = now_s();
    wait_until(
        [&] {
            w = words(in_app.command(in_ask));
            if (in_done(w)) return true;
            const std::string now = w.size() > 2 ? w[2] : "";
            if (now != count) {
                count = now;
                moved = now_s();
            }
            return now_s() - moved > in_still_s;
        },
        600.0);
    return w;
}

// For tally_until: the tally has counted in_count received.
inline std::function<bool(const std::vector<std::string>&)> received(const std::string& in_count) {
    return [in_count](const std::vector<std::string>& in_w) { return in_w.size() > 2 && in_w[2] == in_count; };
}

// Every center and application process of the host has taken up what was queued for it
// before the call, and the listeners of in_apps have ended the packets they held: what the
// host's programs make of what came before is done, aside from what applications do on
// threads of their own (a request, a publisher).
inline bool drain_host(child_process& in_memory, const std::vector<probe_app*>& in_apps) {
    if (ask(in_memory, "drain") != "drained") return false;
    for (probe_app* a : in_apps)
        if (a->command("quiet") != "quiet") return false;
    return true;
}

// A counter of UDP ("InDatagrams", "OutDatagrams", "RcvbufErrors", ...) on the host that process
// in_pid lives in; -1 when it cannot be read.
inline long udp_count(pid_t in_pid, const std::string& in_name) {
    std::ifstream snmp("/proc/" + std::to_string(in_pid) + "/net/snmp");
    std::vector<std::string> names, values;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Udp:", 0) != 0) continue;
        (names.empty() ? names : values) = words(line);
    }
    for (size_t i = 1; i < names.size() && i < values.size(); ++i)
        if (names[i] == in_name) return std::stol(values[i]);
    return -1;
}

// The packet memory's blocks once the host is quiet, where a plain read may count a packet or
// a trace record in flight (each holds a block until the service has written it): drain_host,
// then the service has written every trace record queued before.
inline std::string settled_blocks(child_process& in_memory, const std::vector<probe_app*>& in_apps = {}) {
    if (!in_apps.empty() && !drain_host(in_memory, in_apps)) return "no blocks";
    const std::vector<std::string> w = words(ask(in_memory, "settled"));
    return w.size() == 3 ? w[0] + " " + w[1] : "no blocks";
}

// A private host with the service and the real center installed.
class kova_host {
public:
    // in_ini: the body of the service's ini file.
    explicit kova_host(const std::string& in_ini = "MEMSIZE=16777216\n") : m_tree(in_ini, "kova_host") {}

    bool start() {
        return m_tree.ok() && copy_file(KOVA_CENTER_PROGRAM, m_tree.bin() + "Kova_General_Center") &&
               m_tree.start_service(m_service);
    }
    private_host& host() { return m_tree.host(); }
    std::string log(const std::string& in_file) const { return m_tree.log(in_file); }
    std::unique_ptr<probe_app> app(const std::string& in_probe = "probe_call_app") {
        std::unique_ptr<probe_app> a(new probe_app(host(), in_probe));
        return a->init() ? std::move(a) : nullptr;
    }
    std::string bin() const { return m_tree.bin(); }
    child_process& service() { return m_service; }
    // A probe_service_client with the host's memory and channels open: "remain", "blocks" and
    // the other commands of that probe.
    child_process memory() {
        child_process m;
        if (!open_memory(m)) m.kill_now();
        return m;
    }
    bool open_memory(child_process& out_client) {
        out_client = host().spawn({probe_path("probe_service_client")});
        return ask(out_client, "open") == "opened 0 0 0";
    }
    // The centers started after this hold connections to the limit in_ms instead of 8 s
    // (silence, connect, init records, stalled sends).
    void set_connection_timeout_ms(unsigned in_ms) {
        std::ofstream(bin() + "../Config/kova.ini", std::ios::app) << "CONNECTION_TIMEOUT_MS=" << in_ms << "\n";
    }
    // The service has carried out every request queued on its channel before the call: it
    // takes them in order, so once a center asked for after them is up, theirs were started.
    // That center is stopped again.
    bool wait_for_service(child_process& in_memory, const std::string& in_domain = "7699") {
        return ask(in_memory, "send " + in_domain + " 0") == "sent 0" &&
               wait_until([&] { return center(in_domain) > 0; }, 20.0) &&
               wait_until([&] { return ask(in_memory, "stop " + in_domain) == "stopped 0"; }, 20.0) &&
               wait_until([&] { return center(in_domain) < 0; }, 20.0);
    }
    // The center of in_domain ("": of any domain); -1 when none runs.
    pid_t center(const std::string& in_domain = "") {
        for (pid_t p : host().processes()) {
            char buf[512] = {};
            const std::string link = "/proc/" + std::to_string(p) + "/exe";
            const ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
            if (n <= 0 || std::string(buf, static_cast<size_t>(n)).find("Kova_General_Center") == std::string::npos)
                continue;
            if (in_domain.empty()) return p;
            // The command line: program, domain.
            const std::string cmdline = read_text_file("/proc/" + std::to_string(p) + "/cmdline");
            const size_t arg = cmdline.find('\0');
            if (arg != std::string::npos && cmdline.compare(arg + 1, std::string::npos, in_domain + std::string(1, '\0')) == 0)
                return p;
        }
        return -1;
    }

private:
    service_host m_tree;
    child_process m_service;
};

// Every application exits through its own finalize: all are told at once, then each is waited for.
inline void finalise(const std::vector<probe_app*>& in_apps, double in_timeout_s = 10.0) {
    for (probe_app* a : in_apps) a->send("exit");
    for (probe_app* a : in_apps) EXPECT_EQ(0, a->child().wait(in_timeout_s)) << a->child().output();
}

// Room for a stream in flight.
const char* const c_watched_ini = "MEMSIZE=67108864\n";

// A kova_host whose packet memory is watched: a keeper application of one application probe
// holds the domain's center up with its stub keeper (id 99), so that what a case leaves behind
// shows against a baseline taken before it instead of going with the last center's reset.
class watched_host {
public:
    // in_ini: the body of the service's ini file; in_name: the host in failure messages.
    watched_host(const std::string& in_probe, const std::string& in_domain, const std::string& in_ini = c_watched_ini,
                 const std::string& in_name = "the host")
        : m_probe(in_probe), m_domain(in_domain), m_name(in_name), m_host(in_ini) {}

    // Starts the host and the keeper, and takes the baseline. in_center_ini: lines added to the
    // centers' configuration.
    void start(const std::string& in_center_ini = "") {
        ASSERT_TRUE(m_host.start());
        if (!in_center_ini.empty()) std::ofstream(m_host.bin() + "../Config/kova.ini", std::ios::app) << in_center_ini;
        ASSERT_TRUE(m_host.open_memory(m_memory));
        m_keeper = app();
        ASSERT_TRUE(m_keeper);
        ASSERT_EQ("stub keeper 0x0 99", m_keeper->command("stub keeper " + m_domain + " 99 " + keeper_codes()));
        settle();
    }
    // The keeper binds a proxy to in_other's keeper at in_ip, so that the centers' connection,
    // and what they keep for it, are there before a case and after it: a broadcast proxy (events);
    // a command proxy that connects by itself and posts one command as a datagram, which
    // in_other's keeper takes (commands); a UDP subscription that keeps nothing, to which
    // in_other's keeper writes one value (information).
    void link_to(watched_host& in_other, const std::string& in_ip) {
        probe_app& k = keeper();
        const size_t from = k.mark();
        const std::string to = m_domain + " " + in_ip;
        if (m_probe == "probe_event_app") {
            k.send("bproxy link " + to + " 99 2");
            ASSERT_EQ("on_object_create link", k.wait("on_object_create link", 20.0, from)) << k.child().output();
        } else if (m_probe == "probe_command_app") {
            k.send("proxy link " + to + " 99 1 auto");
            ASSERT_EQ("connect link 0x0 auto", k.wait("connect link ", 20.0, from)) << k.child().output();
            const size_t seen = in_other.keeper().mark();
            ASSERT_EQ("model link ok", k.command("model link 1 0 0"));
            const long before = udp_count(in_other.keeper().child().pid(), "InDatagrams");
            ASSERT_EQ("post link 0x0", k.command("post link write 1 8"));
            ASSERT_FALSE(in_other.keeper().wait("on_sync keeper ", 10.0, seen).empty());
            ASSERT_TRUE(wait_for_resends(in_other.keeper(), before));
        } else if (m_probe == "probe_information_app") {
            k.send("proxy kp " + to + " 99 1 udp");
            ASSERT_EQ("connect kp 0x0 auto", k.wait("connect kp ", 20.0, from)) << k.child().output();
            ASSERT_EQ("keep kp ok", k.command("keep kp 0"));
            const long before = udp_count(k.child().pid(), "InDatagrams");
            ASSERT_EQ("write keeper 0x0", in_other.keeper().command("write keeper k"));
            ASSERT_FALSE(k.wait("on_sync kp ", 20.0, from).empty()) << k.child().output();
            ASSERT_TRUE(wait_for_resends(k, before));
        } else {
            FAIL() << "no link for " << m_probe;
        }
    }
    // A post that left by UDP goes again once its stream is quiet, from its center's own hold of
    // it: the host of in_receiver has had the post's datagram (counted from in_before) and every
    // one sent again, and the poster's center holds it no more.
    static bool wait_for_resends(probe_app& in_receiver, long in_before) {
        const long all = in_before + 1 + static_cast<long>(Kova::Common::Global::c_udp_resends);
        return wait_until([&] { return udp_count(in_receiver.child().pid(), "InDatagrams") >= all; }, 20.0);
    }
    // The baseline: what the center holds for itself once the keeper's work has gone round.
    void settle() { m_baseline = settled_blocks(m_memory, {m_keeper.get()}); }
    // The host's center; -1 when none runs.
    pid_t center() { return m_host.center(m_domain); }
    // The blocks once the host is quiet and in_apps are done with what came before (settled_blocks).
    std::string settled(const std::vector<probe_app*>& in_apps) { return settled_blocks(m_memory, in_apps); }
    std::unique_ptr<probe_app> app() { return m_host.app(m_probe); }
    std::unique_ptr<probe_app> app(const std::string& in_probe) { return m_host.app(in_probe); }
    private_host& host() { return m_host.host(); }
    probe_app& keeper() { return *m_keeper; }
    std::string blocks() { return kova_test::blocks(m_memory); }
    // The packet memory's free bytes now; 0 when the probe does not tell.
    unsigned long remain() {
        const std::vector<std::string> w = words(ask(m_memory, "remain"));
        return w.size() == 2 && w[0] == "remain" ? std::stoul(w[1]) : 0;
    }
    // Back at the baseline: as many blocks and references as then.
    bool back_at_baseline(double in_timeout_s = 5.0) {
        return m_baseline != "no blocks" && wait_until([&] { return blocks() == m_baseline; }, in_timeout_s);
    }
    void expect_at_baseline(double in_timeout_s = 5.0) {
        EXPECT_TRUE(back_at_baseline(in_timeout_s)) << blocks() << " on " << m_name << ", before: " << m_baseline;
    }
    const std::string& baseline() const { return m_baseline; }

private:
    // The codes of the keeper's stub, as the probe's "stub" command takes them after the id.
    std::string keeper_codes() const {
        if (m_probe == "probe_event_app") return "1 2";
        if (m_probe == "probe_call_app") return "1 64 2";
        return "1";
    }

    const std::string m_probe, m_domain, m_name;
    kova_host m_host;
    child_process m_memory;
    std::unique_ptr<probe_app> m_keeper;
    std::string m_baseline;
};

// Two watched hosts joined by a veth pair, A at in_ip_a and B at in_ip_b.
class watched_hosts {
public:
    enum enum_links { c_both_ways, c_b_to_a };

    watched_hosts(const std::string& in_probe, const std::string& in_domain, const std::string& in_ip_a,
                  const std::string& in_ip_b, const std::string& in_ini = c_watched_ini)
        : a(in_probe, in_domain, in_ini, "A"), b(in_probe, in_domain, in_ini, "B"), m_ip_a(in_ip_a), m_ip_b(in_ip_b) {}

    // Both hosts started and joined, their keepers linked (see watched_host::link_to) both ways
    // or B's to A's only; the baselines are taken after.
    void start(enum_links in_links = c_both_ways, const std::string& in_center_ini = "") {
        ASSERT_NO_FATAL_FAILURE(a.start(in_center_ini));
        ASSERT_NO_FATAL_FAILURE(b.start(in_center_ini));
        ASSERT_TRUE(join_hosts(a.host(), b.host(), m_ip_a, m_ip_b));
        if (in_links == c_both_ways) {
            ASSERT_NO_FATAL_FAILURE(a.link_to(b, m_ip_b));
        }
        ASSERT_NO_FATAL_FAILURE(b.link_to(a, m_ip_a));
        a.settle();
        b.settle();
    }
    void expect_at_baseline(double in_timeout_s = 5.0) {
        a.expect_at_baseline(in_timeout_s);
        b.expect_at_baseline(in_timeout_s);
    }

    watched_host a, b;

private:
    const std::string m_ip_a, m_ip_b;
};

}  // namespace kova_test
