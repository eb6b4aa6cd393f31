// What the scenarios of flow_bench drive: a private host with the real service and center,
// the role processes in it (flow_roles.h), a watch on its packet memory, and what /proc tells
// of its processes (stops, resident memory, the locks they hold).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/Kova/General_Service/service_host.h"
#include "bench_series.h"
#include "private_host.h"
#include "test_process.h"

namespace flow {

using kova_bench::now_ns;
double seconds_since(std::int64_t in_from_ns);
void pause_s(double in_seconds);  // the driver's own pacing between phases, never a wait for a result

// A role process of this program inside a host.
class role_process {
public:
    // Starts this program with in_args inside in_host; false (with what it said) unless it says
    // "ready" within in_timeout_s.
    bool start(kova_test::private_host& in_host, const std::vector<std::string>& in_args, double in_timeout_s = 60.0);
    // The words of its answer to in_command that begins with in_prefix; none on time-out.
    std::vector<std::string> ask(const std::string& in_command, const std::string& in_prefix, double in_timeout_s = 20.0);
    // Its "state" line's words after "state"; none on time-out.
    std::vector<std::string> state(double in_timeout_s = 20.0);
    // in_command sent now; wait() for its answer from the mark it returns.
    size_t send(const std::string& in_command);
    std::vector<std::string> wait(const std::string& in_prefix, size_t in_from, double in_timeout_s);
    // Ends it as an application ends (its objects destroyed, the SDK finalised), or kills it
    // when it has not ended within in_timeout_s.
    void quit(double in_timeout_s = 20.0);
    pid_t pid() const { return m_child.pid(); }
    kova_test::child_process& child() { return m_child; }

private:
    kova_test::child_process m_child;
};

using roles = std::vector<std::unique_ptr<role_process>>;

// Whether every role of in_roles started.
bool all_started(const roles& in_roles);

// Number in_index of in_words as an unsigned number; 0 when missing.
unsigned long word_number(const std::vector<std::string>& in_words, size_t in_index);

// One read of the packet memory's counters: when it was asked and answered, the bytes in use
// and the blocks allocated.
struct memory_sample {
    std::int64_t asked = 0, answered = 0;
    unsigned long used = 0, blocks = 0;
};

// What the reads that were under way in a span of time (asked before its end, answered after
// its start) show: one asked just before a stop may wait through all of it.
struct memory_window {
    size_t samples = 0;
    unsigned long max_used = 0, max_blocks = 0;
    double longest_wait_s = 0;  // the longest a read took: the memory's lock held meanwhile
};

// The packet memory of a host, read by a probe inside it on a thread of the driver's. Each read
// takes the memory's lock, as every heap operation of the host does: a read that waits long
// shows that lock held.
class memory_watch {
public:
    memory_watch() = default;
    memory_watch(const memory_watch&) = delete;
    memory_watch& operator=(const memory_watch&) = delete;
    ~memory_watch() { stop(); }

    bool open(kova_test::private_host& in_host, unsigned long in_memsize);
    // Reads every in_period_ms (after the former read's answer) until stop.
    void start(double in_period_ms);
    void stop();
    memory_window between(std::int64_t in_from, std::int64_t in_to);
    // The answer time of the first read asked at or after in_from that found at most
    // in_blocks blocks; 0 when none did.
    std::int64_t first_at_most(std::int64_t in_from, unsigned long in_blocks);
    memory_sample last();
    unsigned long memsize() const { return m_memsize; }

private:
    bool read_one(memory_sample& out_sample, double in_timeout_s);

    kova_test::child_process m_client;  // the sampling thread's once started
    unsigned long m_memsize = 0;
    size_t m_from = 0;                       // the sampling thread's
    std::atomic<bool> m_pending{false};      // a read asked and not answered yet, since m_asked
    std::atomic<std::int64_t> m_asked{0};
    std::thread m_thread;
    std::atomic<bool> m_stop{true};
    std::mutex m_lock;  // m_samples
    std::vector<memory_sample> m_samples;
};

// A private host with the service and the real center, LOG as in_log, in_memsize bytes of
// packet memory, and its memory watched.
class flow_host {
public:
    flow_host(const std::string& in_tag, unsigned long in_memsize, const std::string& in_log);
    bool start();
    kova_test::private_host& host() { return m_tree.host(); }
    memory_watch& memory() { return m_memory; }
    pid_t center();
    // A role started in this host; null (with a message) when it did not say "ready".
    std::unique_ptr<role_process> role(const std::vector<std::string>& in_args, double in_timeout_s = 60.0);

private:
    kova_test::service_host m_tree;
    kova_test::child_process m_service;
    memory_watch m_memory;
    unsigned long m_memsize;
};

// Sends SIGSTOP and waits until every thread of in_pid has stopped.
bool stop_process(pid_t in_pid);
// Resident memory of in_pid in KiB; 0 when it is gone.
long resident_kb(pid_t in_pid);
// The flocks that processes of in_host hold while others wait for them, by their names in its
// /dev/shm: "<holder>:<name>(+<processes waiting>)", the holder "stopped" (one of in_stopped),
// "center", "service" or "app". (Every process holds many flocks for its whole life, its
// presence in the named objects it uses: those nobody waits for are left out.)
std::vector<std::string> locks_waited_for(const kova_test::private_host& in_host, const std::vector<pid_t>& in_stopped);

}  // namespace flow
