// Serial-number arithmetic and random start values of the RTP layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace quorvel::rtc {

// (a + b) mod 2^16; b may be negative: uint16_add(10, -32) == 65514.
constexpr uint16_t uint16_add(int64_t a, int64_t b) { return static_cast<uint16_t>((a + b) & 0xFFFF); }

// a is newer than b: a lies 1 to 32767 steps ahead of b modulo 2^16. Numbers exactly 32768
// apart are newer in neither direction.
constexpr bool uint16_gt(uint16_t a, uint16_t b) {
  constexpr int half = 0x8000;
  return (a < b && (b - a) > half) || (a > b && (a - b) < half);
}
constexpr bool uint16_gte(uint16_t a, uint16_t b) { return a == b || uint16_gt(a, b); }

// (a + b) mod 2^32; b may be negative.
constexpr uint32_t uint32_add(int64_t a, int64_t b) {
  return static_cast<uint32_t>(static_cast<uint64_t>(a + b) & 0xFFFFFFFFu);
}
constexpr bool uint32_gt(uint32_t a, uint32_t b) {
  constexpr uint32_t half = 0x80000000u;
  return (a < b && (b - a) > half) || (a > b && (a - b) < half);
}
constexpr bool uint32_gte(uint32_t a, uint32_t b) { return a == b || uint32_gt(a, b); }

// Range of the signed 24-bit cumulative-loss field of a report block.
inline constexpr int64_t PACKETS_LOST_MIN = -(int64_t{1} << 23);
inline constexpr int64_t PACKETS_LOST_MAX = (int64_t{1} << 23) - 1;
constexpr int32_t clamp_packets_lost(int64_t count) {
  return static_cast<int32_t>(count < PACKETS_LOST_MIN   ? PACKETS_LOST_MIN
                              : count > PACKETS_LOST_MAX ? PACKETS_LOST_MAX
                                                         : count);
}

// A source of random bytes. The default (an empty function) is the operating system's
// generator; tests pass their own to make start values and intervals predictable.
using RandomSource = std::function<void(std::span<uint8_t>)>;

// Fills out from the operating system's generator.
void system_random_bytes(std::span<uint8_t> out);

// 2 (or 4) random bytes read as a big-endian unsigned number.
uint16_t random16(const RandomSource& source = {});
uint32_t random32(const RandomSource& source = {});
// Uniform in [0, 1), from 53 random bits.
double random_uniform(const RandomSource& source = {});

}  // namespace quorvel::rtc
