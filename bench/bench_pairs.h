// Several publishers on one host bursting at once, each to subscribers of its own: K pairs of
// processes (publisher j to subscriber process j), or K publishers to one subscriber process
// that holds K subscribers (subscriber j of publisher j). What the host carries in all and what
// each pair gets while the others run beside it, every burst checked whole and in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "bench_series.h"

namespace kova_bench {

// One system's publishers and subscriber processes in one layout. Subscriber j (in the order
// subscribers::for_each visits them) gets publisher j's values.
struct publisher_set {
    std::string name, kind;
    std::vector<kova_test::child_process> pubs;
    subscribers subs;

    publisher_set() = default;
    publisher_set(const publisher_set&) = delete;
    publisher_set& operator=(const publisher_set&) = delete;
    ~publisher_set() { stop(); }

    // Starts in_count publishers of in_pub_argv(j) in in_host and waits for each to say
    // "ready"; false (with a message) when one did not.
    template <typename argv_t>
    bool start_publishers(kova_test::private_host& in_host, unsigned in_count, argv_t in_pub_argv) {
        for (unsigned j = 0; j < in_count; ++j) pubs.push_back(in_host.spawn(in_pub_argv(j)));
        for (auto& p : pubs)
            if (answer(p, "", "ready", 60.0).empty()) {
                std::printf("a publisher did not start: %s\n", p.output().c_str());
                return false;
            }
        return true;
    }
    std::vector<kova_test::child_process*> publishers() {
        std::vector<kova_test::child_process*> out;
        for (auto& p : pubs) out.push_back(&p);
        return out;
    }
    bool ok() const { return !pubs.empty() && !subs.processes.empty(); }
    void stop() {
        subs.stop();
        for (auto& p : pubs) stop_publisher(p);
        pubs.clear();
    }
};

// What one burst of every publisher at once delivered.
struct burst_result {
    bool ok = false;
    collected got;
    size_t received = 0, expected = 0, taken_lost = 0;
    unsigned long failures = 0;
    bool last = true;
    double host_rate = 0;             // every value received, from the first send to the last arrival
    std::vector<double> pair_rates;   // subscriber j's values, from publisher j's first send to its last arrival
    double longest_publish_s = 0;     // the slowest publisher's burst
};

// Every publisher of in_pubs bursts in_count values of in_size at once (run in_run) to its
// subscriber among in_subs; the send times of publisher j go to <in_dir>/sent.j.
inline burst_result burst_all(const std::vector<kova_test::child_process*>& in_pubs, subscribers& in_subs,
                              size_t in_size, unsigned long in_count, std::uint32_t in_run, const std::string& in_dir) {
    burst_result r;
    const std::string sent = in_dir + "/sent.", got = in_dir + "/got";
    if (in_pubs.empty() || !in_subs.arm(in_size, in_count, in_run, got)) return r;
    std::vector<std::string> commands;
    std::vector<size_t> from;
    for (size_t j = 0; j < in_pubs.size(); ++j) {
        commands.push_back(rate_command(in_size, in_count, in_run, sent + std::to_string(j)));
        from.push_back(publish_start(*in_pubs[j], commands[j]));
    }
    bool published = true;
    for (size_t j = 0; j < in_pubs.size(); ++j) {
        const publish_answer a = publish_wait(*in_pubs[j], commands[j], from[j]);
        published = published && a.ok;
        r.failures += a.failures;
        r.longest_publish_s = std::max(r.longest_publish_s, a.total_ns / 1e9);
    }
    r.got = in_subs.collect();
    if (!published || !r.got.answered) return r;
    std::int64_t first_all = std::numeric_limits<std::int64_t>::max(), last_all = 0;
    size_t j = 0;
    in_subs.for_each(got, [&](const std::vector<std::int64_t>& in_times) {
        const std::vector<std::int64_t> sends = read_times(sent + std::to_string(j++ % in_pubs.size()));
        const std::int64_t first = sends.empty() ? 0 : std::llabs(sends.front());
        const arrivals a = count_arrivals(in_times);
        const size_t here = a.count;
        const std::int64_t last = a.last;
        r.received += here;
        r.expected += in_count;
        r.pair_rates.push_back(here && last > first ? here / ((last - first) / 1e9) : 0);
        if (in_size >= 8) r.last = has_last_taken(sends, in_times, &r.taken_lost) && r.last;
        if (first) first_all = std::min(first_all, first);
        last_all = std::max(last_all, last);
    });
    if (r.received && last_all > first_all) r.host_rate = r.received / ((last_all - first_all) / 1e9);
    r.ok = true;
    return r;
}

// One system's figures of one layout, K and payload, gathered over the rounds.
struct pairs_row {
    std::string layout, system, kind;
    unsigned k = 0;
    size_t size = 0;
    bool failed = false;
    size_t received = 0, expected = 0, taken_lost = 0;
    unsigned long failures = 0, duplicates = 0;
    bool in_order = true, last = true;
    std::vector<double> host_rates;
    std::vector<double> pair_sums;  // per pair, summed over the rounds
    unsigned rounds = 0;

    void add(const burst_result& in_b) {
        if (!in_b.ok) {
            failed = true;
            return;
        }
        received += in_b.received;
        expected += in_b.expected;
        taken_lost += in_b.taken_lost;
        failures += in_b.failures;
        duplicates += in_b.got.duplicates;
        in_order = in_order && in_b.got.in_order;
        last = last && in_b.last;
        host_rates.push_back(in_b.host_rate);
        pair_sums.resize(std::max(pair_sums.size(), in_b.pair_rates.size()), 0.0);
        for (size_t j = 0; j < in_b.pair_rates.size(); ++j) pair_sums[j] += in_b.pair_rates[j];
        ++rounds;
    }
    bool ok() const { return !failed && rounds > 0; }
    double host() const {
        double s = 0;
        for (double h : host_rates) s += h;
        return host_rates.empty() ? 0 : s / host_rates.size();
    }
};

// The rows of the layouts, printed as they come, with Kova's host total over ZeroMQ's of the
// same layout, K and payload, and over its own with K = 1.
class pairs_table {
public:
    void print_head() const {
        std::printf("| layout  |  K | payload | system       | received / expected | order | last | lost | fail |"
                    " host ev/s | each pair ev/s | Z host | host/K=1 |\n"
                    "|---------|----|---------|--------------|---------------------|-------|------|------|------|"
                    "-----------|----------------|--------|----------|\n");
        std::fflush(stdout);
    }
    // Keeps in_rows (the systems of one layout, K and payload) and prints them.
    void print(const std::vector<pairs_row>& in_rows) {
        m_rows.insert(m_rows.end(), in_rows.begin(), in_rows.end());
        for (const pairs_row& r : in_rows) print_row(r);
    }
    static void print_legend() {
        std::printf("host ev/s: every value the subscribers received in a burst over the time from the first\n"
                    "publisher's first send to the last arrival (mean over the rounds); each pair ev/s: subscriber\n"
                    "j's values over the time from publisher j's first send to its last arrival; Z host: Kova's host\n"
                    "total over ZeroMQ's in the same layout, K and payload; host/K=1: the host total over the same\n"
                    "system's with one publisher (one publisher to one subscriber, whichever layout); order, last, lost,\n"
                    "fail as in the fan-out table.\n");
        std::fflush(stdout);
    }

private:
    void print_row(const pairs_row& in_r) const {
        if (!in_r.ok()) {
            std::printf("| %-7s | %2u | %7s | %-12s | failed |\n", in_r.layout.c_str(), in_r.k,
                        size_text(in_r.size).c_str(), in_r.system.c_str());
            std::fflush(stdout);
            return;
        }
        std::string each;
        for (double s : in_r.pair_sums) each += (each.empty() ? "" : " ") + figure(s / in_r.rounds, "%.0f");
        std::printf("| %-7s | %2u | %7s | %-12s | %19s | %5s | %4s | %4zu | %4lu | %9.0f | %s | %6s | %8s |\n",
                    in_r.layout.c_str(), in_r.k, size_text(in_r.size).c_str(), in_r.system.c_str(),
                    (std::to_string(in_r.received) + " / " + std::to_string(in_r.expected)).c_str(),
                    in_r.in_order ? "yes" : "NO", in_r.last ? "yes" : "NO", in_r.taken_lost, in_r.failures,
                    in_r.host(), each.c_str(), in_r.kind == "kova" ? ratio_to(in_r, "zmq", 0).c_str() : "-",
                    ratio_to(in_r, in_r.kind, 1).c_str());
        std::fflush(stdout);
    }

    // in_r's host total over that of the row of kind in_kind and the same payload, with K in_k
    // (0: in_r's own K, and its layout; with K = 1 both layouts are the same); "-" without one.
    std::string ratio_to(const pairs_row& in_r, const std::string& in_kind, unsigned in_k) const {
        const unsigned k = in_k ? in_k : in_r.k;
        for (bool same_layout : {true, false})
            for (const pairs_row& z : m_rows)
                if (z.ok() && z.kind == in_kind && (z.layout == in_r.layout) == same_layout && z.size == in_r.size &&
                    z.k == k && z.host() > 0 && (same_layout || k == 1))
                    return figure(in_r.host() / z.host(), "%.3g");
        return "-";
    }
    std::vector<pairs_row> m_rows;
};

}  // namespace kova_bench
