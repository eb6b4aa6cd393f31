// The scenarios across two hosts: a burst of information values to subscribers on the other
// host over TCP and over UDP, and commands posted over UDP (flow_bench.cpp tells each).
#include <signal.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "flow_scenarios.h"

namespace flow {
namespace {

// Host A and host B, joined by a veth pair.
class two_hosts {
public:
    // Each host gets its own tag suffix and the same packet memory, 256 MiB unless --memsize is
    // set.
    two_hosts(const options& in_o, const std::string& in_tag)
        : a(in_tag + "_a", in_o.memsize ? in_o.memsize : 256 * c_mib, in_o.log),
          b(in_tag + "_b", in_o.memsize ? in_o.memsize : 256 * c_mib, in_o.log) {}
    bool start() {
        // The && short-circuits: B is not started if A fails, and the hosts are joined only once
        // both run.
        const bool ok = a.start() && b.start() && kova_test::join_hosts(a.host(), b.host(), c_ip_a, c_ip_b);
        if (!ok) std::printf("the hosts did not start or join\n");
        return ok;
    }
    flow_host a, b;
};

// What the receivers say now, against the last number sent.
struct survey {
    unsigned on_last = 0, none = 0;  // receivers on the last value, receivers that got nothing
    // lowest starts at ULONG_MAX, so it stays there when no receiver is surveyed.
    unsigned long lowest = ULONG_MAX, received = 0, disconnects = 0, again = 0;
    std::int64_t latest = 0;  // the latest arrival of the last value among those that have it
};

// Sums the receivers from in_first on, reading their state words by position: 0 received, 1 the
// number now, 4 link ends and 5 re-subscriptions. A receiver counts toward latest once its word 2
// has reached in_last, with word 3 as its time.
survey take_survey(roles& in_receivers, size_t in_first, unsigned long in_last) {
    survey s;
    for (size_t i = in_first; i < in_receivers.size(); ++i) {
        const std::vector<std::string> w = in_receivers[i]->state();
        const unsigned long current = word_number(w, 1);
        s.on_last += current == in_last;
        s.lowest = std::min(s.lowest, current);
        s.received += word_number(w, 0);
        s.none += word_number(w, 0) == 0;
        if (word_number(w, 2) >= in_last) s.latest = std::max(s.latest, static_cast<std::int64_t>(word_number(w, 3)));
        s.disconnects += word_number(w, 4);
        s.again += word_number(w, 5);
    }
    return s;
}

// ---- tcp-burst ----

bool tcp_case(const options& in_o, double in_burst_s, const table& in_table) {
    // Each burst length starts from a new pair of hosts.
    two_hosts hs(in_o, "flow_tcp");
    if (!hs.start()) return false;
    roles r;  // on A the publisher and the call stub; on B the caller, then the subscribers
    r.push_back(hs.a.role({"--info-stub", c_domain, "1", "8"}));
    r.push_back(hs.a.role({"--call-stub", c_domain, "2"}));
    r.push_back(hs.b.role({"--caller", c_domain, c_ip_a, "2", "50", "1"}));
    for (unsigned i = 0; i < in_o.n; ++i) r.push_back(hs.b.role({"--info-subs", c_domain, c_ip_a, "1", "0", "1", "0"}));
    if (!all_started(r)) return false;
    const pid_t center = hs.a.center();
    // A's center is sampled before the burst, through it and through the wait after, to give the
    // peak resident memory.
    const long rss_before = resident_kb(center);
    long peak = rss_before;
    // The caller runs for 1 s before its baseline is taken, so the failures counted cover only the
    // burst and after.
    r[2]->ask("go", "going");
    pause_s(1);
    const std::vector<std::string> calls_before = r[2]->state();
    const std::int64_t start = now_ns();
    // A count of 0 writes flat out. The mark makes the wait below match only a reply that came
    // after this send.
    const size_t mark = r[0]->send("send " + fixed(in_burst_s, 3) + " 0");
    std::vector<std::string> sent;
    // Waits in 0.5 s steps so the center's memory is sampled while the burst runs, and gives up
    // 120 s past the burst length.
    while (sent.empty() && seconds_since(start) < in_burst_s + 120) {
        sent = r[0]->wait("sent ", mark, 0.5);
        peak = std::max(peak, resident_kb(center));
    }
    // The sent reply needs seven words: 1 the count written, 3 the last number, 4 the end time in
    // ns, 5 the longest write (divided by 1000 for the ms column).
    if (sent.size() < 7) return false;
    const unsigned long last = word_number(sent, 3);
    const std::int64_t end = std::stoll(sent[4]);
    survey s;
    unsigned long moved_count = 0;
    std::int64_t moved_at = now_ns();
    // Polls each second until every subscriber is on the last value, or the total received has not
    // changed for 15 s, or --cap-s has passed since the burst ended.
    for (;;) {
        s = take_survey(r, 3, last);
        peak = std::max(peak, resident_kb(center));
        if (s.received != moved_count) moved_count = s.received, moved_at = now_ns();
        if (s.on_last == in_o.n || seconds_since(moved_at) > 15 || seconds_since(end) > in_o.cap_s) break;
        pause_s(1);
    }
    const std::vector<std::string> calls_after = r[2]->state();
    // Arrival is measured from the end of the burst: a latest arrival 2.34e9 ns after it shows 2.3
    // s.
    const std::string arrival = s.on_last == in_o.n ? fixed((s.latest - end) / 1e9, 1) + " s"
                                                    : "not all (stood still " + fixed(seconds_since(moved_at)) + " s)";
    in_table.row({fixed(in_burst_s), sent[1], fixed(std::stod(sent[5]) / 1000, 1),
                  std::to_string(s.on_last) + " of " + std::to_string(in_o.n), std::to_string(s.lowest),
                  std::to_string(last), arrival, calls_since(calls_after, calls_before),
                  std::to_string(word_number(calls_after, 2)),
                  fixed(rss_before / 1024.0, 1) + " -> " + fixed(peak / 1024.0, 1),
                  s.disconnects ? "yes (" + std::to_string(s.disconnects) + " ends, " + std::to_string(s.again) + " again)"
                                : "no"});
    return true;
}

}  // namespace

bool run_tcp_burst(const options& in_o) {
    std::printf("Two hosts over a veth pair; on A an information stub writing 8 B values as fast as write() returns, on B\n"
                "%u subscriber processes over TCP and a caller of a stub on A (50 ms apart, 1 s limit). Waits for\n"
                "every subscriber on the last value, or until nothing has arrived for 15 s, or %.0f s after the burst.\n\n",
                in_o.n, in_o.cap_s);
    const table t({"burst s", "written", "longest write ms", "on the last", "lowest on", "last written",
                   "last arrival after the burst", "calls failed (burst and after)", "longest call ms", "A center RSS MB",
                   "link ended (subscriptions)"});
    bool ok = true;
    // One row per burst length. The case runs before the &&, so a failed case does not stop the
    // later ones.
    for (unsigned long b : in_o.bursts) ok = tcp_case(in_o, static_cast<double>(b), t) && ok;
    return ok;
}

// ---- udp-burst ----

bool run_udp_burst(const options& in_o) {
    std::printf("Two hosts over a veth pair; on A an information stub per size writing flat out for %.1f s, then %.1f s\n"
                "quiet; on B K subscriber processes over UDP. Then commands of 1 KiB posted flat out over UDP from A\n"
                "to a stub on B for %.1f s, then %.1f s quiet.\n\n",
                in_o.udp_s, in_o.quiet_s, in_o.udp_s, in_o.quiet_s);
    // Unlike tcp-burst, one pair of hosts serves every case.
    two_hosts hs(in_o, "flow_udp");
    if (!hs.start()) return false;
    roles pubs;
    for (size_t j = 0; j < in_o.sizes.size(); ++j)
        pubs.push_back(hs.a.role({"--info-stub", c_domain, std::to_string(11 + j), std::to_string(in_o.sizes[j])}));
    if (!all_started(pubs)) return false;
    const table t({"K", "payload", "written", "on the last", "lowest on", "last written", "received per subscriber", "received none"});
    const std::string burst = "send " + fixed(in_o.udp_s, 3) + " 0";
    for (unsigned long k : in_o.ks)
        for (size_t j = 0; j < in_o.sizes.size(); ++j) {
            // Fresh subscribers are made for each K and size, and told to quit once their row is
            // printed.
            roles subs;
            for (unsigned long i = 0; i < k; ++i)
                subs.push_back(hs.b.role({"--info-subs", c_domain, c_ip_a, std::to_string(11 + j), "1", "1", "0"}));
            if (!all_started(subs)) return false;
            const std::vector<std::string> sent = pubs[j]->ask(burst, "sent ", in_o.udp_s + 120);
            if (sent.size() < 7) return false;
            // Waits out the rest of --quiet-s, counted from the end the stub reported, before
            // surveying.
            pause_s(in_o.quiet_s - seconds_since(std::stoll(sent[4])));
            const unsigned long last = word_number(sent, 3);
            const survey s = take_survey(subs, 0, last);
            t.row({std::to_string(k), std::to_string(in_o.sizes[j]) + " B", sent[1],
                   std::to_string(s.on_last) + " of " + std::to_string(k), std::to_string(s.lowest), std::to_string(last),
                   std::to_string(k ? s.received / k : 0), std::to_string(s.none)});
            for (auto& sub : subs) sub->quit();
        }
    roles cmd;
    cmd.push_back(hs.b.role({"--cmd-stub", c_domain, "20", "0"}));
    // The poster is started only when the stub's role exists.
    if (cmd[0]) cmd.push_back(hs.a.role({"--cmd-poster", c_domain, c_ip_b, "20", "1", "1024"}));
    if (!all_started(cmd)) return false;
    // The same timed flat-out burst as the values, now sent by the poster.
    const std::vector<std::string> sent = cmd[1]->ask(burst, "sent ", in_o.udp_s + 120);
    if (sent.size() < 7) return false;
    pause_s(in_o.quiet_s - seconds_since(std::stoll(sent[4])));
    const std::vector<std::string> got = cmd[0]->state();
    std::printf("\n");
    const table c({"posts returned 0", "failed (codes)", "received", "last received", "highest received", "last posted"});
    // The stub's words 0, 1 and 2 give the received count, the last number received and the
    // highest.
    c.row({sent[1], sent[2] + " (" + sent[6] + ")", std::to_string(word_number(got, 0)), std::to_string(word_number(got, 1)),
           std::to_string(word_number(got, 2)), sent[3]});
    return true;
}

}  // namespace flow
