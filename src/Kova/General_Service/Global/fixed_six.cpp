#include "Kova/General_Service/Global/fixed_six.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace Kova {
namespace General_Service {
namespace Global {

namespace {

typedef unsigned __int128 u128_t;

constexpr std::uint64_t c_million = 1000000;

// Decimal digits of in_value, most significant first, into out_digits; how many.
int put_digits(char* out_digits, u128_t in_value) {
    char reversed[48];
    int n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + static_cast<int>(in_value % 10));
        in_value /= 10;
    } while (in_value != 0);
    for (int i = 0; i < n; ++i) out_digits[i] = reversed[n - 1 - i];
    return n;
}

// printf's text of the last value too large for 128 bits: a packet without a time limit carries
// the largest double, in every row.
int format_large(char* out_text, std::size_t in_size, double in_value) {
    thread_local double t_value = 0;
    thread_local char t_text[400] = "";
    thread_local int t_length = -1;
    if (t_length < 0 || std::memcmp(&t_value, &in_value, sizeof in_value) != 0) {
        t_length = std::snprintf(t_text, sizeof t_text, "%lf", in_value);
        t_value = in_value;
        if (t_length < 0 || static_cast<std::size_t>(t_length) >= sizeof t_text) {
            t_length = -1;
            return std::snprintf(out_text, in_size, "%lf", in_value);
        }
    }
    return std::snprintf(out_text, in_size, "%s", t_text);
}

}  // namespace

int format_fixed_six(char* out_text, std::size_t in_size, double in_value) {
    // The value is m * 2^e exactly; its millionths, rounded half to even, need no more than 128
    // bits while m * 10^6 * 2^e does (up to 2^53 * 2^20 * 2^54): beyond, printf's own way.
    if (!std::isfinite(in_value)) return format_large(out_text, in_size, in_value);
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(in_value), &exponent);  // in [0.5, 1) or 0
    // |value| = mantissa * 2^(exponent - 53), mantissa < 2^53, exact.
    const std::uint64_t mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = exponent - 53;
    if (shift > 54) return format_large(out_text, in_size, in_value);
    u128_t millionths = 0;
    const u128_t scaled = static_cast<u128_t>(mantissa) * c_million;
    if (shift >= 0) {
        millionths = scaled << shift;
    } else if (-shift >= 127) {
        millionths = 0;  // below 2^-74: nothing near half a millionth
    } else {
        const int k = -shift;
        millionths = scaled >> k;
        const u128_t rest = scaled & ((static_cast<u128_t>(1) << k) - 1);
        const u128_t half = static_cast<u128_t>(1) << (k - 1);
        if (rest > half || (rest == half && (millionths & 1) != 0)) ++millionths;
    }
    char text[64];
    int n = 0;
    if (std::signbit(in_value)) text[n++] = '-';
    n += put_digits(text + n, millionths / c_million);
    text[n++] = '.';
    const std::uint64_t decimals = static_cast<std::uint64_t>(millionths % c_million);
    for (std::uint64_t unit = c_million / 10; unit != 0; unit /= 10) text[n++] = static_cast<char>('0' + decimals / unit % 10);
    if (in_size != 0) {
        const std::size_t copied = static_cast<std::size_t>(n) < in_size ? static_cast<std::size_t>(n) : in_size - 1;
        std::memcpy(out_text, text, copied);
        out_text[copied] = '\0';
    }
    return n;
}

}  // namespace Global
}  // namespace General_Service
}  // namespace Kova
