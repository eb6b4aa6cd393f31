// Packets of one kind lost at one place, counted and told to the service's log as the other
// drops of the chain are: the first of a run of them as a 'C' record with its packet, and the
// run's count once the place passes packets again. Any thread may count or end a run; the
// total is since the start.
#pragma once

#include <atomic>
#include <cstddef>

#include "Kova/Common/Interface/struct_token.h"

namespace Kova {
namespace Common {
namespace Global {

class class_drop_count {
public:
    // in_what: the kind and why, as the log shows it ("datagram dropped: ..."); a literal.
    explicit class_drop_count(const char* in_what) : mp_what(in_what) {}
    class_drop_count(const class_drop_count&) = delete;
    class_drop_count& operator=(const class_drop_count&) = delete;

    // One more lost; in_token (its header block, when it has one of its own) describes the
    // first of a run. The caller releases the token afterwards.
    void proc_count(const struct_token& in_token, const char* in_file, int in_line);
    // The place passes packets again: a run of more than one is told with its count.
    void proc_end_run(const char* in_file, int in_line) {
        if (m_run.load(std::memory_order_relaxed) != 0) proc_report_run(in_file, in_line);
    }
    std::size_t get_count() const { return m_count.load(std::memory_order_relaxed); }

private:
    void proc_report_run(const char* in_file, int in_line);

    const char* const mp_what;
    std::atomic<std::size_t> m_count{0};
    std::atomic<std::size_t> m_run{0};  // lost since the run began; 0: no run
};

}  // namespace Global
}  // namespace Common
}  // namespace Kova
