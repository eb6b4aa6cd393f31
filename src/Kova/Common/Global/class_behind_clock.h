// "Press back for c_behind_s, then fall behind until below a mark": the state of one queue that a
// slower reader drains. A queue above its mark presses: its senders are held back (the center
// takes nothing more from its pipe, an application's listener nothing more from its listen
// pipe) while the reader catches up. Still above it c_behind_s after it went above, it has fallen
// behind: its reader is stalled or slower than what it is sent, the queue holds nobody any more,
// and what comes beyond its bounds fares by the overflow rules, until it has come down to its
// mark. Its user decides what above and down to the mark mean, and keeps it under its own lock.
// The steady clock: a change of the wall clock neither ends a press nor makes one last.
#pragma once

#include <chrono>

namespace Kova {
namespace Common {
namespace Global {

class class_behind_clock {
public:
    typedef std::chrono::steady_clock clock_t;
    enum class enum_state { clear, pressing, behind };

    class_behind_clock() : m_state(enum_state::clear) {}

    // The queue is above its mark at in_now: a clear one starts pressing. True when it did now.
    bool proc_above(clock_t::time_point in_now);
    // A pressing queue that knows when the oldest packet waiting in it came (in_oldest_at) falls
    // behind c_behind_s after that, not after it went above: one whose reader still takes its
    // packets, only slower than they come, presses on and holds its senders to its pace, while
    // one whose reader has stopped falls behind as soon as its oldest has waited that long.
    void proc_follow_oldest(clock_t::time_point in_oldest_at);
    // A pressing queue whose c_behind_s has passed at in_now falls behind. True when it did now.
    bool proc_mark_behind(clock_t::time_point in_now);
    // The queue has come down to its mark: clear again. The state it left.
    enum_state proc_clear();

    enum_state get_state() const { return m_state; }
    bool is_clear() const { return m_state == enum_state::clear; }
    bool is_pressing() const { return m_state == enum_state::pressing; }
    // When a pressing queue falls behind.
    clock_t::time_point get_behind_at() const { return m_behind_at; }
    // A packet queued at in_queued_at has waited c_newest_after_s by in_now: its reader is behind
    // its streams of values and commands.
    static bool is_stale(clock_t::time_point in_queued_at, clock_t::time_point in_now);

private:
    enum_state m_state;
    clock_t::time_point m_behind_at;
};

}  // namespace Global
}  // namespace Common
}  // namespace Kova
