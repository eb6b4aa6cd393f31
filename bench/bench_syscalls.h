// Flock and futex calls, context switches and CPU time of every thread of a set of processes,
// counted by perf stat attached to them (needs root and perf): how many kernel round trips a
// packet costs, which a ratio to a peer cannot show.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_hosts.h"
#include "bench_pairs.h"
#include "bench_series.h"
#include "private_host.h"
#include "test_process.h"

namespace kova_bench {

struct syscall_counts {
    double flock = 0, futex = 0, switches = 0, cpu_ms = 0;
    double heap_ops = 0, walks = 0;  // with heap_probes
};

// Uprobes on the packet heap's operations (allocation, release, reference, count query) and on
// its whole-heap walk, in every program file of the host that holds them: the SDK library, the
// center and the service each have a copy of their own. perf stat counts them like system
// calls: heap operations and walks per value, which no system call shows (the heap lock is
// taken without a flock while a thread of the process already holds it). Removed with this.
class heap_probes {
public:
    heap_probes() = default;
    heap_probes(const heap_probes&) = delete;
    heap_probes& operator=(const heap_probes&) = delete;
    ~heap_probes() { remove(); }

    // Probes the files that in_pids have mapped; the events to count, "" when none took.
    std::string add(const std::vector<pid_t>& in_pids) {
        static const char* const s_functions[][2] = {
            {"alloc", "_ZN4Pimo6Memory18class_heap_manager12alloc_lockedEjjRKPKci"},
            {"release", "_ZN4Pimo6Memory18class_heap_manager15release_checkedEPvb"},
            {"add_ref", "_ZN4Pimo6Memory18class_heap_manager14add_ref_lockedEPvRKPKci"},
            {"get_ref", "_ZN4Pimo6Memory18class_heap_manager7get_refEPv"},
            {"walk", "_ZNK4Pimo6Memory18class_heap_manager4walkEPKNS1_18struct_walk_targetEm"},
        };
        remove();
        std::set<std::string> files;
        for (pid_t p : in_pids) {
            std::istringstream maps(kova_test::read_text_file("/proc/" + std::to_string(p) + "/maps"));
            for (std::string line; std::getline(maps, line);) {
                const size_t slash = line.find('/');
                if (slash == std::string::npos) continue;
                const std::string file = line.substr(slash);
                const std::string base = file.substr(file.rfind('/') + 1);
                if (base.rfind("libKova_General_SDK.so", 0) == 0 || base == "Kova_General_Center" ||
                    base == "Kova_General_Service")
                    files.insert(file);
            }
        }
        // Event names are unique across groups: one suffix per file.
        std::string events;
        int n = 0;
        for (const std::string& file : files) {
            const std::string suffix = "_" + std::to_string(n++);
            for (const auto& f : s_functions) {
                const std::string event = std::string("kova_heap:") + f[0] + suffix;
                const std::string cmd = "/usr/bin/perf probe -q -x " + kova_test::shell_quoted(file) + " -a " +
                                        kova_test::shell_quoted(event + "=" + f[1]) + " >/dev/null 2>&1";
                if (std::system(cmd.c_str()) == 0) events += "," + event;
            }
        }
        return events;
    }

private:
    void remove() {
        if (std::system("/usr/bin/perf probe -q -d 'kova_heap:*' >/dev/null 2>&1") != 0) {
        }
    }
};

class syscall_counter {
public:
    syscall_counter() : m_out("/tmp/" + kova_test::unique_name("bench_perf")) {}
    ~syscall_counter() { unlink(m_out.c_str()); }
    syscall_counter(const syscall_counter&) = delete;
    syscall_counter& operator=(const syscall_counter&) = delete;

    // Attaches to every thread in_pids have now (threads started later are not counted);
    // with in_record a file, a profile of them goes there as well (perf report -i).
    // in_events (",<event>..."), if given, are counted as well: heap_probes' events.
    void start(const std::vector<pid_t>& in_pids, const char* in_record = nullptr, const std::string& in_events = "") {
        std::string list;
        for (pid_t p : in_pids) list += (list.empty() ? "" : ",") + std::to_string(p);
        m_stat.start({"/usr/bin/perf", "stat", "--per-thread", "-x", ",", "-o", m_out, "-e",
                      "syscalls:sys_enter_flock,syscalls:sys_enter_futex,context-switches,task-clock" + in_events,
                      "-p", list});
        if (in_record) {
            // KOVA_BENCH_PERF_EVENT=<event> records where that event happens (one in 20, with
            // its stack) instead of where the CPU goes: syscalls:sys_enter_flock shows who
            // takes which lock.
            const char* event = std::getenv("KOVA_BENCH_PERF_EVENT");
            if (event && *event)
                m_record.start({"/usr/bin/perf", "record", "-e", event, "-c", "20", "--call-graph", "dwarf,16384",
                                "-o", in_record, "-p", list});
            else
                m_record.start({"/usr/bin/perf", "record", "-g", "-o", in_record, "-p", list});
        }
        kova_test::wait_until([] { return false; }, 1.0);  // perf attaches
    }

    // Detaches; the counts summed by in_group(process of the thread), and under "all". Called
    // while the processes still run: a thread's process is read from /proc.
    template <typename group_t>
    std::map<std::string, syscall_counts> stop(group_t in_group) {
        for (kova_test::child_process* p : {&m_stat, &m_record}) {
            if (p->pid() <= 0) continue;
            p->kill_now(SIGINT);
            p->wait(60);
        }
        // "<comm>-<tid>,<count>,<unit>,<event>,..." per thread.
        std::map<std::string, syscall_counts> out;
        std::istringstream in(kova_test::read_text_file(m_out));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
            if (f.size() < 4 || f[0].empty() || f[0][0] == '#') continue;
            const pid_t tid = static_cast<pid_t>(std::atol(f[0].c_str() + f[0].rfind('-') + 1));
            std::string group = "?";
            const std::string status = kova_test::read_text_file("/proc/" + std::to_string(tid) + "/status");
            const size_t tgid = status.find("\nTgid:");
            if (tgid != std::string::npos) group = in_group(static_cast<pid_t>(std::atol(status.c_str() + tgid + 6)));
            const double n = std::atof(f[1].c_str());
            for (const std::string& g : {group, std::string("all")}) {
                syscall_counts& c = out[g];
                if (f[3].find("kova_heap:") != std::string::npos)
                    (f[3].find(":walk_") != std::string::npos ? c.walks : c.heap_ops) += n;
                else if (f[3].find("flock") != std::string::npos)
                    c.flock += n;
                else if (f[3].find("futex") != std::string::npos)
                    c.futex += n;
                else if (f[3].find("switch") != std::string::npos)
                    c.switches += n;
                else
                    c.cpu_ms += n;  // task-clock, in ms
            }
        }
        return out;
    }

private:
    std::string m_out;
    kova_test::child_process m_stat, m_record;
};

// A burst of in_count values of in_size from each publisher of in_pubs at once to in_subs on
// in_host, counted with perf stat attached to every process of the host: the flock and futex
// calls, context switches and CPU time per value published, of the publishers, the
// subscribers, the center and the service; with KOVA_BENCH_HEAP_PROBES=1 the heap operations
// and whole-heap walks too (heap_probes). A first burst of 200 starts every thread and mapping
// the values need before perf attaches (it counts the threads it finds). in_record (null:
// none) takes a profile as well.
inline int count_burst(kova_test::private_host& in_host, const std::vector<kova_test::child_process*>& in_pubs,
                       subscribers& in_subs, size_t in_size, unsigned long in_count, const std::string& in_dir,
                       const char* in_record, const std::string& in_what, const std::string& in_log) {
    if (!burst_all(in_pubs, in_subs, in_size, 200, 1, in_dir).ok) return 1;
    heap_probes probes;
    const char* want_probes = std::getenv("KOVA_BENCH_HEAP_PROBES");
    const std::string events = want_probes && *want_probes == '1' ? probes.add(in_host.processes()) : "";
    syscall_counter counter;
    counter.start(in_host.processes(), in_record, events);
    const burst_result b = burst_all(in_pubs, in_subs, in_size, in_count, 2, in_dir);
    std::map<pid_t, std::string> names;
    for (kova_test::child_process* p : in_pubs) names[p->pid()] = "publishers";
    for (auto& p : in_subs.processes) names[p.pid()] = "subscribers";
    const std::map<std::string, syscall_counts> counts = counter.stop([&](pid_t in_pid) {
        if (names.count(in_pid)) return names[in_pid];
        return host_program_of(in_pid);
    });
    const double values = static_cast<double>(in_count) * in_pubs.size();
    std::printf("per value published in a burst of %lu values of %s from each of %zu publisher%s to %s on one host,\n"
                "LOG=%s; perf stat attached to every process of the host; received %zu of %zu, %.0f values/s\n"
                "on the host, the slowest publisher's burst took %.0f ms%s%s\n",
                in_count, size_text(in_size).c_str(), in_pubs.size(), in_pubs.size() > 1 ? "s" : "", in_what.c_str(),
                in_log.c_str(), b.received, b.expected, b.host_rate, b.longest_publish_s * 1e3,
                b.got.in_order ? "" : "; NOT in order", b.ok ? "" : "; the burst FAILED");
    std::printf("| process     | flock | futex | context switches | CPU us | heap ops | walks |\n"
                "|-------------|-------|-------|------------------|--------|----------|-------|\n");
    for (const auto& p : counts)
        std::printf("| %-11s | %5.1f | %5.1f | %16.1f | %6.1f | %8s | %5s |\n", p.first.c_str(),
                    p.second.flock / values, p.second.futex / values, p.second.switches / values,
                    p.second.cpu_ms * 1000 / values, events.empty() ? "-" : figure(p.second.heap_ops / values, "%.1f").c_str(),
                    events.empty() ? "-" : figure(p.second.walks / values, "%.1f").c_str());
    return b.ok ? 0 : 1;
}

inline int count_burst(kova_test::private_host& in_host, kova_test::child_process& in_pub, subscribers& in_subs,
                       size_t in_size, unsigned long in_count, const std::string& in_dir, const char* in_record,
                       const std::string& in_what, const std::string& in_log) {
    return count_burst(in_host, std::vector<kova_test::child_process*>{&in_pub}, in_subs, in_size, in_count, in_dir,
                       in_record, in_what, in_log);
}

}  // namespace kova_bench
