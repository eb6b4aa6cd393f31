/*
 * Converts durations, held as seconds in a double, into 32-bit whole-unit or sub-second counts,
 * sleeps for them and builds absolute real-time deadlines. Each conversion truncates toward zero
 * through saturating helpers and keeps the low 32 bits; only the exact bit pattern of DBL_MAX
 * means an infinite time and maps to c_infinite_time. The tick clock counts wall-clock
 * microseconds, and vimra_clock yields milliseconds only once vimra_update_cpu_hz has set the
 * frequency globals.
 */
#include "Pimo/OS/Linux/vimra_time.h"

#include <sys/time.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstring>

namespace Pimo {
namespace OS {

vimra_hz_t g_cpu_frequency = 0;
vimra_hz_t g_cpu_frequency_ms = 0;
vimra_hz_t g_cpu_frequency_rt = 0;

namespace {

// Truncation toward zero that saturates instead of being undefined for NaN or huge values.
std::int64_t trunc_i64(double in_v) {
    if (std::isnan(in_v)) return 0;
    // The literal rounds to exactly 2^63, the first value that no longer fits, so >= sends every
    // overflowing input to INT64_MAX.
    if (in_v >= 9223372036854775807.0) return INT64_MAX;
    if (in_v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(in_v);
}

std::int32_t trunc_i32(double in_v) {
    if (std::isnan(in_v)) return 0;
    if (in_v >= 2147483647.0) return INT32_MAX;
    if (in_v <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(in_v);
}

// Two's-complement wrap: -1 becomes 0xFFFFFFFF, and 5000000000 becomes 705032704.
std::uint32_t low32(std::int64_t in_v) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(in_v)); }

std::uint32_t sub_second_part(double in_time, double in_scale) {
    if (is_max_infinite(in_time)) return c_infinite_time;
    // The whole seconds are taken off first: for 2.75 at scale 1e6, w is 2 and 0.75 * 1e6 gives
    // 750000.
    std::int32_t w = trunc_i32(in_time);
    return low32(trunc_i64(in_scale * (in_time - w)));
}

}  // namespace

bool is_max_infinite(double in_time) {
    const double max = DBL_MAX;
    return std::memcmp(&in_time, &max, sizeof(double)) == 0;
}

second_t get_second_part(double in_time) {
    if (is_max_infinite(in_time)) return c_infinite_time;
    return low32(trunc_i64(in_time));
}

msecond_t get_milli_second(double in_time) {
    if (is_max_infinite(in_time)) return c_infinite_time;
    return low32(trunc_i64(1000.0 * in_time));
}

usecond_t get_micro_second_part(double in_time) { return sub_second_part(in_time, 1000000.0); }

nsecond_t get_nano_second(double in_time) {
    if (is_max_infinite(in_time)) return c_infinite_time;
    return low32(trunc_i64(1000000000.0 * in_time));
}

nsecond_t get_nano_second_part(double in_time) { return sub_second_part(in_time, 1000000000.0); }

timespec get_real_deadline(double in_time) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    // Both terms are below 1e9, so at most one second carries: 900000000 + 200000000 gives tv_sec
    // + 1 and tv_nsec 100000000.
    const long long ns = deadline.tv_nsec + static_cast<long long>(get_nano_second_part(in_time));
    deadline.tv_sec += static_cast<time_t>(get_second_part(in_time)) + ns / 1000000000;
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    return deadline;
}

void sleep(const second_t& in_time) { ::sleep(in_time); }

void msleep(const msecond_t& in_time) {
    std::uint32_t us = in_time * 1000u;  // computed in 32 bits, as callers expect
    ::usleep(us);
}

void usleep(const usecond_t& in_time) { ::usleep(in_time); }

// Anything under 1000 ns becomes usleep(0).
void nsleep(const std::uint32_t& in_time) { ::usleep(in_time / 1000u); }

void rtsleep(double in_time) {
    if (is_max_infinite(in_time)) {
        OS::sleep(c_infinite_time);
        return;
    }
    if (!(in_time >= 1e-9)) {  // negative, tiny and NaN return at once
        OS::sleep(0);
        return;
    }
    second_t s = get_second_part(in_time);
    // 1.5 sleeps 1 s here, then 500000 µs below.
    if (s != 0) OS::sleep(s);
    usecond_t u = get_micro_second_part(in_time);
    if (u != 0) OS::usleep(u);
}

vimra_clock_t vimra_cpu_clock() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<vimra_clock_t>(tv.tv_sec) * 1000000u + static_cast<vimra_clock_t>(tv.tv_usec);
}

void vimra_update_cpu_hz() {
    // Fixed at one million because vimra_cpu_clock counts microseconds; g_cpu_frequency_ms is then
    // 1000, so vimra_clock turns microseconds into milliseconds.
    g_cpu_frequency = 1000000;
    g_cpu_frequency_ms = g_cpu_frequency / 1000;
}

vimra_hz_t vimra_cpu_hz() { return g_cpu_frequency; }

vimra_clock_t vimra_clock() {
    // Until vimra_update_cpu_hz has run, the divisor is 0, and this guard returns 0 rather than
    // dividing.
    if (g_cpu_frequency_ms == 0) return 0;
    return vimra_cpu_clock() / g_cpu_frequency_ms;
}

void vimra_set_timer_cpu_hz() {}
void vimra_kill_timer_cpu_hz() {}

process_id_t get_process_id() { return ::getpid(); }

int get_number_of_cores() { return 8; }

}  // namespace OS
}  // namespace Pimo
