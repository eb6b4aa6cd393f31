// Pipe and process-lock figures, printed as medians and p99 (run by hand).
//   pipe_bench            runs everything
// The pong side is this same program started again with --pong / --pong-hooked / --cv-pong.
// The hooked runs tell every element to a hook that keeps an account of it, as the packet
// pipes do (a transit record around each change of the ring).
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Pimo/IPC/class_shared_pipe.h"
#include "Pimo/OS/Linux/class_locker.h"
#include "Pimo/OS/Linux/class_process_lock.h"

// Passed to posix_spawn so that the pong child gets this process's environment.
extern char** environ;
using namespace Pimo;
using namespace Pimo::OS;

namespace {

// Reads the monotonic clock, so wall-clock changes don't disturb the samples, and returns it as
// nanoseconds in a double; for example, 2 s and 500 ns gives 2000000500.
double now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Starts this same binary again, found through /proc/self/exe, with the arguments {path, in_mode,
// in_name}, which main sends to the matching pong side; returns the child's pid.
pid_t spawn_self(const char* in_mode, const std::string& in_name) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not end the path with a zero byte, so one is written after the n bytes it
    // copied; if n is not positive the path is left empty.
    self[n > 0 ? n : 0] = 0;
    std::string a0 = self, a1 = in_mode, a2 = in_name;
    // posix_spawn takes non-const char*, so the strings are copied into std::string locals whose
    // buffers last past the call; nullptr ends the list.
    char* argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, self, nullptr, nullptr, argv, environ);
    return pid;
}

// Sorts the samples in place and prints the middle one and the one at 99 percent, in microseconds;
// with 20000 samples these are indices 10000 and 19800. The vector must not be empty.
void report(const char* in_what, std::vector<double>& in_ns) {
    std::sort(in_ns.begin(), in_ns.end());
    std::printf("%-44s median %8.2f us   p99 %8.2f us   (n=%zu)\n", in_what, in_ns[in_ns.size() / 2] / 1000,
                in_ns[in_ns.size() * 99 / 100] / 1000, in_ns.size());
}

// Number of timed round trips in each ping-pong run; 1000 more come first as warm-up and are not
// recorded.
const int c_rounds = 20000;

// Keeps no account, but asks for the transit record of every element as a ledger's hook does.
class class_counting_hook : public IPC::interface_pipe_hook {
public:
    // Copies the element's leading bytes, as many as refs_t holds, into the record and returns
    // true for every element.
    bool get_refs(const byte_t* in_elem, refs_t& out_refs) override {
        std::memcpy(out_refs, in_elem, sizeof out_refs);
        return true;
    }
    // m_moves is raised by the leaving, arriving and both unrecorded callbacks; on_left and
    // on_arrived do nothing.
    void on_leaving(const refs_t&) override { ++m_moves; }
    void on_left(const refs_t&) override {}
    void on_arriving(const refs_t&) override { ++m_moves; }
    void on_arrived(const refs_t&) override {}
    void on_left_unrecorded(const refs_t&) override { ++m_moves; }
    void on_arrived_unrecorded(const refs_t&) override { ++m_moves; }
    bool on_dead_transit(u_int32_t, const refs_t&, bool, bool) override { return true; }
    unsigned long m_moves = 0;
};

// One hook shared by both pipes; the pong process has its own copy, since it is a separate
// process.
class_counting_hook g_hook;

// Opens "a" to receive and "b" to answer, retrying every millisecond until each open succeeds,
// then echoes 8-byte tokens until the all-ones token or a failed receive.
int pong(const std::string& in_name, bool in_hooked) {
    IPC::class_shared_pipe ping, back;
    if (in_hooked) {
        ping.set_hook(&g_hook);
        back.set_hook(&g_hook);
    }
    while (ping.eproc_open((in_name + "a").c_str(), 8) != c_vimra_success) ::usleep(1000);
    while (back.eproc_open((in_name + "b").c_str(), 8) != c_vimra_success) ::usleep(1000);
    u_int64_t token;
    while (ping.eproc_receive(reinterpret_cast<byte_t*>(&token)) == c_vimra_success) {
        if (token == ~0ull) break;
        back.eproc_send(reinterpret_cast<byte_t*>(&token), 0);
    }
    ping.proc_close();
    back.proc_close();
    return 0;
}

void pipe_ping_pong(bool in_hooked) {
    // The pid in the name, plus "h" for the hooked run, keeps the plain and hooked runs, and
    // benchmarks running at the same time, on separate segments.
    std::string name = "kb_" + std::to_string(getpid()) + (in_hooked ? "h" : "");
    IPC::class_shared_pipe ping, back;
    if (in_hooked) {
        ping.set_hook(&g_hook);
        back.set_hook(&g_hook);
    }
    // Both pipes are created before the child starts, since the child only opens them.
    ping.eproc_create((name + "a").c_str(), 16, 8);
    back.eproc_create((name + "b").c_str(), 16, 8);
    pid_t child = spawn_self(in_hooked ? "--pong-hooked" : "--pong", name);
    std::vector<double> rt;
    rt.reserve(c_rounds);
    u_int64_t token = 0, got;
    // Each round sends i on "a" and times until the echo comes back on "b"; rounds 0 to 999 are
    // warm-up, so rt ends with 20000 samples.
    for (int i = 0; i < c_rounds + 1000; ++i) {
        token = i;
        double t0 = now_ns();
        ping.eproc_send(reinterpret_cast<byte_t*>(&token), 0);
        back.eproc_receive(reinterpret_cast<byte_t*>(&got));
        if (i >= 1000) rt.push_back(now_ns() - t0);
    }
    // The all-ones token stops the pong; waitpid reaps it before the pipes are destroyed.
    token = ~0ull;
    ping.eproc_send(reinterpret_cast<byte_t*>(&token), 0);
    waitpid(child, nullptr, 0);
    report(in_hooked ? "hooked pipe ping-pong round trip" : "pipe ping-pong round trip (2 processes)", rt);

    // Single producer into a drained pipe: push+pop pairs and bursts of 16.
    const int n = 200000;
    // Reuses ping in one thread: each send is popped straight back, so the pipe holds at most one
    // element. For example, 200000 elements in 5e7 ns gives 200000 / 5e7 × 1e3 = 4 M elements/s.
    double t0 = now_ns();
    for (int i = 0; i < n; ++i) {
        ping.eproc_send(reinterpret_cast<byte_t*>(&token), 0);
        ping.eproc_pop(reinterpret_cast<byte_t*>(&got));
    }
    double dt = now_ns() - t0;
    std::printf("%-44s %8.2f M elements/s (send+pop, one thread)\n",
                in_hooked ? "hooked single-producer pipe throughput" : "single-producer pipe throughput", n / dt * 1e3);
    ping.proc_destroy();
    back.proc_destroy();
    // Removes the shared-memory names for both sides, with the suffixes "pipe" and "pipetransit",
    // for example "kb_1234apipe".
    for (const char* side : {"a", "b"})
        for (const char* segment : {"pipe", "pipetransit"}) shm_unlink((name + side + segment).c_str());
}

void process_lock_uncontended() {
    std::string name = "kb_lock_" + std::to_string(getpid());
    class_process_lock lock;
    lock.eproc_create_global(name.c_str(), false);
    const int n = 200000;
    std::vector<double> samples;
    // 50 batches of 4000 passes each; every sample is the mean cost of one pass in a batch, so
    // report gets 50 samples.
    for (int batch = 0; batch < 50; ++batch) {
        double t0 = now_ns();
        for (int i = 0; i < n / 50; ++i) {
            // The empty scope only constructs and destroys one class_locker on the lock per pass.
            class_locker g(lock);
        }
        samples.push_back((now_ns() - t0) / (n / 50));
    }
    report("process lock acquire+release (uncontended)", samples);
    lock.proc_destroy();
}

// Lives in a shared-memory segment mapped by both processes; turn 1 asks pong to answer, 0 means
// it has answered, and stop ends pong; both are changed only under m.
struct cv_pair {
    pthread_mutex_t m;
    pthread_cond_t c;
    volatile int turn;  // 0: ping's turn done, waiting for pong
    volatile int stop;
};

// Opens the segment, or creates it when in_create is set, and only the creator sizes it; the
// mapping stays valid after the descriptor is closed; returns nullptr on failure.
cv_pair* map_cv(const std::string& in_name, bool in_create) {
    int fd = shm_open(in_name.c_str(), O_RDWR | (in_create ? O_CREAT : 0), 0600);
    if (fd < 0) return nullptr;
    if (in_create && ftruncate(fd, sizeof(cv_pair)) != 0) return nullptr;
    void* p = mmap(nullptr, sizeof(cv_pair), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<cv_pair*>(p);
}

// Holds the mutex except while waiting; each time turn becomes 1 it sets it back to 0 and wakes
// the ping side, and it leaves once stop is set.
int cv_pong(const std::string& in_name) {
    cv_pair* p = map_cv(in_name, false);
    pthread_mutex_lock(&p->m);
    for (;;) {
        while (p->turn != 1 && !p->stop) pthread_cond_wait(&p->c, &p->m);
        if (p->stop) break;
        p->turn = 0;
        pthread_cond_broadcast(&p->c);
    }
    pthread_mutex_unlock(&p->m);
    return 0;
}

void cv_ping_pong() {
    std::string name = "kb_cv_" + std::to_string(getpid());
    cv_pair* p = map_cv(name, true);
    // The mutex and condvar are set up as process-shared, before the child starts, because the
    // child only maps the segment.
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&p->m, &ma);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    pthread_cond_init(&p->c, &ca);
    p->turn = 0;
    p->stop = 0;
    pid_t child = spawn_self("--cv-pong", name);
    std::vector<double> rt;
    for (int i = 0; i < c_rounds + 1000; ++i) {
        double t0 = now_ns();
        pthread_mutex_lock(&p->m);
        // One timed round: set turn to 1, wake the pong, then wait under the mutex until it sets
        // turn back to 0.
        p->turn = 1;
        pthread_cond_broadcast(&p->c);
        while (p->turn != 0) pthread_cond_wait(&p->c, &p->m);
        pthread_mutex_unlock(&p->m);
        if (i >= 1000) rt.push_back(now_ns() - t0);
    }
    pthread_mutex_lock(&p->m);
    // stop is set under the mutex and broadcast, so a pong waiting on the condvar wakes and leaves
    // its loop.
    p->stop = 1;
    pthread_cond_broadcast(&p->c);
    pthread_mutex_unlock(&p->m);
    waitpid(child, nullptr, 0);
    report("raw process-shared condvar ping-pong (floor)", rt);
    shm_unlink(name.c_str());
}

}  // namespace

// The three two-argument forms are the child sides; any other command line runs all four
// measurements in order.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--pong") == 0) return pong(argv[2], false);
    if (argc == 3 && std::strcmp(argv[1], "--pong-hooked") == 0) return pong(argv[2], true);
    if (argc == 3 && std::strcmp(argv[1], "--cv-pong") == 0) return cv_pong(argv[2]);
    pipe_ping_pong(false);
    pipe_ping_pong(true);
    cv_ping_pong();
    process_lock_uncontended();
    return 0;
}
