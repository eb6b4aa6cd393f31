// Flow control under a stopped, slow or flooding application, on one private host and across
// two joined by a veth pair (fresh network namespaces and /dev/shm; needs root), through the
// real service and centers with applications on the SDK's public interface (flow_roles.h).
// Each scenario prints one table row per case; the figures move with the machine's load.
//
//   flow_bench stopped [--stopped 1,3,4] [--subs 6] [--stop-s 15] [--free-s 5] [--after-s 10]
//                      [--end kill|cont]
//       8 MiB of packet memory, a 64 B event stub publishing flat out to --subs subscriber
//       processes, S of them stopped (SIGSTOP) for --stop-s, a call stream (1 s limit, 50 ms
//       apart) between two other processes: memory in use during the stop, the publisher's rate
//       before, during and after, the calls that failed, how long after the stopped ones were
//       killed (or continued) the blocks came back to what the publisher held without stops
//   flow_bench slow [--values 2000] [--burst-s 2] [--callback-ms 100] [--wait-s 30]
//       --values of 1 KiB over --burst-s to a subscriber whose on_sync takes --callback-ms, and
//       the same as posted commands (paced, and flat out) to a stub whose on_sync takes as
//       long: the number it is on 2 s after the burst, and when it reaches the last
//   flow_bench churn [--seconds 40] [--rate 500] [--churn 50] [--runs 1]
//       an event stub publishing --rate a second to a subscriber; one process makes and destroys
//       --churn event stubs a cycle, another --churn subscribed proxies of that stub; a call
//       stream beside: cycles, slowest destroy, the subscriber's rate, calls failed
//   flow_bench flood [--seconds 20] [--publishers 2] [--n 16] [--runs 1]
//       --publishers 64 B event stubs flat out to --n subscriber processes, and a call pair
//       calling back to back (1 s limit): calls refused with 0x40000004 and failed, of all
//   flow_bench freeze [--stops 25] [--freeze-s 2]
//       a command stub kept busy by a poster flat out, stopped --stops times for --freeze-s: how
//       many stops left a read of the packet memory's counters waiting over 1 s (the host's
//       memory lock held), which of its locks the stopped process held, and the calls (1 s
//       limit) of two other processes meanwhile
//   flow_bench tcp-burst [--bursts 3,10] [--n 16] [--cap-s 150]
//       two hosts: 8 B information values written flat out for each burst length on A to --n
//       subscriber processes on B over TCP, with a call stream from B to a stub on A: when the
//       last value arrived, calls failed, A's center's resident memory, whether the link ended
//   flow_bench udp-burst [--ks 1,4,16] [--sizes 8,1024,60000] [--udp-s 3] [--quiet-s 5]
//       two hosts: values written flat out for --udp-s over UDP then quiet, to K subscriber
//       processes on B: how many end on the last value; then 1 KiB commands posted flat out
//       over UDP from A to a stub on B for --udp-s: posts returned 0, received, the last
//   flow_bench all       every scenario in turn
// Every scenario takes --log yes|no (the service's LOG, default yes) and --memsize <bytes>
// (default 8 MiB for stopped, 256 MiB elsewhere).
//   flow_bench --event-stub|--info-stub|--cmd-poster|--event-subs|--info-subs|--cmd-stub|
//              --call-stub|--caller|--churn-stubs|--churn-proxies ...   the roles, inside a host
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "bench_hosts.h"
#include "flow_roles.h"
#include "flow_scenarios.h"

namespace flow {

table::table(const std::vector<std::string>& in_heads) {
    std::string head = "|", rule = "|";
    for (const std::string& h : in_heads) {
        m_widths.push_back(h.size());
        head += " " + h + " |";
        rule += std::string(h.size() + 2, '-') + "|";
    }
    std::printf("%s\n%s\n", head.c_str(), rule.c_str());
    std::fflush(stdout);
}

void table::row(const std::vector<std::string>& in_cells) const {
    std::string line = "|";
    for (size_t i = 0; i < in_cells.size(); ++i) {
        const size_t w = i < m_widths.size() ? m_widths[i] : 0;
        line += " " + std::string(w > in_cells[i].size() ? w - in_cells[i].size() : 0, ' ') + in_cells[i] + " |";
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string fixed(double in_value, int in_decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", in_decimals, in_value);
    return text;
}

std::map<std::string, unsigned long> parse_codes(const std::string& in_text) {
    std::map<std::string, unsigned long> out;
    std::istringstream in(in_text);
    for (std::string item; std::getline(in, item, ',');) {
        const size_t colon = item.find(':');
        if (colon != std::string::npos) out[item.substr(0, colon)] += std::strtoul(item.c_str() + colon + 1, nullptr, 10);
    }
    return out;
}

std::string codes_since(const std::string& in_after, const std::string& in_before) {
    std::map<std::string, unsigned long> before = parse_codes(in_before);
    std::string out;
    for (const auto& c : parse_codes(in_after))
        if (c.second > before[c.first]) out += (out.empty() ? "" : ",") + c.first + ":" + std::to_string(c.second - before[c.first]);
    return out.empty() ? "-" : out;
}

std::string calls_since(const std::vector<std::string>& in_now, const std::vector<std::string>& in_before) {
    const unsigned long calls = word_number(in_now, 0) - word_number(in_before, 0);
    const unsigned long ok = word_number(in_now, 1) - word_number(in_before, 1);
    return std::to_string(calls - ok) + " of " + std::to_string(calls) + " (" +
           codes_since(in_now.size() > 3 ? in_now[3] : "-", in_before.size() > 3 ? in_before[3] : "-") + ")";
}

unsigned long code_count(const std::string& in_text, const std::string& in_code) {
    const std::map<std::string, unsigned long> codes = parse_codes(in_text);
    const auto c = codes.find(in_code);
    return c == codes.end() ? 0 : c->second;
}

namespace {

std::vector<unsigned long> number_list(const std::string& in_text) {
    std::vector<unsigned long> out;
    std::istringstream in(in_text);
    for (std::string n; std::getline(in, n, ',');)
        if (!n.empty()) out.push_back(std::strtoul(n.c_str(), nullptr, 10));
    return out;
}

// Reads "--name value" pairs from argv[in_from]; false, with a message, on anything else.
bool parse_options(int argc, char** argv, int in_from, options& io_o) {
    for (int i = in_from; i < argc; i += 2) {
        const std::string key = argv[i], value = i + 1 < argc ? argv[i + 1] : "";
        const double x = std::atof(value.c_str());
        const unsigned u = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        const std::map<std::string, std::function<void()>> setters = {
            {"--log", [&] { io_o.log = value; }},
            {"--memsize", [&] { io_o.memsize = std::strtoul(value.c_str(), nullptr, 10); }},
            {"--seconds", [&] { io_o.seconds = x; }},
            {"--runs", [&] { io_o.runs = u; }},
            {"--stopped", [&] { io_o.stopped = number_list(value); }},
            {"--subs", [&] { io_o.subs = u; }},
            {"--stop-s", [&] { io_o.stop_s = x; }},
            {"--free-s", [&] { io_o.free_s = x; }},
            {"--after-s", [&] { io_o.after_s = x; }},
            {"--end", [&] { io_o.end_kill = value != "cont"; }},
            {"--values", [&] { io_o.values = u; }},
            {"--burst-s", [&] { io_o.burst_s = x; }},
            {"--callback-ms", [&] { io_o.callback_ms = x; }},
            {"--wait-s", [&] { io_o.wait_s = x; }},
            {"--churn", [&] { io_o.churn = u; }},
            {"--rate", [&] { io_o.rate = x; }},
            {"--publishers", [&] { io_o.publishers = u; }},
            {"--n", [&] { io_o.n = u; }},
            {"--stops", [&] { io_o.stops = u; }},
            {"--freeze-s", [&] { io_o.freeze_s = x; }},
            {"--bursts", [&] { io_o.bursts = number_list(value); }},
            {"--ks", [&] { io_o.ks = number_list(value); }},
            {"--sizes", [&] { io_o.sizes = number_list(value); }},
            {"--udp-s", [&] { io_o.udp_s = x; }},
            {"--quiet-s", [&] { io_o.quiet_s = x; }},
            {"--cap-s", [&] { io_o.cap_s = x; }},
        };
        const auto s = setters.find(key);
        if (s == setters.end() || i + 1 >= argc) {
            std::printf("unknown option or missing value: %s\n", key.c_str());
            return false;
        }
        s->second();
    }
    return true;
}

int usage() {
    std::printf("usage: flow_bench stopped|slow|churn|flood|freeze|tcp-burst|udp-burst|all [options]\n"
                "(the options are listed at the top of bench/flow_bench.cpp)\n");
    return 2;
}

}  // namespace
}  // namespace flow

int main(int argc, char** argv) {
    if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) {
        const int status = flow::run_role(argc, argv);
        if (status >= 0) return status;
    }
    if (argc < 2) return flow::usage();
    flow::options o;
    if (!flow::parse_options(argc, argv, 2, o)) return flow::usage();
    if (!kova_bench::private_hosts_available()) return 1;
    const std::string what = argv[1];
    const std::vector<std::pair<std::string, bool (*)(const flow::options&)>> scenarios = {
        {"stopped", flow::run_stopped}, {"slow", flow::run_slow},           {"churn", flow::run_churn},
        {"flood", flow::run_flood},     {"freeze", flow::run_freeze},       {"tcp-burst", flow::run_tcp_burst},
        {"udp-burst", flow::run_udp_burst},
    };
    bool known = false, ok = true;
    for (const auto& s : scenarios)
        if (what == "all" || what == s.first) {
            known = true;
            std::printf("\n## %s (LOG=%s)\n\n", s.first.c_str(), o.log.c_str());
            ok = s.second(o) && ok;
        }
    return !known ? flow::usage() : ok ? 0 : 1;
}
