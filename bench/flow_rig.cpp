/*
 * Runs benchmark scenarios in a private host: flow_host starts the real service and then opens a
 * memory_watch through a probe client, and role_process spawns further instances of this program
 * and talks to them line by line. Each request records the child's output length before sending,
 * so an answer is only matched in output that arrived afterwards. memory_watch's thread appends
 * samples under m_lock, and between, first_at_most and last read them under the same lock. The
 * /proc helpers stop processes, read resident memory, and match /proc/locks entries to the host's
 * processes and shared-memory names.
 */
#include "flow_rig.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "bench_hosts.h"

namespace flow {

// Nanoseconds elapsed divided by 1e9, e.g. 1 500 000 000 ns gives 1.5.
double seconds_since(std::int64_t in_from_ns) { return (now_ns() - in_from_ns) / 1e9; }

void pause_s(double in_seconds) {
    // Zero or negative durations return at once.
    if (in_seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(in_seconds));
}

bool all_started(const roles& in_roles) {
    return std::all_of(in_roles.begin(), in_roles.end(), [](const std::unique_ptr<role_process>& r) { return !!r; });
}

unsigned long word_number(const std::vector<std::string>& in_words, size_t in_index) {
    // A missing index and a non-numeric word both give 0, e.g. index 2 of {"counts","1","42"}
    // gives 42, while index 5 gives 0.
    return in_index < in_words.size() ? std::strtoul(in_words[in_index].c_str(), nullptr, 10) : 0;
}

namespace {

std::vector<std::string> split(const std::string& in_line) {
    std::istringstream in(in_line);
    std::vector<std::string> out;
    // Splits on any run of whitespace, so an empty line yields an empty vector.
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

// ---- role_process ----

bool role_process::start(kova_test::private_host& in_host, const std::vector<std::string>& in_args,
                         double in_timeout_s) {
    // argv[0] is this program's own path, so each role is another instance of the benchmark run
    // with in_args.
    std::vector<std::string> argv{kova_bench::self_path()};
    argv.insert(argv.end(), in_args.begin(), in_args.end());
    m_child = in_host.spawn(argv);
    // A mark of 0 lets "ready" match anywhere in the output since the spawn.
    if (!m_child.wait_for_prefix("ready", in_timeout_s, 0).empty()) return true;
    std::printf("%s did not start: %s\n", in_args.empty() ? "?" : in_args[0].c_str(), m_child.output().c_str());
    return false;
}

size_t role_process::send(const std::string& in_command) {
    m_child.wait_for_line("\x01", 0.0);  // reads what has come, so the mark is after it
    // An older answer with the same prefix lies before this mark, so wait cannot mistake it for
    // the answer to this command.
    const size_t from = m_child.output().size();
    m_child.send_line(in_command);
    return from;
}

std::vector<std::string> role_process::wait(const std::string& in_prefix, size_t in_from, double in_timeout_s) {
    return split(m_child.wait_for_prefix(in_prefix, in_timeout_s, in_from));
}

std::vector<std::string> role_process::ask(const std::string& in_command, const std::string& in_prefix,
                                           double in_timeout_s) {
    // send runs before wait, so the mark is taken before the command goes out.
    return wait(in_prefix, send(in_command), in_timeout_s);
}

std::vector<std::string> role_process::state(double in_timeout_s) {
    std::vector<std::string> w = ask("state", "state ", in_timeout_s);
    // Drops the leading "state" word; after a time-out the vector is already empty.
    if (!w.empty()) w.erase(w.begin());
    return w;
}

void role_process::quit(double in_timeout_s) {
    m_child.send_line("quit");
    // A negative result from wait leads to SIGKILL, and the second wait of up to 10 s then
    // collects the killed child.
    if (m_child.wait(in_timeout_s) < 0) m_child.kill_now(SIGKILL);
    m_child.wait(10.0);
}

// ---- memory_watch ----

bool memory_watch::open(kova_test::private_host& in_host, unsigned long in_memsize) {
    m_memsize = in_memsize;
    m_client = in_host.spawn({kova_test::probe_path("probe_service_client")});
    // Only this exact answer line counts as opened.
    return kova_test::ask(m_client, "open") == "opened 0 0 0";
}

bool memory_watch::read_one(memory_sample& out_sample, double in_timeout_s) {
    // A read that timed out stays pending, and the next call waits for the same answer rather than
    // sending another "counts", so no more than one request is ever outstanding.
    if (!m_pending) {
        m_client.wait_for_line("\x01", 0.0);
        m_from = m_client.output().size();
        m_asked = now_ns();
        m_client.send_line("counts");
        m_pending = true;
    }
    // "counts <resets> <remain> <alloc_count> <refer_count>"
    const std::vector<std::string> w = split(m_client.wait_for_prefix("counts ", in_timeout_s, m_from));
    // A time-out yields no words, so the call returns false and the read stays pending.
    if (w.size() != 5) return false;
    out_sample.asked = m_asked;
    out_sample.answered = now_ns();
    const unsigned long remain = word_number(w, 2);
    // Clamped at zero, e.g. memsize 1048576 with 1000000 remaining gives 48576 bytes used.
    out_sample.used = m_memsize > remain ? m_memsize - remain : 0;
    out_sample.blocks = word_number(w, 3);
    return true;
}

void memory_watch::start(double in_period_ms) {
    // Joins any earlier sampling thread before starting a new one.
    stop();
    m_stop = false;
    m_thread = std::thread([this, in_period_ms] {
        while (!m_stop) {
            memory_sample s;
            // m_pending stays true, so the next pass keeps waiting on the same request.
            if (!read_one(s, 0.2)) continue;  // still waiting: the lock is held
            {
                std::lock_guard<std::mutex> hold(m_lock);  // kept and no longer pending at once
                m_samples.push_back(s);
                m_pending = false;
            }
            // The period runs from the answer, so slow reads stretch the interval.
            pause_s(in_period_ms / 1000);
        }
    });
}

void memory_watch::stop() {
    // The thread notices this within one 0.2 s wait at most.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

memory_window memory_watch::between(std::int64_t in_from, std::int64_t in_to) {
    std::lock_guard<std::mutex> hold(m_lock);
    memory_window w;
    for (const memory_sample& s : m_samples)
        if (s.asked < in_to && s.answered >= in_from) {
            ++w.samples;
            w.max_used = std::max(w.max_used, s.used);
            w.max_blocks = std::max(w.max_blocks, s.blocks);
            w.longest_wait_s = std::max(w.longest_wait_s, (s.answered - s.asked) / 1e9);
        }
    // A read still waiting has waited at least this long.
    if (m_pending && m_asked < in_to)
        w.longest_wait_s = std::max(w.longest_wait_s, seconds_since(m_asked));
    return w;
}

std::int64_t memory_watch::first_at_most(std::int64_t in_from, unsigned long in_blocks) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const memory_sample& s : m_samples)
        if (s.asked >= in_from && s.blocks <= in_blocks) return s.answered;
    return 0;
}

memory_sample memory_watch::last() {
    std::lock_guard<std::mutex> hold(m_lock);
    // Returns an all-zero sample when nothing has been read yet.
    return m_samples.empty() ? memory_sample() : m_samples.back();
}

// ---- flow_host ----

flow_host::flow_host(const std::string& in_tag, unsigned long in_memsize, const std::string& in_log)
    : m_tree("MEMSIZE=" + std::to_string(in_memsize) + "\nLOG=" + in_log + "\nCOMMAND_LOG=no\nINFORMATION_LOG=no\n",
             in_tag),
      m_memsize(in_memsize) {}

bool flow_host::start() {
    // The memory probe is opened only once the service has started.
    const bool ok = kova_bench::start_real_service(m_tree, m_service) && m_memory.open(host(), m_memsize);
    if (!ok) std::printf("the host did not start\n");
    return ok;
}

pid_t flow_host::center() { return kova_bench::program_pid(host(), "Kova_General_Center"); }

std::unique_ptr<role_process> flow_host::role(const std::vector<std::string>& in_args, double in_timeout_s) {
    std::unique_ptr<role_process> r(new role_process);
    // A role that never said "ready" comes back null.
    if (!r->start(host(), in_args, in_timeout_s)) r.reset();
    return r;
}

// ---- /proc ----

bool stop_process(pid_t in_pid) {
    // Succeeds only if the signal was delivered and the process shows as stopped within 10 s.
    return kill(in_pid, SIGSTOP) == 0 &&
           kova_test::wait_until([&] { return kova_test::is_process_stopped(in_pid); }, 10.0);
}

long resident_kb(pid_t in_pid) {
    std::ifstream f("/proc/" + std::to_string(in_pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    // Also reached when the status file cannot be opened, such as for a process that has exited.
    return 0;
}

std::vector<std::string> locks_waited_for(const kova_test::private_host& in_host, const std::vector<pid_t>& in_stopped) {
    // "<n>: FLOCK ADVISORY WRITE <pid> <maj:min:inode> 0 EOF", a waiter with "->" after "<n>:".
    const std::vector<pid_t> host = in_host.processes();
    std::map<std::string, std::pair<pid_t, unsigned long>> held;  // lock number -> holder, inode
    std::map<std::string, unsigned> waiting;
    std::ifstream f("/proc/locks");
    for (std::string line; std::getline(f, line);) {
        const std::vector<std::string> w = split(line);
        // A waiter line has "->" as its second word, which shifts every later field by one.
        const bool waiter = w.size() > 1 && w[1] == "->";
        const size_t at = waiter ? 2 : 1;
        // Needs fields up to the inode at at+4.
        if (w.size() < at + 5) continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(w[at + 3].c_str(), nullptr, 10));
        if (waiter) {
            // Waiters are counted per lock number, whichever process they belong to.
            ++waiting[w[0]];
        } else if (std::find(host.begin(), host.end(), pid) != host.end()) {
            const std::string& id = w[at + 4];
            // The inode is the part after the last colon of maj:min:inode.
            held[w[0]] = {pid, std::strtoul(id.substr(id.rfind(':') + 1).c_str(), nullptr, 10)};
        }
    }
    const std::map<unsigned long, std::string> names = in_host.shm_names();
    std::vector<std::string> out;
    for (const auto& l : held) {
        // Locks that nobody waits for are skipped.
        if (waiting[l.first] == 0) continue;
        const pid_t pid = l.second.first;
        const bool stopped = std::find(in_stopped.begin(), in_stopped.end(), pid) != in_stopped.end();
        const std::string program = kova_bench::host_program_of(pid);
        const auto n = names.find(l.second.second);
        // A stopped holder is labelled first, then center or service, and any other holder is
        // "app"; an inode with no known shm name is shown by its number.
        out.push_back((stopped ? "stopped" : program == "center" || program == "service" ? program : "app") + ":" +
                      (n == names.end() ? "inode " + std::to_string(l.second.second) : n->second) + "(+" +
                      std::to_string(waiting[l.first]) + ")");
    }
    return out;
}

}  // namespace flow
