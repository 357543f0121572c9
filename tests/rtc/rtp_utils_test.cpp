/*
 * Checks serial-number arithmetic, random draws and clock conversions against exact values. The
 * arithmetic cases sit at the wrap and at the half-range point, where a plain comparison gives
 * another answer. Randomness and time can both be injected, the first as a callable that fills
 * bytes and the second as a Clock subclass, which is what makes exact results possible. The two
 * checks that use the system sources assert loose properties instead.
 */
#include "rtc/rtp_utils.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "rtc/clock.h"

namespace quorvel::rtc {
namespace {

TEST(SerialArithmetic, Uint16AddWraps) {
  // The sum is taken modulo 65536: 10 - 32 = -22, and 65536 - 22 = 65514. The delta may exceed 16
  // bits: 65535 + 65537 = 131072 gives 0.
  EXPECT_EQ(uint16_add(10, -32), 65514);
  EXPECT_EQ(uint16_add(65535, 1), 0);
  EXPECT_EQ(uint16_add(65535, 65537), 0);
  EXPECT_EQ(uint16_add(0, -1), 65535);
}

struct GtCase {
  uint16_t a, b;
  bool gt;
};

TEST(SerialArithmetic, Uint16GtTable) {
  // a is greater when it is 1 to 32767 steps ahead of b modulo 65536, so 100 is greater than 65500
  // (136 steps ahead). At exactly 32768 steps neither one is greater.
  const std::vector<GtCase> cases = {
      {1, 0, true},      {0, 1, false},     {0, 65535, true}, {65535, 0, false},  {32767, 0, true},
      {32768, 0, false}, {0, 32768, false}, {5, 5, false},    {100, 65500, true}, {65500, 100, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uint16_gt(c.a, c.b), c.gt) << c.a << " > " << c.b;
    EXPECT_EQ(uint16_gte(c.a, c.b), c.gt || c.a == c.b) << c.a << " >= " << c.b;
  }
}

TEST(SerialArithmetic, Uint32AtTheWrap) {
  EXPECT_EQ(uint32_add(0xFFFFFFFFu, 1), 0u);
  EXPECT_EQ(uint32_add(5, -10), 0xFFFFFFFBu);
  EXPECT_TRUE(uint32_gt(0, 0xFFFFFFFFu));
  EXPECT_FALSE(uint32_gt(0xFFFFFFFFu, 0));
  EXPECT_FALSE(uint32_gt(0x80000000u, 0));
  EXPECT_FALSE(uint32_gt(0, 0x80000000u));
  EXPECT_TRUE(uint32_gt(0x7FFFFFFFu, 0));
  EXPECT_TRUE(uint32_gte(7, 7));
}

TEST(SerialArithmetic, ClampPacketsLost) {
  // The limits are those of a signed 24-bit field, -2^23 to 2^23 - 1.
  EXPECT_EQ(clamp_packets_lost(-9000000), -8388608);
  EXPECT_EQ(clamp_packets_lost(9000000), 8388607);
  EXPECT_EQ(clamp_packets_lost(-5), -5);
}

TEST(RandomSource, InjectedBytesAreReadBigEndian) {
  int calls = 0;
  RandomSource src = [&](std::span<uint8_t> out) {
    ++calls;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x11 * (i + 1));
  };
  // The source writes 0x11, 0x22, 0x33, 0x44 in index order, and the first byte becomes the most
  // significant.
  EXPECT_EQ(random16(src), 0x1122);
  EXPECT_EQ(random32(src), 0x11223344u);
  RandomSource zeros = [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0); };
  RandomSource ones = [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0xFF); };
  EXPECT_EQ(random_uniform(zeros), 0.0);
  EXPECT_LT(random_uniform(ones), 1.0);
  EXPECT_GT(random_uniform(ones), 0.999);
  // The uniform draws used their own sources, so this pins one call for each integer draw.
  EXPECT_EQ(calls, 2);
}

TEST(RandomSource, SystemSourceVaries) {
  // 8 draws of 32 bits all equal would mean the generator is not used at all.
  std::vector<uint32_t> v;
  for (int i = 0; i < 8; ++i) v.push_back(random32());
  EXPECT_FALSE(std::all_of(v.begin(), v.end(), [&](uint32_t x) { return x == v[0]; }));
}

using std::chrono::microseconds;

TEST(NtpClock, Conversions) {
  // 1970-01-01 is NTP second 2208988800.
  EXPECT_EQ(datetime_to_ntp(DateTime(microseconds(0))), uint64_t{2208988800} << 32);
  EXPECT_EQ(datetime_from_ntp(uint64_t{2208988800} << 32), DateTime(microseconds(0)));
  // Half a second.
  EXPECT_EQ(datetime_to_ntp(DateTime(microseconds(500000))), (uint64_t{2208988800} << 32) | 0x80000000u);
  EXPECT_EQ(datetime_from_ntp((uint64_t{2208988800} << 32) | 0x80000000u), DateTime(microseconds(500000)));
  // The fraction rounds to the nearest microsecond: 2^32 / 10^6 = 4294.97 units per microsecond.
  EXPECT_EQ(datetime_from_ntp((uint64_t{2208988800} << 32) | 4000u), DateTime(microseconds(1)));
  EXPECT_EQ(datetime_from_ntp((uint64_t{2208988800} << 32) | 2000u), DateTime(microseconds(0)));
  // Round trip at microsecond resolution.
  const DateTime t(microseconds(1766300000123456));
  EXPECT_EQ(datetime_from_ntp(datetime_to_ntp(t)), t);
}

class FixedClock : public Clock {
 public:
  DateTime now() const override { return DateTime(microseconds(1500000)); }
};

TEST(NtpClock, InjectedClock) {
  FixedClock c;
  EXPECT_EQ(current_datetime(&c), DateTime(microseconds(1500000)));
  EXPECT_EQ(current_ntp_time(&c), ((uint64_t{2208988801}) << 32) | 0x80000000u);
  EXPECT_DOUBLE_EQ(current_time_seconds(&c), 1.5);
  // Milliseconds count from 1900, like the NTP time, while current_time_seconds counts from 1970.
  EXPECT_EQ(current_ms(&c), 2208988801500);
  // The system clock is near the real time.
  EXPECT_GT(current_datetime().time_since_epoch().count(), int64_t{1700000000} * 1000000);
}

}  // namespace
}  // namespace quorvel::rtc
