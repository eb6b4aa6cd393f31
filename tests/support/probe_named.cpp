// Probe for named objects: each command acts on one name in its own process, prints its
// results as lines, and either exits or stays alive (holding what it made) until killed.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "Pimo/OS/Linux/class_event.h"
#include "Pimo/OS/Linux/class_process_lock.h"
#include "Pimo/OS/Linux/class_shared_memory.h"
#include "test_process.h"

using namespace Pimo::OS;

namespace {

void say(const char* in_fmt, long long in_a = 0, long long in_b = 0, long long in_c = 0) {
    std::printf(in_fmt, in_a, in_b, in_c);
    std::printf("\n");
    std::fflush(stdout);
}

[[noreturn]] void stay() {
    for (;;) pause();
}

long long ms_since(double in_start) { return static_cast<long long>((kova_test::now_s() - in_start) * 1000.0); }

int list_fds() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 1;
    while (dirent* e = readdir(d)) {
        char link[512] = {0};
        std::string p = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(p.c_str(), link, sizeof link - 1) > 0) std::printf("fd %s %s\n", e->d_name, link);
    }
    closedir(d);
    std::printf("end\n");
    std::fflush(stdout);
    return 0;
}

int hold_event_mutex(const std::string& in_name) {
    int fd = shm_open(in_name.c_str(), O_RDWR, 0);
    if (fd < 0) return 2;
    void* p = mmap(nullptr, sizeof(class_event::struct_event_object), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 3;
    auto* rec = static_cast<class_event::struct_event_object*>(p);
    int e = pthread_mutex_lock(&rec->mutex);
    if (e == EOWNERDEAD) pthread_mutex_consistent(&rec->mutex);
    say("locked");
    stay();
}

int lock_create(const std::string& in_name, const char* in_immediately_lock, const char*) {
    class_process_lock lk;
    int r = lk.eproc_create_local(in_name, std::atoi(in_immediately_lock) != 0);
    say("create %lld", r);
    if (r == 0) stay();
    return 0;
}

// in_gated "1": the open asks for the lock's gate.
int lock_open_hold(const std::string& in_name, const char* in_gated, const char*) {
    class_process_lock lk;
    if (std::atoi(in_gated) != 0) lk.proc_want_gate();
    int r = lk.eproc_open(in_name, 0777);
    say("open %lld", r);
    if (r != 0) return 0;
    lk.proc_wait();
    say("held");
    stay();
}

int lock_try(const std::string& in_name, const char*, const char*) {
    class_process_lock lk;
    int r = lk.eproc_open(in_name, 0777);
    say("open %lld", r);
    if (r == 0) say("try %lld", lk.eproc_wait_try());
    return 0;
}

// Adds one to the counter in segment in_name + "_count" in_rounds times, each under the lock
// and with a yield between the read and the write, so that a hold shared by two would lose counts.
int lock_count(const std::string& in_name, const char* in_rounds, const char* in_gated) {
    class_process_lock lk;
    if (std::atoi(in_gated) != 0) lk.proc_want_gate();
    class_shared_memory m;
    int r = lk.eproc_open(in_name, 0777);
    if (r == 0) r = m.eproc_open(in_name + "_count");
    say("open %lld %lld", r, lk.has_gate());
    if (r != 0) return 0;
    auto* counter = static_cast<volatile long long*>(m.get_pointer());
    for (long long i = std::atoll(in_rounds); i > 0; --i) {
        lk.proc_wait();
        const long long v = *counter;
        sched_yield();
        *counter = v + 1;
        lk.proc_release();
    }
    say("done");
    return 0;
}

// Holds the gate of lock in_name (its robust mutex) without the lock itself, as a waiter that
// took a release's wake with it and never came leaves the others.
int gate_hold(const std::string& in_name, const char*, const char*) {
    class_shared_memory m;
    int r = m.eproc_open(in_name + "_gate");
    say("open %lld", r);
    if (r != 0) return 0;
    say("lock %lld", pthread_mutex_lock(static_cast<pthread_mutex_t*>(m.get_pointer())));
    stay();
}

int shm_create(const std::string& in_name, const char* in_size, const char*) {
    class_shared_memory m;
    int r = m.eproc_create(in_name, std::strtoull(in_size, nullptr, 0));
    if (r == 0) std::memset(m.get_pointer(), 0xA5, m.get_size());
    say("create %lld", r);
    if (r == 0) stay();
    return 0;
}

int evt_create(const std::string& in_name, const char* in_manual, const char*) {
    class_event ev;
    int r = ev.eproc_create_local(in_name, std::atoi(in_manual) != 0);
    say("create %lld", r);
    if (r == 0) stay();
    return 0;
}

// in_type: 0 wait, 1 try, 2 timeout of in_seconds.
int evt_wait(const std::string& in_name, const char* in_type, const char* in_seconds) {
    class_event ev;
    int r = ev.eproc_open_local(in_name);
    if (r != 0) {
        say("open %lld", r);
        return 0;
    }
    say("ready");
    double start = kova_test::now_s();
    int type = std::atoi(in_type);
    if (type == class_event::c_wait)
        r = ev.eproc_wait();
    else if (type == class_event::c_try)
        r = ev.eproc_wait_try();
    else
        r = ev.eproc_wait_timeout(std::atof(in_seconds));
    say("wait %lld %lld", r, ms_since(start));
    ev.proc_close();
    return 0;
}

// in_op: set, pulse, reset, cancel.
int evt_signal(const std::string& in_name, const char* in_op, const char*) {
    class_event ev;
    int r = ev.eproc_open_local(in_name);
    say("open %lld", r);
    if (r != 0) return 0;
    std::string op = in_op;
    if (op == "set") ev.proc_set();
    if (op == "pulse") ev.proc_pulse();
    if (op == "reset") ev.proc_reset();
    if (op == "cancel") ev.proc_cancel();
    say("done");
    ev.proc_close();
    return 0;
}

int evt_setwait(const std::string& in_name, const char*, const char*) {
    class_event ev;
    int r = ev.eproc_open_local(in_name);
    say("open %lld", r);
    if (r != 0) return 0;
    ev.proc_set();
    say("setwait %lld", ev.eproc_wait_try());
    ev.proc_close();
    return 0;
}

int evt_hold_mutex(const std::string& in_name, const char*, const char*) { return hold_event_mutex(in_name); }

// The commands on a name, with the two arguments after it ("0" where none is given).
typedef int (*command_t)(const std::string& in_name, const char* in_arg, const char* in_arg2);
const std::map<std::string, command_t> c_commands = {
    {"lock_create", lock_create}, {"lock_open_hold", lock_open_hold}, {"lock_try", lock_try},
    {"lock_count", lock_count},   {"gate_hold", gate_hold},
    {"shm_create", shm_create},   {"evt_create", evt_create},         {"evt_wait", evt_wait},
    {"evt_signal", evt_signal},   {"evt_setwait", evt_setwait},       {"evt_hold_mutex", evt_hold_mutex}};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    const std::string cmd = argv[1];
    if (cmd == "fds") return list_fds();
    if (argc < 3) return 100;
    const auto found = c_commands.find(cmd);
    if (found == c_commands.end()) return 100;
    return found->second(argv[2], argc > 3 ? argv[3] : "0", argc > 4 ? argv[4] : "0");
}
