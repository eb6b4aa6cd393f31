/*
 * Keeps a host-wide count of waiting packet bytes and packets in a shared segment: one pair of
 * totals plus one place per process. eproc_open maps the segment, or makes it, then takes back any
 * place still under its own pid and claims a free one by moving its pid from 0 to self.
 * proc_charge adds to both the place and the totals, and has_room compares the totals with the
 * limit, sweeping once for dead processes' places on a miss. A place's pid moves 0, pid, -1, 0;
 * only the thread whose compare-exchange sets -1 runs proc_give_back, so one thread gives each
 * place back.
 */
#include "Kova/General_Common/Memory/class_host_waiting.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>

#include "Kova/Common/Global/kova_flow_bounds.h"
#include "Kova/Common/Global/kova_global.h"

namespace Kova {
namespace General_Common {
namespace Memory {

const char* const class_host_waiting::c_name_suffix = "_waiting";

// One process's part: 32 bytes.
struct class_host_waiting::struct_place {
    // While a place is at -1, no one can claim it (a claim wants 0) and no one sweeps it (the
    // sweep skips pid <= 0).
    std::atomic<std::int32_t> pid;  // 0: free; -1: being given back
    // This pads pid to 8 bytes, so bytes and packets sit 8-aligned.
    std::uint32_t reserved;
    std::atomic<std::int64_t> bytes;
    std::atomic<std::int64_t> packets;
    std::uint64_t reserved_end;
};

// The segment: the totals in a line of their own, then the places.
struct class_host_waiting::struct_record {
    std::atomic<std::int64_t> bytes;
    std::atomic<std::int64_t> packets;
    // 16 bytes of totals plus 48 reserved make 64, so the places start 64 bytes in.
    std::uint64_t reserved[6];
    struct_place places[c_places];
};

static_assert(std::atomic<std::int64_t>::is_always_lock_free && std::atomic<std::int32_t>::is_always_lock_free,
              "counts shared between processes need lock-free atomics");
static_assert(sizeof(std::atomic<std::int64_t>) == 8, "a count is 8 bytes in every process");

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A process that is gone: no such process, or one that has ended and waits to be reaped.
bool is_gone(std::int32_t in_pid) {
    // Signal 0 only probes the process. A failure with EPERM means the process exists under
    // another user, so only ESRCH counts as gone.
    if (kill(in_pid, 0) != 0) return errno == ESRCH;
    std::ifstream f("/proc/" + std::to_string(in_pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold ')', so the last one is taken, and the state
    // letter sits two characters after it. If /proc could not be read, the string is empty: that
    // is npos, so the process is not gone and a later sweep looks again.
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

}  // namespace

class_host_waiting::class_host_waiting(const std::string& in_name)
    : m_name(in_name), mp_record(nullptr), mp_place(nullptr), m_limit_bytes(0), m_swept_ns(0) {}

class_host_waiting::~class_host_waiting() {
    proc_close();
    if (mp_record) munmap(mp_record, sizeof(struct_record));
}

bool class_host_waiting::eproc_open(std::size_t in_memory_bytes) {
    if (is_open()) return true;
    // The limit is set before the mapping, but has_room answers true while nothing is open.
    m_limit_bytes = in_memory_bytes / Common::Global::c_host_waiting_divisor;
    if (mp_record == nullptr) {
        const int fd = shm_open(("/" + m_name).c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0) return false;
        fchmod(fd, 0666);  // for every user's applications, whatever this one's umask
        struct stat st {};
        void* p = MAP_FAILED;
        // A segment made by another process already has its size. A fresh one is 0 bytes long and
        // ftruncate grows it with zeros, so every place reads free and the totals read 0.
        if (fstat(fd, &st) == 0 &&
            (static_cast<std::size_t>(st.st_size) >= sizeof(struct_record) || ftruncate(fd, sizeof(struct_record)) == 0))
            p = mmap(nullptr, sizeof(struct_record), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping stays valid after its descriptor is closed.
        close(fd);
        if (p == MAP_FAILED) return false;
        mp_record = static_cast<struct_record*>(p);
    }
    const std::int32_t self = getpid();
    // A part under this very pid is a former process's that had the same one.
    for (struct_place& place : mp_record->places) {
        std::int32_t pid = self;
        if (place.pid.compare_exchange_strong(pid, -1)) proc_give_back(place);
    }
    // The first round tries the free places. When none is free, m_swept_ns is reset to 0 so the
    // sweep passes its time check, and the second round tries the places that sweep freed; after
    // that the open fails.
    for (int round = 0; round < 2; ++round) {
        for (struct_place& place : mp_record->places) {
            std::int32_t free_place = 0;
            if (!place.pid.compare_exchange_strong(free_place, self)) continue;
            // This release pairs with the acquire loads in is_open and proc_charge.
            mp_place.store(&place, std::memory_order_release);
            return true;
        }
        m_swept_ns = 0;
        proc_sweep();
    }
    return false;
}

void class_host_waiting::proc_close() {
    // The exchange lets one call of proc_close have the place. Its part is given back only while
    // the place still carries this pid.
    struct_place* place = mp_place.exchange(nullptr);
    if (place == nullptr) return;
    std::int32_t self = getpid();
    if (place->pid.compare_exchange_strong(self, -1)) proc_give_back(*place);
}

void class_host_waiting::proc_charge(std::int64_t in_bytes, std::int64_t in_packets) {
    struct_place* place = mp_place.load(std::memory_order_acquire);
    if (place == nullptr) return;
    // Relaxed adds are enough here: the counts publish no other data.
    place->bytes.fetch_add(in_bytes, std::memory_order_relaxed);
    place->packets.fetch_add(in_packets, std::memory_order_relaxed);
    mp_record->bytes.fetch_add(in_bytes, std::memory_order_relaxed);
    mp_record->packets.fetch_add(in_packets, std::memory_order_relaxed);
}

bool class_host_waiting::has_room(std::size_t in_bytes) {
    if (!is_open()) return true;
    for (int round = 0;; ++round) {
        const std::int64_t bytes = mp_record->bytes.load(std::memory_order_relaxed);
        const std::int64_t packets = mp_record->packets.load(std::memory_order_relaxed);
        // A count below 0 was not written by the rules here: the limit is taken as reached.
        if (bytes >= 0 && packets >= 0 && static_cast<std::uint64_t>(bytes) + in_bytes <= m_limit_bytes &&
            static_cast<std::uint64_t>(packets) < Common::Global::c_host_waiting_count)
            return true;
        // A call sweeps at most once, and that sweep may itself be skipped by the time limit.
        if (round != 0) return false;
        proc_sweep();
    }
}

std::uint64_t class_host_waiting::get_bytes() const {
    // A negative total reads as 0.
    const std::int64_t n = mp_record ? mp_record->bytes.load(std::memory_order_relaxed) : 0;
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

std::uint64_t class_host_waiting::get_packets() const {
    const std::int64_t n = mp_record ? mp_record->packets.load(std::memory_order_relaxed) : 0;
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

void class_host_waiting::proc_sweep() {
    const std::int64_t now = now_ns(), last = m_swept_ns.load(std::memory_order_relaxed);
    std::int64_t seen = last;
    // For example, a sweep at 5.00 s makes a call at 5.05 s return here, since 0.05e9 ns is under
    // 1e8. A last value of 0 means never swept, or a sweep forced by eproc_open.
    if (now - last < static_cast<std::int64_t>(c_sweep_s * 1e9) && last != 0) return;
    if (!m_swept_ns.compare_exchange_strong(seen, now)) return;  // another thread sweeps
    const std::int32_t self = getpid();
    for (struct_place& place : mp_record->places) {
        std::int32_t pid = place.pid.load(std::memory_order_relaxed);
        // This skips free places (0), places being given back (-1) and this process's own.
        if (pid <= 0 || pid == self || !is_gone(pid)) continue;
        // The compare-exchange starts from the pid seen, so a place given back and claimed again
        // in between is left alone.
        if (place.pid.compare_exchange_strong(pid, -1)) proc_give_back(place);
    }
}

void class_host_waiting::proc_give_back(struct_place& io_place) {
    // exchange takes the part and zeroes it in one step before it comes off the totals.
    mp_record->bytes.fetch_sub(io_place.bytes.exchange(0), std::memory_order_relaxed);
    mp_record->packets.fetch_sub(io_place.packets.exchange(0), std::memory_order_relaxed);
    // Release after the zeroing, so whoever claims the place finds its counts at 0.
    io_place.pid.store(0, std::memory_order_release);
}

void proc_charge_waiting(std::int64_t in_bytes, std::int64_t in_packets) {
    if (class_host_waiting* waiting = Common::Global::gp_host_waiting.load(std::memory_order_acquire))
        waiting->proc_charge(in_bytes, in_packets);
}

bool has_waiting_room(std::size_t in_bytes) {
    class_host_waiting* waiting = Common::Global::gp_host_waiting.load(std::memory_order_acquire);
    return waiting == nullptr || waiting->has_room(in_bytes);
}

}  // namespace Memory
}  // namespace General_Common
}  // namespace Kova
