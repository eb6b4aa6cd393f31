// One of the few places of waiters that wait for a lock awake, spinning, instead of sleeping:
// more of them than there are processors would take the processors from the holder. The places
// are words in shared memory, each the steady-clock time (ns) its waiter took it, 0 when free.
// A waiter killed while it spun leaves its word behind: a place held longer than anyone spins
// is stale and taken over, so that no death keeps a place for good.
#pragma once

#include <atomic>
#include <cstdint>

namespace Pimo {
namespace OS {

class class_awake_slot {
public:
    // Longer than any waiter spins; a place held so long is a dead waiter's (or one preempted
    // in the middle, which then spins beside its successor for a moment).
    static constexpr std::int64_t c_stale_ns = 1000000;

    // Takes the first free or stale place of in_count at pin_places at time in_now_ns, or none.
    class_awake_slot(std::atomic<std::int64_t>* pin_places, unsigned in_count, std::int64_t in_now_ns);
    // Gives the place back, unless another took it over as stale meanwhile.
    ~class_awake_slot();
    class_awake_slot(const class_awake_slot&) = delete;
    class_awake_slot& operator=(const class_awake_slot&) = delete;

    bool is_taken() const { return mp_place != nullptr; }

    // False on a single processor, where a waiter awake would only keep the holder from running:
    // nobody waits awake there.
    static bool is_worth_waiting_awake();

    // Steady-clock time in nanoseconds, the same in every process of the host.
    static std::int64_t get_now_ns();

private:
    std::atomic<std::int64_t>* mp_place;  // null: none taken
    std::int64_t m_taken_at;
};

}  // namespace OS
}  // namespace Pimo
