/*
 * Pins down truncateTo for values the target type cannot hold: the fraction goes first, then the
 * low bits of the integer are kept, and NaN and the infinities give 0.
 */
#include "platform/truncate.h"

#include <gtest/gtest.h>

#include <limits>

TEST(TruncateTo, TruncatesTowardZeroKeepingLowBits) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(truncateTo<std::int32_t>(1000.9), 1000);
    EXPECT_EQ(truncateTo<std::int32_t>(-1000.9), -1000);
    EXPECT_EQ(truncateTo<std::int16_t>(-0.99), 0);
    // 32768 is 0x8000, whose 16 bits read as signed are -32768.
    EXPECT_EQ(truncateTo<std::int16_t>(32768.0), -32768);
    EXPECT_EQ(truncateTo<std::int16_t>(65537.5), 1);
    EXPECT_EQ(truncateTo<std::int16_t>(-32769.0), 32767);
    EXPECT_EQ(truncateTo<std::uint8_t>(-1.0), 255);
    EXPECT_EQ(truncateTo<std::uint8_t>(256.7), 0);
    EXPECT_EQ(truncateTo<std::int32_t>(4294967296.0 + 5.0), 5);
    EXPECT_EQ(truncateTo<std::int32_t>(nan), 0);
    EXPECT_EQ(truncateTo<std::int32_t>(inf), 0);
    EXPECT_EQ(truncateTo<std::int32_t>(-inf), 0);
    // Beyond 2^63 the exact integer value's low bits are kept.
    EXPECT_EQ(truncateTo<std::int64_t>(18446744073709551616.0 + 4096.0), 4096);
    EXPECT_EQ(truncateTo<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    // From 2^64 to 2^65 doubles lie 4096 apart, so subtracting 8192 here is exact.
    EXPECT_EQ(truncateTo<std::int32_t>(-18446744073709551616.0 - 8192.0), -8192);
    // A double this large is a multiple of 2^32, so its low 32 bits are zero.
    EXPECT_EQ(truncateTo<std::int32_t>(1e300), 0);
}
