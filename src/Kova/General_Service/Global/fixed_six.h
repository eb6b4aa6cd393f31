// A double as printf's "%lf" writes it (six decimals, the exact binary value rounded half to
// even), without printf's multiple-precision way to an exact decimal: the log writes four in
// every row of a packet (one of them, for a packet without a time limit, the largest double's
// 309 digits), which was more than half of what the log's thread spent on a row, and that thread
// alone keeps pace with every process of the host.
#pragma once

#include <cstddef>

namespace Kova {
namespace General_Service {
namespace Global {

// Writes in_value into out_text (at most in_size bytes, the terminating zero included), as
// snprintf(out_text, in_size, "%lf", in_value) does, and returns what snprintf returns.
int format_fixed_six(char* out_text, std::size_t in_size, double in_value);

}  // namespace Global
}  // namespace General_Service
}  // namespace Kova
