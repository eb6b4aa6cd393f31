// The pressure of a queue for a slower reader: it presses from when it goes above its mark, falls
// behind c_behind_s later, and only coming down to its mark makes it clear; each change is told
// once, so that a count of pressing queues kept from them stays right.
#include "Kova/Common/Global/class_behind_clock.h"

#include <gtest/gtest.h>

#include "Kova/Common/Global/kova_flow_bounds.h"

namespace {

using Kova::Common::Global::c_behind_s;
using Kova::Common::Global::class_behind_clock;
typedef class_behind_clock::enum_state state_t;

TEST(class_behind_clock, presses_then_falls_behind_until_it_comes_down_to_its_mark) {
    const class_behind_clock::clock_t::time_point t0 = class_behind_clock::clock_t::now();
    const auto at = [&](double in_s) {
        return t0 + std::chrono::duration_cast<class_behind_clock::clock_t::duration>(std::chrono::duration<double>(in_s));
    };
    enum class op { above, mark, clear };
    struct step {
        const char* name;
        op what;
        double at_s;
        bool told;    // proc_above / proc_mark_behind: whether it changed now; proc_clear: left pressing
        state_t after;
    };
    const double b = c_behind_s;
    const step steps[] = {
        {"a clear queue is not marked behind", op::mark, 5 * b, false, state_t::clear},
        {"above its mark: it presses", op::above, 0, true, state_t::pressing},
        {"above again: the press goes on from its start", op::above, 0.9 * b, false, state_t::pressing},
        {"before c_behind_s: still pressing", op::mark, 0.9 * b, false, state_t::pressing},
        {"c_behind_s after it went above: behind", op::mark, b, true, state_t::behind},
        {"behind, above again: still behind", op::above, 2 * b, false, state_t::behind},
        {"behind is told once", op::mark, 3 * b, false, state_t::behind},
        {"down to its mark from behind: clear, not a press that ends", op::clear, 3 * b, false, state_t::clear},
        {"above again later: a new press from then", op::above, 10 * b, true, state_t::pressing},
        {"not behind before its own c_behind_s", op::mark, 10.5 * b, false, state_t::pressing},
        {"down to its mark while pressing: a press ends", op::clear, 10.5 * b, true, state_t::clear},
        {"clear again: nothing ends", op::clear, 11 * b, false, state_t::clear},
    };
    class_behind_clock clock;
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        bool told = false;
        switch (s.what) {
        case op::above: told = clock.proc_above(at(s.at_s)); break;
        case op::mark: told = clock.proc_mark_behind(at(s.at_s)); break;
        case op::clear: told = clock.proc_clear() == state_t::pressing; break;
        }
        EXPECT_EQ(s.told, told);
        EXPECT_EQ(static_cast<int>(s.after), static_cast<int>(clock.get_state()));
        if (clock.is_pressing()) {
            EXPECT_LE(clock.get_behind_at(), at(s.at_s + b));
            EXPECT_GT(clock.get_behind_at(), at(s.at_s));
        }
    }
}

}  // namespace
