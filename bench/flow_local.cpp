// The scenarios of one host: a stopped subscriber, a slow receiver, churn, a flood, stops of a
// busy process (flow_bench.cpp tells each).
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flow_scenarios.h"

namespace flow {
namespace {

// A --memsize of 0, the unset value, falls back to the scenario's default.
unsigned long memsize_or(const options& in_o, unsigned long in_default) {
    return in_o.memsize ? in_o.memsize : in_default;
}

// A whole of 0 gives "-" rather than dividing by zero.
std::string percent(unsigned long in_part, unsigned long in_whole) {
    return in_whole ? fixed(100.0 * in_part / in_whole) + " %" : "-";
}

// A counter of a role's state (word in_word) at a time, and the rate between two of them.
struct reading {
    std::int64_t at = 0;
    unsigned long n = 0;
};

// A braced list is evaluated left to right, so the time is taken just before the state is asked.
reading read_count(role_process& in_role, size_t in_word) { return {now_ns(), word_number(in_role.state(), in_word)}; }

// Example: 1000 to 6000 over 2.5 s gives 2000 a second. When no time has passed, or the counter
// went down, the rate is 0.
double per_s(const reading& in_from, const reading& in_to) {
    const double s = (in_to.at - in_from.at) / 1e9;
    return s > 0 && in_to.n >= in_from.n ? (in_to.n - in_from.n) / s : 0;
}

std::string rate(const reading& in_from, const reading& in_to) { return fixed(per_s(in_from, in_to)); }

// in_count roles of in_args in in_host, appended to io_roles.
void add_roles(flow_host& in_host, roles& io_roles, unsigned in_count, const std::vector<std::string>& in_args) {
    for (unsigned i = 0; i < in_count; ++i) io_roles.push_back(in_host.role(in_args));
}

// ---- stopped ----

bool stopped_case(const options& in_o, unsigned in_stopped, const table& in_table) {
    // Each stopped count gets a new host, with 8 MiB unless --memsize is set.
    flow_host h("flow_stopped", memsize_or(in_o, 8 * c_mib), in_o.log);
    if (!h.start()) return false;
    roles r;  // publisher, call stub, caller, then the subscribers
    r.push_back(h.role({"--event-stub", c_domain, "1", "64"}));
    r.push_back(h.role({"--call-stub", c_domain, "2"}));
    r.push_back(h.role({"--caller", c_domain, c_local, "2", "50", "1"}));
    // The subscribers start at index 3, and the stops below take the first in_stopped of them.
    add_roles(h, r, in_o.subs, {"--event-subs", c_domain, c_local, "1", "1", "0"});
    if (!all_started(r)) return false;
    role_process &pub = *r[0], &caller = *r[2];
    // Samples the memory's counters every 50 ms from here on; the windows below are cut from these
    // samples.
    h.memory().start(50);
    // "go 0" publishes flat out, as in flood.
    pub.ask("go 0", "going");
    caller.ask("go", "going");
    // One second to settle before the unstopped window begins.
    pause_s(1);
    const reading free_from = read_count(pub, 0);
    pause_s(in_o.free_s);
    const reading free_to = read_count(pub, 0);
    // The most blocks held while nothing is stopped is the level the memory is timed back to after
    // the stop.
    const memory_window base = h.memory().between(free_from.at, free_to.at);
    const std::vector<std::string> calls_before = caller.state();
    // Bounded by the roles present, so a count above --subs stops every subscriber and no more.
    for (unsigned i = 0; i < in_stopped && 3 + i < r.size(); ++i) stop_process(r[3 + i]->pid());
    const reading stop_from = read_count(pub, 0);
    pause_s(in_o.stop_s / 2);  // those who wait for a lock a stopped one holds are queued by then
    std::vector<pid_t> stopped;
    for (unsigned i = 0; i < in_stopped && 3 + i < r.size(); ++i) stopped.push_back(r[3 + i]->pid());
    std::string waited;
    for (const std::string& l : locks_waited_for(h.host(), stopped)) waited += (waited.empty() ? "" : " ") + l;
    // The rest of --stop-s, counted from the stop's start, so the lock query does not lengthen the
    // stop.
    pause_s(in_o.stop_s - seconds_since(stop_from.at));
    const reading stop_to = read_count(pub, 0);
    const memory_window stop = h.memory().between(stop_from.at, stop_to.at);
    // Sends SIGKILL, unless --end cont chose SIGCONT.
    for (unsigned i = 0; i < in_stopped && 3 + i < r.size(); ++i) kill(r[3 + i]->pid(), in_o.end_kill ? SIGKILL : SIGCONT);
    const reading ended = read_count(pub, 0);
    // Waits up to --after-s for the first sample after the end that is at or below the unstopped
    // maximum; back stays 0 if none comes.
    kova_test::wait_until([&] { return h.memory().first_at_most(ended.at, base.max_blocks) != 0; }, in_o.after_s);
    const std::int64_t back = h.memory().first_at_most(ended.at, base.max_blocks);
    // Then fills out --after-s from the end, so the after rate and window span the same length
    // however long the wait took.
    pause_s(in_o.after_s - seconds_since(ended.at));
    const reading after = read_count(pub, 0);
    const memory_window late = h.memory().between(ended.at, after.at);
    // No sample in the stop window means no read of the counters finished while the subscribers
    // were stopped.
    const bool read = stop.samples > 0;
    in_table.row({std::to_string(in_stopped) + " of " + std::to_string(in_o.subs),
                  read ? percent(stop.max_used, h.memory().memsize()) : "no read answered",
                  read ? std::to_string(stop.max_blocks) : "-", std::to_string(base.max_blocks), rate(free_from, free_to),
                  rate(stop_from, stop_to), rate(ended, after), calls_since(caller.state(), calls_before),
                  std::to_string(word_number(caller.state(), 4)),
                  back ? fixed((back - ended.at) / 1e9, 1) + " s" : "not in " + fixed(in_o.after_s) + " s",
                  std::to_string(h.memory().last().blocks), fixed(std::max(stop.longest_wait_s, late.longest_wait_s), 2),
                  waited.empty() ? "-" : waited});
    return true;
}

}  // namespace

bool run_stopped(const options& in_o) {
    std::printf("%lu MiB of packet memory, a 64 B event stub flat out to %u subscriber processes, S of them\n"
                "stopped for %.0f s then %s; calls 50 ms apart with a 1 s limit between two other processes.\n\n",
                memsize_or(in_o, 8 * c_mib) / c_mib, in_o.subs, in_o.stop_s, in_o.end_kill ? "killed" : "continued");
    const table t({"stopped", "max in use", "max blocks", "blocks unstopped", "pub ev/s unstopped", "pub ev/s stopped",
                   "pub ev/s after", "calls failed in stop and after", "median call ms", "blocks back after", "blocks at end",
                   "longest memory read s", "locks waited for"});
    bool ok = true;
    // One case per count in --stopped: 1,3,4 gives three rows, each on its own host. A failure
    // does not skip the later counts.
    for (unsigned long s : in_o.stopped) ok = stopped_case(in_o, static_cast<unsigned>(s), t) && ok;
    std::printf("\nmax in use, max blocks: during the stop; blocks unstopped: the most the publisher held before the\n"
                "stop; blocks back after: from the end of the stop until the blocks are at most that again; "
                "after: %.0f s\nfrom the end of the stop; longest memory read: a read of the memory's counters "
                "(which takes its lock)\nduring the stop and after; locks waited for: halfway through the stop, the flocks held while others waited\n"
                "for them, as holder:name(+processes waiting), by their names in the host's /dev/shm.\n",
                in_o.after_s);
    return ok;
}

// ---- slow ----

namespace {

// The receiver's number after in_from + in_at_s, then when it reached in_last (within
// in_wait_s of in_from): "<number at>", "<seconds to last or 'not in'>", "<received>".
std::vector<std::string> follow(role_process& in_receiver, std::int64_t in_from, double in_at_s, double in_wait_s,
                                unsigned long in_last) {
    // Waits until in_at_s after in_from (the burst's end plus 2 s in slow_case), then takes the
    // receiver's current number, word 1.
    pause_s(in_at_s - seconds_since(in_from));
    const unsigned long at = word_number(in_receiver.state(), 1);
    std::vector<std::string> s;
    // The wait's budget is in_wait_s counted from in_from, not from now, so the time already spent
    // counts against it.
    kova_test::wait_until(
        [&] {
            s = in_receiver.state();
            return word_number(s, 2) >= in_last;
        },
        std::max(0.0, in_wait_s - seconds_since(in_from)));
    const bool reached = word_number(s, 2) >= in_last;
    // Word 3 is the time the last value arrived, taken as a gap from in_from. It is shown only
    // when reached: 3.2e9 ns later shows 3.2 s.
    const double when = (static_cast<std::int64_t>(word_number(s, 3)) - in_from) / 1e9;
    return {std::to_string(at), reached ? fixed(when, 1) + " s" : "not in " + fixed(in_wait_s) + " s (at " + std::to_string(word_number(s, 1)) + ")",
            std::to_string(word_number(s, 0))};
}

bool slow_case(const options& in_o, const std::string& in_kind, bool in_flat, const table& in_table) {
    // Each of the three rows gets its own host, with 256 MiB unless --memsize is set.
    flow_host h("flow_slow", memsize_or(in_o, 256 * c_mib), in_o.log);
    if (!h.start()) return false;
    const std::string ms = fixed(in_o.callback_ms);
    roles r;
    if (in_kind == "values") {
        r.push_back(h.role({"--info-stub", c_domain, "1", "1024"}));
        // The subscriber's on_sync takes --callback-ms.
        r.push_back(h.role({"--info-subs", c_domain, c_local, "1", "0", "1", ms}));
    } else {
        // The command stub is started before its poster, then the two are swapped so r[0] is
        // always the sender and r[1] the slow receiver.
        r.push_back(h.role({"--cmd-stub", c_domain, "1", ms}));
        r.push_back(h.role({"--cmd-poster", c_domain, c_local, "1", "0", "1024"}));
        std::swap(r[0], r[1]);
    }
    if (!all_started(r)) return false;
    // A count of 0 sends flat out; otherwise --values are spread evenly over --burst-s.
    const std::string count = in_flat ? "0" : std::to_string(in_o.values);
    const std::vector<std::string> sent =
        r[0]->ask("send " + fixed(in_o.burst_s, 3) + " " + count, "sent ", in_o.burst_s + 120);
    if (sent.size() < 7) return false;
    const unsigned long last = word_number(sent, 3);
    const std::int64_t end = static_cast<std::int64_t>(std::stoll(sent[4]));
    // Follows the receiver from 2 s after the burst's reported end, for up to --wait-s from that
    // end.
    const std::vector<std::string> f = follow(*r[1], end, 2.0, in_o.wait_s, last);
    in_table.row({in_kind + (in_flat ? " flat out" : " paced"), sent[1], sent[2] + " (" + sent[6] + ")",
                  fixed(std::stod(sent[5]) / 1000, 1), std::to_string(last), f[0], f[1], f[2]});
    return true;
}

}  // namespace

bool run_slow(const options& in_o) {
    std::printf("1 KiB payloads over %.1f s (paced: %lu evenly; flat out: as fast as the sends return) to a receiver\n"
                "whose on_sync takes %.0f ms; one host, %lu MiB.\n\n",
                in_o.burst_s, in_o.values, in_o.callback_ms, memsize_or(in_o, 256 * c_mib) / c_mib);
    const table t({"what", "sent", "failed (codes)", "longest send ms", "last number", "on number at end+2 s",
                   "on the last after end", "received"});
    // Three rows in turn: values paced, commands paced, commands flat out. Each runs even if an
    // earlier one failed.
    bool ok = slow_case(in_o, "values", false, t);
    ok = slow_case(in_o, "commands", false, t) && ok;
    return slow_case(in_o, "commands", true, t) && ok;
}

// ---- churn ----

namespace {

bool churn_case(const options& in_o, unsigned in_run, const table& in_table) {
    flow_host h("flow_churn", memsize_or(in_o, 256 * c_mib), in_o.log);
    if (!h.start()) return false;
    const std::string n = std::to_string(in_o.churn);
    roles r;  // publisher, its subscriber, call stub, caller, stub churn, proxy churn
    r.push_back(h.role({"--event-stub", c_domain, "1", "64"}));
    r.push_back(h.role({"--event-subs", c_domain, c_local, "1", "1", "0"}));
    r.push_back(h.role({"--call-stub", c_domain, "2"}));
    r.push_back(h.role({"--caller", c_domain, c_local, "2", "50", "1"}));
    // The churned stub ids start at 100, clear of stubs 1 and 2.
    r.push_back(h.role({"--churn-stubs", c_domain, "100", n}));
    // The churned proxies target stub 1, the one publishing to the subscriber.
    r.push_back(h.role({"--churn-proxies", c_domain, c_local, "1", n}));
    if (!all_started(r)) return false;
    // The memory is sampled every 200 ms for the max blocks cell.
    h.memory().start(200);
    // The publisher runs at --rate and the caller starts before the baselines, so the churn begins
    // on a steady load.
    r[0]->ask("go " + fixed(in_o.rate), "going");
    r[3]->ask("go", "going");
    pause_s(1);
    // The subscriber's count and the caller's counters are taken before the churn starts, so the
    // rate and the failures cover the churn only.
    const reading heard = read_count(*r[1], 0);
    const std::vector<std::string> calls_before = r[3]->state();
    r[4]->ask("go", "going");
    r[5]->ask("go", "going");
    // A --seconds of 0, the unset value, runs for 40 s.
    pause_s(in_o.seconds > 0 ? in_o.seconds : 40);
    const reading heard_to = read_count(*r[1], 0);
    std::vector<std::string> cells{std::to_string(in_run)};
    // k 0 reads the stub churn and k 1 the proxy churn. Only proxies time a connect, so only they
    // add that column (word 2).
    for (int k = 0; k < 2; ++k) {
        const std::vector<std::string> w = r[4 + k]->state();  // cycles, slowest create, connect, destroy
        cells.push_back(std::to_string(word_number(w, 0)));
        cells.push_back(std::to_string(word_number(w, 1)) + " / " + std::to_string(word_number(w, 3)));
        if (k == 1) cells.push_back(std::to_string(word_number(w, 2)));
        // Shows the operation under way and its time so far, or "-" when none was.
        cells.push_back(w.size() > 5 && w[4] != "-" ? w[4] + " " + w[5] + " ms" : "-");
    }
    const std::vector<std::string> calls = r[3]->state();
    cells.insert(cells.end(), {rate(heard, heard_to) + " of " + fixed(in_o.rate), calls_since(calls, calls_before),
                               std::to_string(word_number(calls, 4)),
                               std::to_string(h.memory().between(heard.at, now_ns()).max_blocks)});
    in_table.row(cells);
    return true;
}

}  // namespace

bool run_churn(const options& in_o) {
    std::printf("An event stub publishing %.0f 64 B events a second to a subscriber process; one process makes and\n"
                "destroys %u event stubs a cycle, another %u subscribed proxies of that stub; calls 50 ms apart (1 s\n"
                "limit) between two other processes; %.0f s a run, %lu MiB.\n\n",
                in_o.rate, in_o.churn, in_o.churn, in_o.seconds > 0 ? in_o.seconds : 40,
                memsize_or(in_o, 256 * c_mib) / c_mib);
    const table t({"run", "stub cycles", "slowest stub create / destroy ms", "stub process at end", "proxy cycles",
                   "slowest proxy create / destroy ms", "slowest connect ms", "proxy process at end",
                   "subscriber ev/s", "calls failed", "median call ms", "max blocks"});
    bool ok = true;
    for (unsigned run = 1; run <= in_o.runs; ++run) ok = churn_case(in_o, run, t) && ok;
    std::printf("\nslowest: the longest one create(), connect (its stub seen, up to 2 s, then async_connect and its return)\n"
                "or destroy() took, the one still under way included; process at end: the operation under way at the\n"
                "end and how long it had taken.\n");
    return ok;
}

// ---- flood ----

namespace {

bool flood_case(const options& in_o, unsigned in_run, double in_seconds, const table& in_table) {
    flow_host h("flow_flood", memsize_or(in_o, 256 * c_mib), in_o.log);
    if (!h.start()) return false;
    std::string stubs;
    roles r;  // call stub, caller, the publishers, the subscribers
    // The caller's stub uses id 50, clear of the publishers' ids, which start at 1.
    r.push_back(h.role({"--call-stub", c_domain, "50"}));
    // A gap of 0 makes the caller call back to back.
    r.push_back(h.role({"--caller", c_domain, c_local, "50", "0", "1"}));
    for (unsigned p = 1; p <= in_o.publishers; ++p) {
        r.push_back(h.role({"--event-stub", c_domain, std::to_string(p), "64"}));
        // stubs lists every publisher's id, e.g. "1,2" for two, and each subscriber holds a proxy
        // of each.
        stubs += (p > 1 ? "," : "") + std::to_string(p);
    }
    add_roles(h, r, in_o.n, {"--event-subs", c_domain, c_local, stubs, std::to_string(in_o.publishers), "0"});
    if (!all_started(r)) return false;
    // The publishers are r[2] on, and each goes flat out.
    for (unsigned p = 0; p < in_o.publishers; ++p) r[2 + p]->ask("go 0", "going");
    pause_s(1);
    std::vector<reading> from;
    // Each publisher's count is taken before the calls start, so its rate spans the whole run.
    for (unsigned p = 0; p < in_o.publishers; ++p) from.push_back(read_count(*r[2 + p], 0));
    // The caller's baseline is taken before "go", so every call of the run counts.
    const std::vector<std::string> before = r[1]->state();
    r[1]->ask("go", "going");
    pause_s(in_seconds);
    const std::vector<std::string> after = r[1]->state();
    double events = 0;
    for (unsigned p = 0; p < in_o.publishers; ++p) events += per_s(from[p], read_count(*r[2 + p], 0));
    const std::string codes = codes_since(after.size() > 3 ? after[3] : "-", before.size() > 3 ? before[3] : "-");
    const unsigned long calls = word_number(after, 0) - word_number(before, 0);
    // Picks one code from the counts since the baseline and shows it against all calls: 30 refused
    // of 600 calls is 5.0 %.
    const unsigned long refused = code_count(codes, "0x40000004");
    in_table.row({std::to_string(in_run), std::to_string(calls),
                  std::to_string(refused) + " (" + fixed(calls ? 100.0 * refused / calls : 0, 1) + " %)",
                  std::to_string(calls - (word_number(after, 1) - word_number(before, 1))), codes,
                  std::to_string(word_number(after, 4)), std::to_string(word_number(after, 2)), fixed(events)});
    return true;
}

}  // namespace

bool run_flood(const options& in_o) {
    // A --seconds of 0 runs for 20 s.
    const double seconds = in_o.seconds > 0 ? in_o.seconds : 20;
    std::printf("%u 64 B event stubs (one process each) flat out to %u subscriber processes (a proxy of each stub\n"
                "each); a call pair of two other processes calling back to back with a 1 s limit; %.0f s a run, %lu MiB.\n\n",
                in_o.publishers, in_o.n, seconds, memsize_or(in_o, 256 * c_mib) / c_mib);
    const table t({"run", "calls", "refused 0x40000004", "failed", "codes", "median call ms", "longest call ms",
                   "pub ev/s (all)"});
    bool ok = true;
    for (unsigned run = 1; run <= in_o.runs; ++run) ok = flood_case(in_o, run, seconds, t) && ok;
    return ok;
}

// ---- freeze ----

namespace {

// A lock's name without the count of its waiters.
std::string lock_name(const std::string& in_held) { return in_held.substr(0, in_held.rfind('(')); }

}  // namespace

bool run_freeze(const options& in_o) {
    std::printf("A command stub kept busy by a poster (1 KiB, flat out), stopped %u times for %.1f s, 1 s apart; a read of\n"
                "the memory's counters every 20 ms from a probe, and calls 10 ms apart (1 s limit) between two other\n"
                "processes; a stop froze the host when a read waited over 1 s. %lu MiB.\n\n",
                in_o.stops, in_o.freeze_s, memsize_or(in_o, 256 * c_mib) / c_mib);
    flow_host h("flow_freeze", memsize_or(in_o, 256 * c_mib), in_o.log);
    if (!h.start()) return false;
    roles r;  // command stub, poster, call stub, caller
    // The command stub's on_sync takes 0 ms, and the poster sends it 1 KiB flat out.
    r.push_back(h.role({"--cmd-stub", c_domain, "1", "0"}));
    r.push_back(h.role({"--cmd-poster", c_domain, c_local, "1", "0", "1024"}));
    r.push_back(h.role({"--call-stub", c_domain, "2"}));
    // The caller calls every 10 ms with a 1 s limit.
    r.push_back(h.role({"--caller", c_domain, c_local, "2", "10", "1"}));
    if (!all_started(r)) return false;
    r[1]->ask("go 0", "going");
    r[3]->ask("go", "going");
    // The counters are read every 20 ms; each read's wait shows in the windows taken below.
    h.memory().start(20);
    pause_s(1);
    const std::vector<std::string> calls_before = r[3]->state();
    unsigned froze = 0;
    double longest = 0;
    std::map<std::string, unsigned> held_when_frozen;
    // Each stop goes: stop, the locks at halfway, SIGCONT at --freeze-s, then 1 s before the
    // window is read, which also spaces the stops 1 s apart.
    for (unsigned i = 1; i <= in_o.stops; ++i) {
        const std::int64_t from = now_ns();
        stop_process(r[0]->pid());
        pause_s(in_o.freeze_s / 2 - seconds_since(from));  // the others have come to wait by then
        const std::vector<std::string> held = locks_waited_for(h.host(), {r[0]->pid()});
        pause_s(in_o.freeze_s - seconds_since(from));
        kill(r[0]->pid(), SIGCONT);
        const std::int64_t to = now_ns();
        // Lets a read that was still waiting when the process resumed finish before the stop's
        // window is read.
        pause_s(1);
        const memory_window w = h.memory().between(from, to);
        longest = std::max(longest, w.longest_wait_s);
        std::string names;
        for (const std::string& l : held) names += " " + l;
        // A read that waited over 1 s counts the stop as a freeze.
        if (w.longest_wait_s > 1) {
            ++froze;
            std::set<std::string> locks;  // a lock held twice counts once
            for (const std::string& l : held) locks.insert(lock_name(l));
            // Counts, for each lock, the frozen stops in which it was waited for; the map keeps
            // the names sorted for the cell.
            for (const std::string& l : locks) ++held_when_frozen[l];
        }
        // Printed for each stop as it goes, above the table.
        std::printf("stop %2u: longest read %.2f s, waited for:%s\n", i, w.longest_wait_s, names.empty() ? " none" : names.c_str());
    }
    std::string locks;
    // Joined as "name count, name count" in name order.
    for (const auto& l : held_when_frozen) locks += (locks.empty() ? "" : ", ") + l.first + " " + std::to_string(l.second);
    const std::vector<std::string> calls_after = r[3]->state();
    std::printf("\n");
    const table t({"stops", "froze the host", "locks waited for in those stops (times)", "longest read s",
                   "calls failed", "median call ms", "longest call ms"});
    t.row({std::to_string(in_o.stops), std::to_string(froze), locks.empty() ? "-" : locks, fixed(longest, 2),
           calls_since(calls_after, calls_before), std::to_string(word_number(calls_after, 4)),
           std::to_string(word_number(calls_after, 2))});
    std::printf("\nlocks waited for: halfway through a stop, the flocks /proc/locks shows held while others wait for\n"
                "them, as holder:name(+processes waiting), by their names in the host's /dev/shm; a freeze without one\n"
                "waited on a lock that /proc/locks does not show (one in shared memory).\n");
    return true;
}

}  // namespace flow
