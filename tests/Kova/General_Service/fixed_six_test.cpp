#include "Kova/General_Service/Global/fixed_six.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

using Kova::General_Service::Global::format_fixed_six;

namespace {

std::string by_printf(double in_value) {
    char text[512];
    std::snprintf(text, sizeof text, "%lf", in_value);
    return text;
}

std::string by_us(double in_value) {
    char text[512];
    const int n = format_fixed_six(text, sizeof text, in_value);
    EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(text));
    return text;
}

}  // namespace

// Every value writes as printf's "%lf" does: the ties of the sixth decimal (exact in binary)
// rounded to even, signs of zero and of what rounds to it, the largest values, and times as the
// log writes them (seconds since the epoch, limits of packets).
TEST(fixed_six, writes_what_printf_writes) {
    const double cases[] = {0.0, -0.0, 1.0, -1.0, 0.5, 0.0000005, 0.0000015, 0.0000025, -0.0000005,
                            0.00000049999999, 0.1, 0.7, 1.0 / 3.0, 123456.7890125, 2.5e-7, -2.5e-7,
                            1e-300, -1e-300, DBL_MIN, DBL_TRUE_MIN, 4294967295.0, 1765000000.123456,
                            1765000000.1234565, 9007199254740993.0, 1e15 + 0.5, 1e22, 1e300, DBL_MAX,
                            -DBL_MAX, std::ldexp(1.0, 106), std::ldexp(1.0, 107), std::ldexp(1.0, 110),
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
    for (double v : cases) EXPECT_EQ(by_us(v), by_printf(v)) << "value " << v;
    std::mt19937_64 rng(20261213);
    for (int i = 0; i < 200000; ++i) {
        // Any bit pattern, and values of every scale near the millionths.
        std::uint64_t bits = rng();
        double v = 0;
        std::memcpy(&v, &bits, sizeof v);
        if (i % 2 == 0) v = std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000), -static_cast<int>(rng() % 60));
        if (i % 3 == 0) v = static_cast<double>(rng() % 4000000000ull) + static_cast<double>(rng() % 1000000) / 1e6;
        ASSERT_EQ(by_us(v), by_printf(v)) << "bits " << bits << " value " << v;
    }
}

TEST(fixed_six, a_short_buffer_is_cut_as_snprintf_cuts_it) {
    for (std::size_t size : {0, 1, 3, 9, 10, 11}) {
        char ours[16], theirs[16];
        std::memset(ours, 'x', sizeof ours);
        std::memset(theirs, 'x', sizeof theirs);
        EXPECT_EQ(format_fixed_six(ours, size, 123.456), std::snprintf(theirs, size, "%lf", 123.456));
        EXPECT_EQ(0, std::memcmp(ours, theirs, sizeof ours)) << "size " << size;
    }
}
