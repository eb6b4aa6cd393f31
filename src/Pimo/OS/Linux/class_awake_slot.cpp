/*
 * Claims and releases a spinning waiter's place by compare-and-swap on the shared time words, so
 * of two waiters racing for one free or stale place only one takes it.
 */
#include "Pimo/OS/Linux/class_awake_slot.h"

#include <chrono>
#include <thread>

namespace Pimo {
namespace OS {

class_awake_slot::class_awake_slot(std::atomic<std::int64_t>* pin_places, unsigned in_count, std::int64_t in_now_ns)
    : mp_place(nullptr), m_taken_at(in_now_ns) {
    for (unsigned i = 0; i < in_count; ++i) {
        std::int64_t held = pin_places[i].load(std::memory_order_relaxed);
        // Skipped while held and at most c_stale_ns old: at now 5000000, a word of 3500000 is
        // 1500000 old, so it is stale and taken over.
        if (held != 0 && in_now_ns - held <= c_stale_ns) continue;
        // A lost race moves on to the next place instead of retrying this one.
        if (pin_places[i].compare_exchange_strong(held, in_now_ns, std::memory_order_relaxed)) {
            mp_place = &pin_places[i];
            return;
        }
    }
}

class_awake_slot::~class_awake_slot() {
    if (mp_place == nullptr) return;
    std::int64_t mine = m_taken_at;
    mp_place->compare_exchange_strong(mine, 0, std::memory_order_relaxed);
}

bool class_awake_slot::is_worth_waiting_awake() {
    // Computed once per process; hardware_concurrency reports 0 when unknown, which counts as a
    // single processor.
    static const bool s_many_processors = std::thread::hardware_concurrency() > 1;
    return s_many_processors;
}

std::int64_t class_awake_slot::get_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace OS
}  // namespace Pimo
