// Event fan-out through the real service and centers in private hosts (fresh network
// namespaces and /dev/shm, joined by a veth pair; needs root), beside ZeroMQ PUB/SUB with the
// same subscribers and payloads (ipc:// on one host, tcp:// over the same veth across two),
// once unbounded (high-water marks 0: nothing dropped) and once with its default high-water
// mark of 1000 (what a PUB/SUB user gets: beyond it the publisher drops).
//
// One publisher on host A; N = 1, 4, 16 subscribers on host A (one host) or host B (two
// hosts), as N processes with one subscriber each or as one process with N of them; payloads
// of 0 B, 1 KiB and 60 KiB. The three systems of a row take turns (bench_series.h), each with
// a paced phase (one event every 2 ms, 60 KiB every 4 ms: the publisher's time in event(), the
// publish-to-on_event latency) and a burst (as fast as the publisher goes: what arrived, in
// order or not, and the events per second each subscriber received, from the first publish to
// its last arrival). Kova's publisher tries an event again while the packet memory is full.
//
//   event_bench [options]     the comparison; options (bench_series.h): --paced n (500 a row),
//                             --burst n (5000, a quarter at 60 KiB), --log yes|no (yes),
//                             --hosts one|two|all, --n 1,4,16, --sizes 0,1024,61440,
//                             --layout processes|one|all, --rounds n (2; counts shared out)
//   event_bench --syscalls <events> [options]
//                             one host, Kova alone, a burst of <events> (--sizes: the first,
//                             default 1 KiB) to N subscribers (--n: the largest, default 16;
//                             --layout one: in one process): flock and futex calls, context
//                             switches and CPU time per event of the publisher, the
//                             subscribers, the center and the service (perf stat, attached;
//                             EVENT_BENCH_PERF_RECORD=<file> records a profile as well)
//   event_bench --pairs 1,2,4,8 [options]
//                             many publishers at once instead of the fan-out rows: K publisher
//                             processes (stubs 1 to K of one domain), each to a subscriber
//                             process of its own, beside K ZeroMQ PUB/SUB pairs over ipc://: the
//                             host's total and each pair's rate (--sizes, --burst per publisher,
//                             --log, --rounds; no paced phase)
//   event_bench --fan-in 1,4 [options]
//                             the same, K publishers to one subscriber process holding K proxies
//                             (ZeroMQ: one process with K SUB sockets, a thread each)
//   event_bench --syscalls <events> --pairs K | --fan-in K [options]
//                             the counts of a burst of <events> from each of K publishers
//                             (KOVA_BENCH_HEAP_PROBES=1: heap operations and walks as well)
//   event_bench --kova-pub <domain> [stub id]        (inside a host) the event stub (default 1)
//   event_bench --kova-sub <domain> <ip> <count> [stub ids a,b,...]
//                             count event proxies, proxy k of stub k modulo the list (default 1)
//   event_bench --zmq-pub|--zmq-sub ...              the ZeroMQ roles (bench_series.h)
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Kova/kova.h>

#include "bench_pairs.h"
#include "bench_series.h"
#include "bench_syscalls.h"

namespace {

using namespace kova_bench;

const Kova::domain_t c_domain = 7320;
const Kova::object_id_t c_stub_id = 1;
const Kova::msg_code_t c_code = 1;
const std::vector<size_t> c_sizes{0, 1024, 61440};
const std::string c_ip_a = "10.231.19.1";
const std::string c_ip_b = "10.231.19.2";
const int c_zmq_port = 7321;  // and the next one for the default high-water mark

// ---- Kova ----

class bench_stub : public Kova::kova_object_event {
public:
    bench_stub() : kova_object_event(c_code) {}
    using kova_object_event::event;
    using kova_object_event::get_client_count;
};

int run_kova_pub(Kova::domain_t in_domain, Kova::object_id_t in_stub) {
    return run_kova_publisher<bench_stub>([&](bench_stub& io_stub) { return io_stub.create(in_domain, in_stub); },
                                          [](bench_stub& io_stub, const void* pin_data, Kova::pksize_t in_size) {
                                              return in_size ? io_stub.event(pin_data, in_size) : io_stub.event();
                                          });
}

class bench_proxy : public Kova::kova_proxy_object_event {
public:
    bench_proxy(recorder& in_recorder, completion& in_done)
        : kova_proxy_object_event(c_code), m_recorder(in_recorder), m_done(in_done) {}

private:
    void on_event(const void* pin_data, const Kova::pksize_t& in_size, const double&) override {
        if (m_recorder.arrive(pin_data, in_size)) m_done.one_done();
    }
    recorder& m_recorder;
    completion& m_done;
};

int run_kova_sub(Kova::domain_t in_domain, const char* in_ip, unsigned in_count,
                 const std::vector<Kova::object_id_t>& in_stubs) {
    return run_kova_subscribers<bench_proxy>(in_domain, in_ip, in_stubs, in_count, [](bench_proxy& in_p) {
        return in_p.async_connect_return(in_p.async_connect(5.0), nullptr);
    });
}

// ---- The comparison ----

// N subscribers in in_host as N processes or one: Kova's of the stub on in_where, or
// ZeroMQ's (high-water mark in_hwm) of the endpoint in_where.
void start_subscribers(system_under_test& io_sys, kova_test::private_host& in_host, const std::string& in_where,
                       int in_hwm, unsigned in_n, bool in_one_process) {
    const std::string count = std::to_string(in_one_process ? in_n : 1);
    io_sys.subs.start(in_host,
                      io_sys.kind == "kova"
                          ? std::vector<std::string>{self_path(), "--kova-sub", std::to_string(c_domain), in_where, count}
                          : std::vector<std::string>{self_path(), "--zmq-sub", "sub", std::to_string(in_hwm), in_where,
                                                     count},
                      in_one_process ? 1 : in_n, in_one_process ? in_n : 1);
}

int run_all(const series_options& in_o) {
    if (!private_hosts_available()) return 1;
    const time_dir times("event_bench_times");
    const std::string& dir = times.path();
    print_plan("event fan-out (events)", in_o, "8 listener threads per process");
    bench_hosts hosts(in_o.log, "event_bench", in_o.two_hosts, c_ip_a, c_ip_b);
    if (!hosts.ok()) return 1;
    kova_test::child_process kova_pub = hosts.a().spawn({self_path(), "--kova-pub", std::to_string(c_domain)});
    if (answer(kova_pub, "", "ready", 60.0).empty()) {
        std::printf("the publisher did not start: %s\n", kova_pub.output().c_str());
        return 1;
    }
    // The ZeroMQ publishers: unbounded, and with the default high-water mark.
    const int hwms[] = {c_zmq_unbounded, c_zmq_default_hwm};
    kova_test::child_process zmq_pubs[2];
    std::string ipc[2], tcp[2];
    for (int z = 0; z < 2; ++z) {
        ipc[z] = "ipc://" + dir + "/pub" + std::to_string(hwms[z]) + ".ipc";
        tcp[z] = "tcp://" + c_ip_a + ":" + std::to_string(c_zmq_port + z);
        std::vector<std::string> endpoints{ipc[z]};
        if (in_o.two_hosts) endpoints.push_back(tcp[z]);
        zmq_pubs[z] = start_zmq_pub(hosts.a(), "pub", hwms[z], endpoints);
    }
    series_table<series_row> table("events");
    table.add_ratios("zmq", "Z");
    table.print_head();
    series s(in_o, dir);
    const std::vector<size_t> sizes = in_o.sizes.empty() ? c_sizes : in_o.sizes;
    for (bool two : {false, true}) {
        if (two ? !in_o.two_hosts : !in_o.one_host) continue;
        kova_test::private_host& sub_host = two ? hosts.b() : hosts.a();
        const char* scope = two ? "two hosts" : "one host";
        for (bool one_process : {false, true}) {
            if (one_process ? !in_o.one_process : !in_o.processes) continue;
            for (unsigned n : in_o.fan_outs) {
                std::vector<system_under_test> systems(1);
                systems[0].name = "Kova event";
                systems[0].kind = "kova";
                systems[0].pub = &kova_pub;
                start_subscribers(systems[0], sub_host, two ? c_ip_a : "127.0.0.1", 0, n, one_process);
                for (int z = 0; z < 2; ++z) {
                    if (zmq_pubs[z].pid() <= 0) continue;
                    systems.emplace_back();
                    system_under_test& sys = systems.back();
                    sys.name = std::string(two ? "ZMQ tcp" : "ZMQ ipc") + " hwm " + std::to_string(hwms[z]);
                    sys.kind = z == 0 ? "zmq" : "zmq1000";
                    sys.pub = &zmq_pubs[z];
                    start_subscribers(sys, sub_host, two ? tcp[z] : ipc[z], hwms[z], n, one_process);
#ifdef KOVA_BENCH_ZMQ
                    warm_up(zmq_pubs[z], sys.subs, dir);
#endif
                }
                series_row key;
                key.hosts = scope;
                key.layout = one_process ? "1 process" : "N processes";
                key.n = n;
                for (size_t size : sizes) {
                    key.size = size;
                    table.print(s.run_rows(systems, key, [](system_under_test&, series_row&, bool) {}));
                }
                for (system_under_test& sys : systems) sys.subs.stop();
            }
        }
    }
    print_ratio_legend();
    stop_publisher(kova_pub);
    for (auto& z : zmq_pubs) stop_publisher(z);
    return 0;
}

// ---- Many publishers: K pairs, K publishers to one subscriber process ----

struct many_publishers {
    std::vector<unsigned> pairs, fan_ins;  // the K of each row
};

// Kova's K publishers (stubs 1 to K of one domain) or ZeroMQ's (unbounded, each bound to an
// ipc:// endpoint of its own), with K subscriber processes, subscriber j of publisher j, or
// with one process holding K subscribers (in_fan_in); false when a process did not start.
bool start_many(publisher_set& io_set, kova_test::private_host& in_host, unsigned in_k, bool in_fan_in,
                const std::string& in_dir) {
    const bool kova = io_set.kind == "kova";
    const std::string domain = std::to_string(c_domain);
    std::vector<std::string> where;  // publisher j's stub id or endpoint
    for (unsigned j = 0; j < in_k; ++j)
        where.push_back(kova ? std::to_string(c_stub_id + j) : "ipc://" + in_dir + "/many" + std::to_string(j) + ".ipc");
    const bool started = io_set.start_publishers(in_host, in_k, [&](unsigned j) {
        return kova ? std::vector<std::string>{self_path(), "--kova-pub", domain, where[j]}
                    : std::vector<std::string>{self_path(), "--zmq-pub", "pub", std::to_string(c_zmq_unbounded),
                                               where[j]};
    });
    if (!started) return false;
    const auto sub_argv = [&](const std::string& in_where, unsigned in_count) {
        return kova ? std::vector<std::string>{self_path(), "--kova-sub", domain, "127.0.0.1", std::to_string(in_count),
                                               in_where}
                    : std::vector<std::string>{self_path(), "--zmq-sub", "sub", std::to_string(c_zmq_unbounded),
                                               in_where, std::to_string(in_count)};
    };
    std::vector<std::vector<std::string>> argvs;
    if (in_fan_in) {
        std::string all;
        for (const std::string& w : where) all += (all.empty() ? "" : ",") + w;
        argvs.push_back(sub_argv(all, in_k));
    } else {
        for (const std::string& w : where) argvs.push_back(sub_argv(w, 1));
    }
    if (!io_set.subs.start_each(in_host, argvs, in_fan_in ? in_k : 1)) return false;
#ifdef KOVA_BENCH_ZMQ
    if (!kova) warm_up(io_set.publishers(), io_set.subs, in_dir);
#endif
    return true;
}

// The rows of --pairs and --fan-in: for each K and payload, Kova and ZeroMQ take turns, each
// round every publisher of a system bursting at once.
int run_many(const series_options& in_o, const many_publishers& in_many) {
    if (!private_hosts_available()) return 1;
    const time_dir times("event_bench_times");
    const std::string& dir = times.path();
    std::printf("many publishers on one host (events): bursts of %lu per publisher (%lu above 4 KiB), in %u rounds\n"
                "with the systems taking turns; Kova: service and center, LOG=%s, one domain, publisher j is stub j;\n"
                "ZeroMQ: PUB/SUB over ipc://, high-water marks 0; fan-in: one subscriber process with a subscriber\n"
                "(Kova proxy, ZeroMQ SUB socket on a thread of its own) per publisher\n",
                in_o.burst, std::max(1ul, in_o.burst / 4), in_o.rounds, in_o.log.c_str());
    bench_hosts hosts(in_o.log, "event_bench", false, c_ip_a, c_ip_b);
    if (!hosts.ok()) return 1;
    pairs_table table;
    table.print_head();
    const std::vector<size_t> sizes = in_o.sizes.empty() ? c_sizes : in_o.sizes;
    std::uint32_t run = 0;
    for (bool fan_in : {false, true})
        for (unsigned k : fan_in ? in_many.fan_ins : in_many.pairs) {
            publisher_set systems[2];
            systems[0].name = "Kova event";
            systems[0].kind = "kova";
            systems[1].name = "ZMQ ipc";
            systems[1].kind = "zmq";
            for (publisher_set& sys : systems)
                if (!start_many(sys, hosts.a(), k, fan_in, dir)) sys.stop();
            for (size_t size : sizes) {
                pairs_row rows[2];
                for (int s = 0; s < 2; ++s) {
                    rows[s].layout = fan_in ? "fan-in" : "pairs";
                    rows[s].system = systems[s].name;
                    rows[s].kind = systems[s].kind;
                    rows[s].k = k;
                    rows[s].size = size;
                    rows[s].failed = !systems[s].ok();
                }
                const unsigned long burst = std::max(1ul, (size > 4096 ? in_o.burst / 4 : in_o.burst) / in_o.rounds);
                for (unsigned round = 0; round < in_o.rounds; ++round)
                    for (int turn = 0; turn < 2; ++turn) {
                        const int s = round % 2 ? 1 - turn : turn;
                        if (!rows[s].failed)
                            rows[s].add(burst_all(systems[s].publishers(), systems[s].subs, size, burst, ++run, dir));
                    }
                table.print({rows[0], rows[1]});
            }
        }
    pairs_table::print_legend();
    return 0;
}

// --syscalls with --pairs or --fan-in: Kova alone, the first K of the list.
int run_many_syscalls(unsigned long in_events, const series_options& in_o, const many_publishers& in_many) {
    const bool fan_in = in_many.pairs.empty();
    const unsigned k = fan_in ? in_many.fan_ins.front() : in_many.pairs.front();
    const size_t size = in_o.sizes.empty() ? 1024 : in_o.sizes.front();
    const time_dir times("event_bench_times");
    bench_hosts hosts(in_o.log, "event_bench", false, c_ip_a, c_ip_b);
    if (!hosts.ok()) return 1;
    publisher_set sys;
    sys.kind = "kova";
    if (!start_many(sys, hosts.a(), k, fan_in, times.path())) return 1;
    const std::string what = fan_in ? "one subscriber process holding a proxy of each" : "a subscriber process each";
    return count_burst(hosts.a(), sys.publishers(), sys.subs, size, in_events, times.path(),
                       std::getenv("EVENT_BENCH_PERF_RECORD"), what, in_o.log);
}

// ---- Kernel round trips per event ----

int run_syscalls(unsigned long in_events, const series_options& in_o, const many_publishers& in_many) {
    if (!private_hosts_available()) return 1;
    if (!in_many.pairs.empty() || !in_many.fan_ins.empty()) return run_many_syscalls(in_events, in_o, in_many);
    const unsigned n = in_o.fan_outs.empty() ? 16 : *std::max_element(in_o.fan_outs.begin(), in_o.fan_outs.end());
    const size_t size = in_o.sizes.empty() ? 1024 : in_o.sizes.front();
    const bool one_process = !in_o.processes;
    const time_dir times("event_bench_times");
    const std::string& dir = times.path();
    bench_hosts hosts(in_o.log, "event_bench", false, c_ip_a, c_ip_b);
    if (!hosts.ok()) return 1;
    kova_test::child_process pub = hosts.a().spawn({self_path(), "--kova-pub", std::to_string(c_domain)});
    if (answer(pub, "", "ready", 60.0).empty()) {
        std::printf("the publisher did not start: %s\n", pub.output().c_str());
        return 1;
    }
    system_under_test sys;
    sys.kind = "kova";
    start_subscribers(sys, hosts.a(), "127.0.0.1", 0, n, one_process);
    if (sys.subs.processes.empty()) return 1;
    const std::string what = std::to_string(n) + " subscribers (" +
                             (one_process ? std::string("one process") : std::string("a process each")) + ")";
    const int status =
        count_burst(hosts.a(), pub, sys.subs, size, in_events, dir, std::getenv("EVENT_BENCH_PERF_RECORD"), what, in_o.log);
    sys.subs.stop();
    stop_publisher(pub);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--kova-pub") == 0)
        return run_kova_pub(static_cast<Kova::domain_t>(std::atoi(argv[2])),
                            static_cast<Kova::object_id_t>(argc == 4 ? std::atoi(argv[3]) : c_stub_id));
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "--kova-sub") == 0) {
        std::vector<Kova::object_id_t> stubs;
        for (size_t id : parse_list(argc == 6 ? argv[5] : "")) stubs.push_back(static_cast<Kova::object_id_t>(id));
        if (stubs.empty()) stubs.push_back(c_stub_id);
        return run_kova_sub(static_cast<Kova::domain_t>(std::atoi(argv[2])), argv[3],
                            static_cast<unsigned>(std::atoi(argv[4])), stubs);
    }
    const int zmq = run_zmq_role(argc, argv);
    if (zmq >= 0) return zmq;
    // --pairs and --fan-in are this benchmark's own; the rest are the shared options.
    many_publishers many;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const bool pairs = std::strcmp(argv[i], "--pairs") == 0, fan_in = std::strcmp(argv[i], "--fan-in") == 0;
        if ((pairs || fan_in) && i + 1 < argc) {
            for (size_t k : parse_list(argv[++i]))
                if (k > 0) (pairs ? many.pairs : many.fan_ins).push_back(static_cast<unsigned>(k));
        } else {
            rest.push_back(argv[i]);
        }
    }
    const int n = static_cast<int>(rest.size());
    series_options o;
    if (n >= 3 && std::strcmp(rest[1], "--syscalls") == 0)
        return parse_options(n, rest.data(), 3, o)
                   ? run_syscalls(std::max(1ul, std::strtoul(rest[2], nullptr, 10)), o, many)
                   : 2;
    if (!parse_options(n, rest.data(), 1, o)) return 2;
    return many.pairs.empty() && many.fan_ins.empty() ? run_all(o) : run_many(o, many);
}
