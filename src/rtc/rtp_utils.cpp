/*
 * Draws random integers and fractions for the RTP layer from a caller's RandomSource, or from
 * OpenSSL when that is empty.
 */
#include "rtc/rtp_utils.h"

#include <openssl/rand.h>

#include <array>

#include "foundation/errors.h"

namespace quorvel::rtc {

// Throws on failure, so a caller never goes on with unfilled bytes.
void system_random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw Error("the system random generator failed");
  }
}

namespace {
template <size_t N>
std::array<uint8_t, N> draw(const RandomSource& source) {
  std::array<uint8_t, N> bytes{};
  if (source) {
    source(bytes);
  } else {
    system_random_bytes(bytes);
  }
  return bytes;
}
}  // namespace

uint16_t random16(const RandomSource& source) {
  auto b = draw<2>(source);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t random32(const RandomSource& source) {
  auto b = draw<4>(source);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

double random_uniform(const RandomSource& source) {
  auto b = draw<8>(source);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  // Keeping the top 53 bits makes the conversion to double exact; the largest result is 1 - 2^-53,
  // so 1.0 is never returned.
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

}  // namespace quorvel::rtc
