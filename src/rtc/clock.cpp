/*
 * Reads the wall and steady clocks and converts between microseconds since the Unix epoch and
 * 64-bit NTP stamps, with seconds in the high half and a binary fraction in the low. The current_*
 * helpers go through current_datetime, where a null clock means the shared system clock.
 */
#include "rtc/clock.h"

namespace quorvel::rtc {

using std::chrono::microseconds;

DateTime Clock::now() const {
  return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
}

MonotonicTime Clock::monotonic() const { return std::chrono::steady_clock::now(); }

const Clock& system_clock() {
  static const Clock clock;
  return clock;
}

DateTime current_datetime(const Clock* clock) { return (clock ? *clock : system_clock()).now(); }

int64_t current_ms(const Clock* clock) {
  auto us = current_datetime(clock).time_since_epoch().count();
  return (us + NTP_EPOCH_OFFSET_S * 1000000) / 1000;
}

uint64_t current_ntp_time(const Clock* clock) { return datetime_to_ntp(current_datetime(clock)); }

double current_time_seconds(const Clock* clock) { return to_seconds(current_datetime(clock)); }

DateTime datetime_from_ntp(uint64_t ntp) {
  const int64_t seconds = static_cast<int64_t>(ntp >> 32);
  // frac * 10^6 < 2^52, so the quotient and remainder are exact.
  const uint64_t scaled = (ntp & 0xFFFFFFFFu) * 1000000u;
  uint64_t us = scaled >> 32;
  const uint64_t rest = scaled & 0xFFFFFFFFu;
  // Rounds to nearest, ties to even. A fraction of 0xFFFFFFFF rounds up to 1000000 us, which the
  // sum below carries into the next second.
  if (rest > 0x80000000u || (rest == 0x80000000u && (us & 1))) ++us;
  return DateTime(microseconds((seconds - NTP_EPOCH_OFFSET_S) * 1000000 + static_cast<int64_t>(us)));
}

uint64_t datetime_to_ntp(DateTime dt) {
  int64_t us = dt.time_since_epoch().count() + NTP_EPOCH_OFFSET_S * 1000000;
  int64_t secs = us / 1000000;
  int64_t frac_us = us % 1000000;
  if (frac_us < 0) {  // before 1900: keep the fraction non-negative
    // For us = -1 the division gives 0 and -1, which becomes second -1 plus 999999 us.
    frac_us += 1000000;
    --secs;
  }
  // Truncates by less than 2^-32 s, so the rounding in datetime_from_ntp recovers the same
  // microsecond. Half a second gives 0x80000000.
  const uint64_t low = (static_cast<uint64_t>(frac_us) << 32) / 1000000u;
  return (static_cast<uint64_t>(secs) << 32) | low;
}

double to_seconds(DateTime dt) { return static_cast<double>(dt.time_since_epoch().count()) / 1e6; }

}  // namespace quorvel::rtc
