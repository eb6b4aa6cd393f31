/*
 * Implements the helpers declared in test_process.h: spawning probe children with piped standard
 * input and output, reading that output, reaping the child, and inspecting threads, processes and
 * flocks through /proc. A child_process keeps every byte read in m_out. read_some is the only
 * reader of the pipe, and every waiting call loops over it. wait_for_line consumes lines through
 * the m_scan cursor, while wait_for_prefix rescans from a given offset without moving it. wait
 * reaps the child and then lets output drain what is left. holds_process_lock matches the inodes
 * of a process's lock segments against /proc/locks, and stop_outside_process_locks repeats SIGSTOP
 * and SIGCONT around it.
 */
#include "test_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace kova_test {

// KOVA_PROBE_DIR must be defined as a string macro at compile time; the probe name is appended to
// it after a slash.
std::string probe_path(const std::string& in_probe) { return std::string(KOVA_PROBE_DIR) + "/" + in_probe; }

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: tv_sec 12 and tv_nsec 500000000 give 12.5 seconds.
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool wait_until(const std::function<bool()>& in_done, double in_timeout_s) {
    const double end = now_s() + in_timeout_s;
    for (;;) {
        // The condition is tested before the deadline, so a timeout of 0 still checks it once.
        if (in_done()) return true;
        if (now_s() > end) return false;
        usleep(5000);
    }
}

bool wait_until(const std::atomic<bool>& in_flag, double in_timeout_s) {
    return wait_until([&] { return in_flag.load(); }, in_timeout_s);
}

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::vector<pid_t> thread_ids() {
    std::vector<pid_t> ids;
    DIR* d = opendir("/proc/self/task");
    if (!d) return ids;
    // Skips "." and ".."; every other entry of /proc/self/task is named by a thread id.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
    return ids;
}

bool is_thread_asleep(pid_t in_tid) {
    if (in_tid <= 0) return false;
    std::ifstream f("/proc/self/task/" + std::to_string(in_tid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    // The state follows the name, which is in parentheses and may hold anything.
    const size_t paren = stat.rfind(')');
    // A thread that has gone leaves the file unreadable and the line empty, so rfind finds nothing
    // and the result is false. Example: "123 (a b) S 1" has its ')' at index 8, and index 10 holds
    // 'S'.
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

bool is_process_stopped(pid_t in_pid) {
    const std::string tasks = "/proc/" + std::to_string(in_pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) return false;
    // With any starting false, an empty or unreadable task list never counts as stopped; a stat
    // line that cannot be parsed gives '?', which also clears stopped.
    bool stopped = true, any = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        any = true;
        std::ifstream f(tasks + "/" + e->d_name + "/stat");
        std::string stat;
        std::getline(f, stat);
        const size_t paren = stat.rfind(')');
        const char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
        if (state != 'T' && state != 't') stopped = false;
    }
    closedir(d);
    return any && stopped;
}

namespace {

bool ends_with(const std::string& in_text, const std::string& in_end) {
    return in_text.size() >= in_end.size() && in_text.compare(in_text.size() - in_end.size(), in_end.size(), in_end) == 0;
}

}  // namespace

bool holds_process_lock(pid_t in_pid) {
    // The inodes of the segments of the locks others wait for (the memory's, the pipes'; not the
    // liveness locks that a process holds for its whole life)...
    std::vector<std::pair<dev_t, ino_t>> segments;
    const std::string fds = "/proc/" + std::to_string(in_pid) + "/fd";
    if (DIR* d = opendir(fds.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string fd = fds + "/" + e->d_name;
            char target[512];
            const ssize_t n = readlink(fd.c_str(), target, sizeof(target) - 1);
            if (n <= 0) continue;
            const std::string name(target, static_cast<size_t>(n));
            struct stat st;
            // stat, not lstat, follows the fd link to the segment itself, so the device and inode
            // kept here are the ones /proc/locks reports.
            if (name.find("/dev/shm/") == 0 && (ends_with(name, "pipe_lock") || ends_with(name, "memory_manager_lock")) &&
                stat(fd.c_str(), &st) == 0)
                segments.emplace_back(st.st_dev, st.st_ino);
        }
        closedir(d);
    }
    // ...of which it holds a flock: "<n>: FLOCK ADVISORY WRITE <pid> <maj>:<min>:<inode> ...";
    // a waiter's line has "->" after the number. The kernel hands /proc/locks out in pieces, and
    // a reading can skip lines while other processes take and drop locks: a lock not found is
    // looked for in two more readings.
    if (segments.empty()) return false;
    for (int reading = 0; reading < 3; ++reading) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            std::istringstream in(line);
            std::string number, kind, advisory, mode, where;
            long pid = 0;
            if (!(in >> number >> kind) || kind == "->" || !(in >> advisory >> mode >> pid >> where) || pid != in_pid)
                continue;
            unsigned major = 0, minor = 0;
            unsigned long long inode = 0;
            // /proc/locks writes major and minor in hex and the inode in decimal: "00:1a:4242"
            // gives major 0, minor 26 and inode 4242.
            if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
            const std::pair<dev_t, ino_t> held(makedev(major, minor), static_cast<ino_t>(inode));
            if (std::find(segments.begin(), segments.end(), held) != segments.end()) return true;
        }
    }
    return false;
}

bool stop_outside_process_locks(pid_t in_pid, int in_tries) {
    for (int i = 0; i < in_tries; ++i) {
        // Each try stops the process and waits up to 10 s until every thread shows T or t. If it
        // holds a lock, it is continued, and the next try starts only once it has let go of the
        // lock. A failing kill, a timeout or using up in_tries gives false.
        if (kill(in_pid, SIGSTOP) != 0 || !wait_until([&] { return is_process_stopped(in_pid); }, 10.0)) return false;
        if (!holds_process_lock(in_pid)) return true;
        if (kill(in_pid, SIGCONT) != 0 || !wait_until([&] { return !holds_process_lock(in_pid); }, 10.0)) return false;
    }
    return false;
}

bool is_blocked_in(pid_t in_pid, long in_call) {
    if (in_pid <= 0) return false;
    // "<number> <arguments...>" while blocked in a call, else "running" or "-1 ...".
    std::ifstream f("/proc/" + std::to_string(in_pid) + "/syscall");
    long call = -1;
    // A process that is running or not in a call shows "running" or -1; the first fails the read
    // and the second fails the match, so both give false.
    return (f >> call) && call == in_call;
}

child_process::child_process(child_process&& other) noexcept { *this = std::move(other); }

// The move swaps instead of copying, so the moved-from object takes over this one's old pid and
// fds and cleans them up in its destructor. In the move constructor this starts with pid and fds
// at -1, so the source is left with nothing to kill or close.
child_process& child_process::operator=(child_process&& other) noexcept {
    if (this != &other) {
        std::swap(m_pid, other.m_pid);
        std::swap(m_out_fd, other.m_out_fd);
        std::swap(m_in_fd, other.m_in_fd);
        std::swap(m_status, other.m_status);
        std::swap(m_reaped, other.m_reaped);
        std::swap(m_out, other.m_out);
        std::swap(m_scan, other.m_scan);
    }
    return *this;
}

child_process::~child_process() {
    // Only a child that was started and not yet reaped is killed and waited for; after a failed
    // start m_pid stays -1.
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        int st;
        waitpid(m_pid, &st, 0);
    }
    if (m_out_fd >= 0) close(m_out_fd);
    if (m_in_fd >= 0) close(m_in_fd);
}

bool child_process::start(const std::vector<std::string>& in_argv) {
    // The tests labelled unit run with this set (tests/CMakeLists.txt): one that starts a process
    // is labelled wrong.
    if (std::getenv("KOVA_TEST_IN_PROCESS")) {
        std::fprintf(stderr, "a test labelled unit starts %s: put its suite among the host suites\n",
                     in_argv.empty() ? "a process" : in_argv[0].c_str());
        std::abort();
    }
    signal(SIGPIPE, SIG_IGN);  // a child that has ended must not kill the test through its input
    int fds[2];
    int ins[2];
    // O_CLOEXEC keeps these pipe ends out of the child and out of any other process spawned
    // meanwhile. The child's copies on fds 0 and 1 come from dup2, which clears the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    if (pipe2(ins, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, ins[0], 0);
    std::vector<char*> argv;
    for (auto& a : in_argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawn does no PATH search, so in_argv[0] must be a path to the program.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its copy of the child's ends. Without this, the output pipe would never
    // report end of file and the input would never end when close_input is called.
    close(fds[1]);
    close(ins[0]);
    if (rc != 0) {
        close(fds[0]);
        close(ins[1]);
        return false;
    }
    m_pid = pid;
    m_out_fd = fds[0];
    m_in_fd = ins[1];
    m_reaped = false;
    return true;
}

bool child_process::send_line(const std::string& in_line) {
    if (m_in_fd < 0) return false;
    std::string l = in_line + "\n";
    // A partial write counts as failure. Because SIGPIPE is ignored, writing to a child that has
    // ended returns an error instead of killing the test.
    return write(m_in_fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

void child_process::close_input() {
    if (m_in_fd >= 0) close(m_in_fd);
    m_in_fd = -1;
}

bool child_process::read_some(int in_timeout_ms) {
    if (m_out_fd < 0) return false;
    pollfd p{m_out_fd, POLLIN, 0};
    int r = poll(&p, 1, in_timeout_ms);
    // A poll timeout returns true with the fd still open; a poll error returns false and also
    // leaves the fd open.
    if (r <= 0) return r == 0;
    char buf[4096];
    ssize_t n = read(m_out_fd, buf, sizeof buf);
    // End of file or a read error closes the fd, and callers tell that case apart by m_out_fd < 0.
    if (n <= 0) {
        close(m_out_fd);
        m_out_fd = -1;
        return false;
    }
    m_out.append(buf, n);
    return true;
}

std::string child_process::wait_for_prefix(const std::string& in_prefix, double in_timeout_s, size_t in_from) {
    const double end = now_s() + in_timeout_s;
    for (;;) {
        // Only complete lines are matched; an unterminated last line waits for more output.
        for (size_t at = in_from; at < m_out.size();) {
            const size_t eol = m_out.find('\n', at);
            if (eol == std::string::npos) break;
            if (m_out.compare(at, in_prefix.size(), in_prefix) == 0) return m_out.substr(at, eol - at);
            at = eol + 1;
        }
        const double left = end - now_s();
        if (left <= 0) return "";
        // Waits in slices of at most 50 ms, plus 1 ms so that a fraction of a millisecond still
        // blocks briefly. It gives up with "" once the pipe has closed.
        if (!read_some(static_cast<int>(std::min(left, 0.05) * 1000) + 1) && m_out_fd < 0) return "";
    }
}

bool child_process::wait_for_line(const std::string& in_line, double in_timeout_s) {
    double end = now_s() + in_timeout_s;
    bool looked = false;
    for (;;) {
        size_t pos;
        // m_scan persists across calls, so each line can satisfy only one wait_for_line, and lines
        // passed over earlier are never matched again.
        while ((pos = m_out.find('\n', m_scan)) != std::string::npos) {
            std::string line = m_out.substr(m_scan, pos - m_scan);
            m_scan = pos + 1;
            if (line == in_line) return true;
        }
        double left = end - now_s();
        if (left <= 0) {
            // Past the end, what has come already is still taken once, without waiting: a
            // time-out of 0 reads what is there.
            if (looked) return false;
            looked = true;
            while (m_out_fd >= 0) {
                pollfd p{m_out_fd, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0 || !read_some(0)) break;
            }
            continue;
        }
        // The +1 keeps a remainder below 1 ms from becoming a non-blocking poll.
        if (!read_some(static_cast<int>(left * 1000) + 1) && m_out_fd < 0) return false;
    }
}

const std::string& child_process::output() {
    // After the child ended, take what is left; background grandchildren may keep the pipe
    // open, so stop as soon as it stays quiet.
    if (m_reaped)
        while (m_out_fd >= 0) {
            pollfd p{m_out_fd, POLLIN, 0};
            // The pipe counts as quiet once 100 ms pass with no data.
            if (poll(&p, 1, 100) <= 0 || !read_some(0)) break;
        }
    return m_out;
}

void child_process::read_output(double in_wait_s) {
    // Only the first poll waits in_wait_s; the following ones use 0 and just take what is already
    // buffered.
    for (int wait_ms = static_cast<int>(in_wait_s * 1000); m_out_fd >= 0; wait_ms = 0) {
        pollfd p{m_out_fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0 || !read_some(0)) return;
    }
}

int child_process::wait(double in_timeout_s) {
    if (m_pid <= 0) return -1;
    if (m_reaped) return m_status;
    double end = now_s() + in_timeout_s;
    for (;;) {
        int st;
        pid_t r = waitpid(m_pid, &st, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            // Example: a child killed by SIGKILL (9) gives 128 + 9 = 137.
            m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // m_reaped is already true here, so output() drains whatever the child left in the
            // pipe.
            output();
            return m_status;
        }
        if (now_s() > end) return -1;
        // Drain output so a chatty child cannot block on a full pipe.
        if (!read_some(5)) usleep(2000);
    }
}

void child_process::kill_now(int in_signal) {
    if (m_pid > 0 && !m_reaped) ::kill(m_pid, in_signal);
}

child_process start_probe(const std::string& in_probe, const std::vector<std::string>& in_args) {
    std::vector<std::string> argv{probe_path(in_probe)};
    argv.insert(argv.end(), in_args.begin(), in_args.end());
    child_process c;
    c.start(argv);
    return c;
}

int run_probe(const std::vector<std::string>& in_argv, std::string* pout_output, double in_timeout_s) {
    child_process c;
    if (!c.start(in_argv)) return -1;
    int st = c.wait(in_timeout_s);
    if (pout_output) *pout_output = c.output();
    return st;
}

// The pid keeps names apart between concurrent test processes, and the counter keeps them apart
// between calls: for example "kt_4242_0_mem".
std::string unique_name(const std::string& in_tag) {
    static std::atomic<int> counter{0};
    return "kt_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + in_tag;
}

void remove_shm_containing(const std::string& in_fragment) {
    DIR* d = opendir("/dev/shm");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        // The fragment may match anywhere in the name, not only at its start.
        if (std::strstr(e->d_name, in_fragment.c_str())) {
            std::string p = std::string("/dev/shm/") + e->d_name;
            unlink(p.c_str());
        }
    }
    closedir(d);
}

}  // namespace kova_test
