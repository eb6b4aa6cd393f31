/*
 * Moves one queue through clear, pressing and behind: proc_above starts a press with a deadline
 * c_behind_s ahead, proc_follow_oldest may move that deadline to c_behind_s after the oldest
 * waiting packet, proc_mark_behind falls behind once it passes, and proc_clear resets.
 */
#include "Kova/Common/Global/class_behind_clock.h"

#include "Kova/Common/Global/kova_flow_bounds.h"

namespace Kova {
namespace Common {
namespace Global {

bool class_behind_clock::proc_above(clock_t::time_point in_now) {
    // A press already on, or a queue already behind, keeps its deadline.
    if (m_state != enum_state::clear) return false;
    m_state = enum_state::pressing;
    m_behind_at = in_now + std::chrono::duration_cast<clock_t::duration>(std::chrono::duration<double>(c_behind_s));
    return true;
}

void class_behind_clock::proc_follow_oldest(clock_t::time_point in_oldest_at) {
    // max() means no oldest time is known, so the deadline stays as set.
    if (m_state != enum_state::pressing || in_oldest_at == clock_t::time_point::max()) return;
    m_behind_at = in_oldest_at + std::chrono::duration_cast<clock_t::duration>(std::chrono::duration<double>(c_behind_s));
}

bool class_behind_clock::proc_mark_behind(clock_t::time_point in_now) {
    if (m_state != enum_state::pressing || in_now < m_behind_at) return false;
    m_state = enum_state::behind;
    return true;
}

bool class_behind_clock::is_stale(clock_t::time_point in_queued_at, clock_t::time_point in_now) {
    return in_now - in_queued_at >= std::chrono::duration_cast<clock_t::duration>(std::chrono::duration<double>(c_newest_after_s));
}

class_behind_clock::enum_state class_behind_clock::proc_clear() {
    const enum_state left = m_state;
    m_state = enum_state::clear;
    return left;
}

}  // namespace Global
}  // namespace Common
}  // namespace Kova
