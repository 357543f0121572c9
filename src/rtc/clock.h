// Wall and monotonic clocks of the RTP layer and the NTP timestamp conversions.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel::rtc {

// A UTC date-time with microsecond resolution (what the statistics records carry).
using DateTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using MonotonicTime = std::chrono::steady_clock::time_point;

// The clocks the RTP layer reads. The default reads the system; tests derive a fake one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTime now() const;
  virtual MonotonicTime monotonic() const;
};

// The process-wide system clock (stateless).
const Clock& system_clock();

// Seconds since 1900-01-01 UTC minus seconds since 1970-01-01 UTC.
inline constexpr int64_t NTP_EPOCH_OFFSET_S = 2208988800;

// The current UTC date-time; clock null means the system clock.
DateTime current_datetime(const Clock* clock = nullptr);
// Milliseconds since the NTP epoch.
int64_t current_ms(const Clock* clock = nullptr);
// The current time as a 64-bit NTP timestamp (seconds since 1900 above, 2^-32 s fractions below).
uint64_t current_ntp_time(const Clock* clock = nullptr);
// The wall clock in seconds since the Unix epoch, fractional.
double current_time_seconds(const Clock* clock = nullptr);

// NTP timestamp -> UTC date-time, the fraction rounded to the nearest microsecond (ties to even).
DateTime datetime_from_ntp(uint64_t ntp);
// UTC date-time -> NTP timestamp; the fraction is the microseconds times 2^32 / 10^6, truncated.
uint64_t datetime_to_ntp(DateTime dt);
// Seconds since the Unix epoch of a date-time, fractional.
double to_seconds(DateTime dt);

}  // namespace quorvel::rtc
