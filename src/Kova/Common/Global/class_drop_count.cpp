/*
 * Keeps a total and a current run of lost packets; the first loss of a run is logged with its
 * token, and a run's length is logged when the run ends.
 */
#include "Kova/Common/Global/class_drop_count.h"

#include "Kova/Common/Global/kova_send.h"

namespace Kova {
namespace Common {
namespace Global {

void class_drop_count::proc_count(const struct_token& in_token, const char* in_file, int in_line) {
    m_count.fetch_add(1, std::memory_order_relaxed);
    // Only the loss that finds the run at 0 sends a record.
    if (m_run.fetch_add(1, std::memory_order_relaxed) == 0) kova_debug_send('C', in_token, in_file, in_line, "%s", mp_what);
}

void class_drop_count::proc_report_run(const char* in_file, int in_line) {
    const std::size_t run = m_run.exchange(0, std::memory_order_relaxed);
    if (run > 1) kova_debug_send('C', struct_token(), in_file, in_line, "%s: %zu in the run", mp_what, run);
}

}  // namespace Global
}  // namespace Common
}  // namespace Kova
