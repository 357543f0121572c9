/*
 * Estimates the bandwidth available to incoming media from how packets are spaced when sent and
 * when received. Each packet enters through RemoteBitrateEstimator::add, which counts its bytes
 * and groups it with packets sent close together. When a group closes, the change in delay feeds a
 * Kalman filter, whose offset the detector compares with an adaptive threshold to judge the link
 * normal, overused or underused. That verdict and the measured throughput drive an
 * additive-increase, multiplicative-decrease controller. All of these parts keep state between
 * packets, and the filter also reads the detector's previous verdict, so packets must be fed in
 * arrival order.
 */
#include "rtc/rate.h"

#include <algorithm>
#include <cmath>

#include "rtc/rtp_utils.h"

namespace quorvel::rtc {

namespace {
constexpr int64_t BURST_DELTA_THRESHOLD_MS = 5;
constexpr double MAX_ADAPT_OFFSET_MS = 15;
constexpr int MIN_NUM_DELTAS = 60;
constexpr int DELTA_COUNTER_MAX = 1000;
constexpr size_t MIN_FRAME_PERIOD_HISTORY_LENGTH = 60;
constexpr int INTER_ARRIVAL_SHIFT = 26;
constexpr int64_t TIMESTAMP_GROUP_LENGTH_MS = 5;
// Timestamps here are 32-bit with 26 fractional bits of a second, so 2^26 ticks make 1000 ms and
// the value wraps every 64 s.
constexpr double TIMESTAMP_TO_MS = 1000.0 / (1 << INTER_ARRIVAL_SHIFT);

// In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int64_t round_even(double v) { return static_cast<int64_t>(std::nearbyint(v)); }
}  // namespace

// --- AIMD rate control

void AimdRateControl::set_estimate(int64_t bitrate, int64_t now_ms) {
  // With the bitrate as its own throughput the cap is at least 1.5 times its value, so a
  // non-negative bitrate is stored unchanged.
  current_bitrate = _clamp_bitrate(bitrate, bitrate);
  current_bitrate_initialized = true;
  last_change_ms = now_ms;
}

// Moves the state machine on by one verdict, then derives the new bitrate from the resulting
// state. Returns nothing until a throughput has been known for more than 3 s, unless overuse is
// reported earlier.
std::optional<int64_t> AimdRateControl::update(BandwidthUsage usage,
                                               std::optional<int64_t> estimated_throughput, int64_t now_ms) {
  if (!current_bitrate_initialized && estimated_throughput) {
    if (!first_estimated_throughput_time) {
      first_estimated_throughput_time = now_ms;
    } else if (now_ms - *first_estimated_throughput_time > 3000) {
      current_bitrate = *estimated_throughput;
      current_bitrate_initialized = true;
    }
  }
  // Wait for initialisation or overuse.
  if (!current_bitrate_initialized && usage != BandwidthUsage::OVERUSING) return std::nullopt;

  if (usage == BandwidthUsage::NORMAL && state == RateControlState::HOLD) {
    // Restarts the clock so that time spent holding does not count as growth: this first step has
    // 0 ms elapsed and adds nothing near the maximum, or the 1000 bit/s minimum otherwise.
    last_change_ms = now_ms;
    state = RateControlState::INCREASE;
  } else if (usage == BandwidthUsage::OVERUSING) {
    state = RateControlState::DECREASE;
  } else if (usage == BandwidthUsage::UNDERUSING) {
    // Underuse means queues are draining, so the rate is held until the verdict is normal again.
    state = RateControlState::HOLD;
  }

  int64_t new_bitrate = current_bitrate;
  // Without a fresh measurement the last known throughput stands in, both for the decrease and for
  // the clamp.
  int64_t throughput = latest_estimated_throughput;
  if (estimated_throughput) {
    latest_estimated_throughput = *estimated_throughput;
    throughput = *estimated_throughput;
  }
  const double throughput_kbps = static_cast<double>(throughput) / 1000;

  if (state == RateControlState::INCREASE) {
    // A throughput well above the estimated maximum clears that maximum.
    if (avg_max_bitrate_kbps) {
      // The stored variance is divided by the mean, so multiplying by the mean restores it. With a
      // mean of 1000 kbps and a variance of 0.4, sigma is 20 and the maximum is forgotten from
      // 1060 kbps up.
      const double sigma_kbps = std::sqrt(var_max_bitrate_kbps * *avg_max_bitrate_kbps);
      if (throughput_kbps >= *avg_max_bitrate_kbps + 3 * sigma_kbps) {
        near_max = false;
        avg_max_bitrate_kbps.reset();
      }
    }
    // Additive increase close to the maximum, multiplicative otherwise.
    if (near_max) {
      new_bitrate += _additive_rate_increase(last_change_ms.value_or(now_ms), now_ms);
    } else {
      new_bitrate += _multiplicative_rate_increase(new_bitrate, last_change_ms, now_ms);
    }
    last_change_ms = now_ms;
  } else if (state == RateControlState::DECREASE) {
    if (avg_max_bitrate_kbps) {
      const double sigma_kbps = std::sqrt(var_max_bitrate_kbps * *avg_max_bitrate_kbps);
      // A throughput far below the mean drops the old maximum, so the update below starts a new
      // average from this value instead of blending the two.
      if (throughput_kbps < *avg_max_bitrate_kbps - 3 * sigma_kbps) avg_max_bitrate_kbps.reset();
    }
    _update_max_throughput_estimate(throughput_kbps);
    near_max = true;
    // Backs off from what actually arrived, not from the previous estimate: 1000000 bit/s measured
    // gives 850000.
    new_bitrate = round_even(0.85 * static_cast<double>(throughput));
    last_change_ms = now_ms;
    // A decrease lasts for one call; growth resumes only after a later normal verdict moves HOLD
    // to INCREASE.
    state = RateControlState::HOLD;
  }

  current_bitrate = _clamp_bitrate(new_bitrate, throughput);
  return current_bitrate;
}

// The rate of increase is in bit/s per second, hence the division by 1000 for elapsed
// milliseconds.
int64_t AimdRateControl::_additive_rate_increase(int64_t last_ms, int64_t now_ms) const {
  return static_cast<int64_t>(static_cast<double>(now_ms - last_ms) *
                              static_cast<double>(_near_max_rate_increase()) / 1000);
}

// Caps growth at 1.5 times the throughput plus 10000, but never below the current bitrate, so the
// cap alone cannot lower the estimate. A throughput of 100000 allows 160000, or 200000 if that is
// already the current bitrate.
int64_t AimdRateControl::_clamp_bitrate(int64_t new_bitrate, int64_t estimated_throughput) const {
  const int64_t max_bitrate = std::max(
      static_cast<int64_t>(1.5 * static_cast<double>(estimated_throughput)) + 10000, current_bitrate);
  return std::min(new_bitrate, max_bitrate);
}

// Grows by 8% per second, counting at most one second, and by at least 1000 bit/s per call. At
// 1000000 bit/s after 500 ms, 1.08^0.5 gives about 39230 more. With no earlier change the full 8%
// applies.
int64_t AimdRateControl::_multiplicative_rate_increase(int64_t new_bitrate, std::optional<int64_t> last_ms,
                                                       int64_t now_ms) const {
  double alpha = 1.08;
  if (last_ms) {
    const int64_t elapsed_ms = std::min<int64_t>(now_ms - *last_ms, 1000);
    alpha = std::pow(alpha, static_cast<double>(elapsed_ms) / 1000);
  }
  return static_cast<int64_t>(std::max((alpha - 1) * static_cast<double>(new_bitrate), 1000.0));
}

// Adds about one average packet per response time, assuming 30 frames per second and packets of up
// to 1200 bytes. At 300000 bit/s a frame has 10000 bits in 2 packets of 5000; with an rtt of 200
// ms that is 5000 * 1000 / 300 = 16666 bit/s per second. The floor is 4000.
int64_t AimdRateControl::_near_max_rate_increase() const {
  const double bits_per_frame = static_cast<double>(current_bitrate) / 30;
  // At least one packet per frame, so a zero estimate cannot divide by zero.
  const double packets_per_frame = std::max(1.0, std::ceil(bits_per_frame / (8 * 1200)));
  const double avg_packet_size_bits = bits_per_frame / packets_per_frame;
  const double response_time = static_cast<double>(rtt + 100);
  return std::max<int64_t>(4000, static_cast<int64_t>((avg_packet_size_bits * 1000) / response_time));
}

// Keeps a moving mean of the throughput seen at decreases, with a weight of 5% for the new sample,
// and a variance relative to that mean. From a mean of 1000 and a variance of 0.4, a sample of 900
// gives 995 and about 0.83.
void AimdRateControl::_update_max_throughput_estimate(double throughput_kbps) {
  const double alpha = 0.05;
  if (!avg_max_bitrate_kbps) {
    avg_max_bitrate_kbps = throughput_kbps;
  } else {
    avg_max_bitrate_kbps = (1 - alpha) * *avg_max_bitrate_kbps + alpha * throughput_kbps;
  }
  // Keeps the division sound when the mean is near zero.
  const double norm = std::max(1.0, *avg_max_bitrate_kbps);
  const double d = *avg_max_bitrate_kbps - throughput_kbps;
  var_max_bitrate_kbps = (1 - alpha) * var_max_bitrate_kbps + alpha * d * d / norm;
  var_max_bitrate_kbps = std::clamp(var_max_bitrate_kbps, 0.4, 2.5);
}

// --- inter-arrival

std::optional<InterArrivalDelta> InterArrival::compute_deltas(uint32_t timestamp, int64_t arrival_time,
                                                              int64_t packet_size) {
  // Deltas compare the two latest complete groups, so the first result comes when a third group
  // opens. The packet that opens a group is not part of the deltas it triggers.
  std::optional<InterArrivalDelta> deltas;
  if (!_current) {
    _current = Group{0, timestamp, timestamp, 0};
  } else if (packet_out_of_order(timestamp)) {
    // A late packet is dropped whole: neither its size nor its arrival time touches the group.
    return deltas;
  } else if (new_timestamp_group(timestamp, arrival_time)) {
    if (_previous) {
      deltas = InterArrivalDelta{uint32_add(_current->last_timestamp, -int64_t{_previous->last_timestamp}),
                                 _current->arrival_time - _previous->arrival_time,
                                 _current->size - _previous->size};
    }
    // Must follow the delta computation, which still needs the older group.
    _previous = _current;
    _current = Group{0, timestamp, timestamp, 0};
  } else if (uint32_gt(timestamp, _current->last_timestamp)) {
    _current->last_timestamp = timestamp;
  }
  _current->size += packet_size;
  _current->arrival_time = arrival_time;
  return deltas;
}

// Joins packets that were sent apart but delivered together after waiting in a queue. Sent 10 ms
// apart and received 2 ms apart gives 2 - 10 < 0 with 2 <= 5, so they share a group. Needs a
// current group.
bool InterArrival::belongs_to_burst(uint32_t timestamp, int64_t arrival_time) const {
  const uint32_t timestamp_delta = uint32_add(timestamp, -int64_t{_current->last_timestamp});
  const int64_t timestamp_delta_ms = round_even(_timestamp_to_ms * timestamp_delta);
  const int64_t arrival_time_delta = arrival_time - _current->arrival_time;
  return timestamp_delta_ms == 0 ||
         ((arrival_time_delta - timestamp_delta_ms) < 0 && arrival_time_delta <= BURST_DELTA_THRESHOLD_MS);
}

bool InterArrival::new_timestamp_group(uint32_t timestamp, int64_t arrival_time) const {
  // Checked first, so a burst can stretch a group beyond its nominal length, which is measured
  // from the group's first packet.
  if (belongs_to_burst(timestamp, arrival_time)) return false;
  return uint32_add(timestamp, -int64_t{_current->first_timestamp}) > _group_length;
}

bool InterArrival::packet_out_of_order(uint32_t timestamp) const {
  // A forward distance of half the range or more, 32 s in these ticks, is read as a step
  // backwards. Without this test a late packet would look like a huge jump ahead and open a new
  // group.
  return uint32_add(timestamp, -int64_t{_current->first_timestamp}) >= 0x80000000u;
}

// --- overuse detector

BandwidthUsage OveruseDetector::detect(double offset, double timestamp_delta_ms, int num_of_deltas,
                                       int64_t now_ms) {
  // Too few deltas to judge; the stored verdict and threshold are left alone.
  if (num_of_deltas < 2) return BandwidthUsage::NORMAL;
  // Scaling by the delta count, up to 60, makes the test more sensitive as evidence builds: an
  // offset of 0.2 gives 2 after 10 deltas and 12 after 60.
  const double T = std::min(num_of_deltas, MIN_NUM_DELTAS) * offset;
  if (T > _threshold) {
    if (!_overuse_time) {
      // The start of the overuse lies somewhere within this interval, so half of it is counted.
      _overuse_time = timestamp_delta_ms / 2;
    } else {
      *_overuse_time += timestamp_delta_ms;
    }
    ++_overuse_counter;
    // Overuse needs enough accumulated time, at least two detections in a row and an offset that
    // is not falling. Until all three hold, the previous verdict stands.
    if (*_overuse_time > _overuse_time_threshold && _overuse_counter > 1 && offset >= _previous_offset) {
      _overuse_counter = 0;
      _overuse_time = 0.0;
      _hypothesis = BandwidthUsage::OVERUSING;
    }
  } else if (T < -_threshold) {
    _overuse_counter = 0;
    _overuse_time.reset();
    _hypothesis = BandwidthUsage::UNDERUSING;
  } else {
    _overuse_counter = 0;
    _overuse_time.reset();
    _hypothesis = BandwidthUsage::NORMAL;
  }
  // Updated after the comparison above, which needs the offset of the preceding call.
  _previous_offset = offset;
  update_threshold(T, now_ms);
  return _hypothesis;
}

void OveruseDetector::update_threshold(double modified_offset, int64_t now_ms) {
  if (!_last_update_ms) _last_update_ms = now_ms;
  // A spike more than 15 beyond the threshold does not move it, but the clock still advances so
  // the skipped time is not applied later.
  if (std::abs(modified_offset) > _threshold + MAX_ADAPT_OFFSET_MS) {
    _last_update_ms = now_ms;
    return;
  }
  // The threshold drifts towards the size of the signal, with separate gains for falling and
  // rising, so that it adapts to the link's usual jitter. The first call has 0 ms elapsed and no
  // drift.
  const double k = std::abs(modified_offset) < _threshold ? _k_down : _k_up;
  const int64_t time_delta_ms = std::min<int64_t>(now_ms - *_last_update_ms, 100);
  _threshold += k * (std::abs(modified_offset) - _threshold) * static_cast<double>(time_delta_ms);
  _threshold = std::clamp(_threshold, 6.0, 600.0);
  _last_update_ms = now_ms;
}

// --- overuse estimator

void OveruseEstimator::update(int64_t time_delta_ms, double timestamp_delta_ms, int64_t size_delta,
                              BandwidthUsage hypothesis, int64_t /*now_ms*/) {
  const double min_frame_period = update_min_frame_period(timestamp_delta_ms);
  // Growth in one-way delay between groups: sent 20 ms apart and received 26 ms apart gives 6.
  const double t_ts_delta = static_cast<double>(time_delta_ms) - timestamp_delta_ms;
  const double fs_delta = static_cast<double>(size_delta);

  _num_of_deltas = std::min(_num_of_deltas + 1, DELTA_COUNTER_MAX);

  // Prediction step: uncertainty in the slope (ms per byte) and the offset (ms) grows before the
  // new measurement is weighed.
  _E[0][0] += _process_noise[0];
  _E[1][1] += _process_noise[1];
  if ((hypothesis == BandwidthUsage::OVERUSING && _offset < _previous_offset) ||
      (hypothesis == BandwidthUsage::UNDERUSING && _offset > _previous_offset)) {
    // The offset is moving against the verdict, so its noise is raised to 11 times the usual
    // amount and the filter follows the change faster.
    _E[1][1] += 10 * _process_noise[1];
  }

  const double h[2] = {fs_delta, 1.0};
  const double Eh[2] = {_E[0][0] * h[0] + _E[0][1] * h[1], _E[1][0] * h[0] + _E[1][1] * h[1]};

  // The part of the delay change explained by neither the size difference nor the current offset.
  const double residual = t_ts_delta - _slope * h[0] - _offset;
  if (hypothesis == BandwidthUsage::NORMAL) {
    // Noise is learned only under a normal verdict, with outliers cut to three standard
    // deviations, so congestion does not inflate it.
    const double max_residual = 3.0 * std::sqrt(_var_noise);
    if (std::abs(residual) < max_residual) {
      update_noise_estimate(residual, min_frame_period);
    } else {
      update_noise_estimate(residual < 0 ? -max_residual : max_residual, min_frame_period);
    }
  }

  // The noise variance is kept at 1 or more once updated, which helps keep this divisor away from
  // zero.
  const double denom = _var_noise + h[0] * Eh[0] + h[1] * Eh[1];
  const double K[2] = {Eh[0] / denom, Eh[1] / denom};
  const double IKh[2][2] = {{1.0 - K[0] * h[0], -K[0] * h[1]}, {-K[1] * h[0], 1.0 - K[1] * h[1]}};
  // Saved because the first row is overwritten before the second row is computed from it.
  const double e00 = _E[0][0];
  const double e01 = _E[0][1];

  _E[0][0] = e00 * IKh[0][0] + _E[1][0] * IKh[0][1];
  _E[0][1] = e01 * IKh[0][0] + _E[1][1] * IKh[0][1];
  _E[1][0] = e00 * IKh[1][0] + _E[1][0] * IKh[1][1];
  _E[1][1] = e01 * IKh[1][0] + _E[1][1] * IKh[1][1];

  _previous_offset = _offset;
  _slope += K[0] * residual;
  _offset += K[1] * residual;
}

// Returns the smallest send spacing among the current one and up to 59 before it; the oldest is
// evicted first to keep the history at 60.
double OveruseEstimator::update_min_frame_period(double ts_delta) {
  double min_frame_period = ts_delta;
  if (_ts_delta_hist.size() >= MIN_FRAME_PERIOD_HISTORY_LENGTH) _ts_delta_hist.pop_front();
  for (double old : _ts_delta_hist) min_frame_period = std::min(old, min_frame_period);
  _ts_delta_hist.push_back(ts_delta);
  return min_frame_period;
}

void OveruseEstimator::update_noise_estimate(double residual, double ts_delta) {
  double alpha = 0.01;
  // Learns faster during the first 300 deltas, then settles to a slower rate.
  if (_num_of_deltas > 10 * 30) alpha = 0.002;
  // Scales the decay to elapsed time at 30 frames per second: a spacing of 33.3 ms gives an
  // exponent of about 1, and 66.7 ms decays twice as far.
  const double beta = std::pow(1 - alpha, ts_delta * 30.0 / 1000.0);
  _avg_noise = beta * _avg_noise + (1 - beta) * residual;
  const double d = _avg_noise - residual;
  _var_noise = beta * _var_noise + (1 - beta) * d * d;
  if (_var_noise < 1) _var_noise = 1;
}

// --- rate counter

RateCounter::RateCounter(int window_size, int64_t scale) : _scale(scale), _window_size(window_size) {
  reset();
}

// One bucket covers one millisecond in a ring, and _origin_ms is the time of the bucket at
// _origin_index. Old buckets must be erased first, or this value could land on one that still
// holds expired data.
void RateCounter::add(int64_t value, int64_t now_ms) {
  if (!_origin_ms) {
    _origin_ms = now_ms;
  } else {
    _erase_old(now_ms);
  }
  const int64_t w = _window_size;
  // The second modulo keeps the index non-negative if the time is earlier than the origin.
  const auto index = static_cast<size_t>((((_origin_index + now_ms - *_origin_ms) % w) + w) % w);
  _buckets[index].count += 1;
  _buckets[index].value += value;
  _total.count += 1;
  _total.value += value;
}

std::optional<int64_t> RateCounter::rate(int64_t now_ms) {
  if (_origin_ms) {
    _erase_old(now_ms);
    // Divides by the time covered so far rather than the full window, so early rates are not
    // understated. With a scale of 8000, 1250 bytes over 10 ms give 1000000. A single millisecond
    // is too short and gives nothing.
    const int64_t active_window_size = now_ms - *_origin_ms + 1;
    if (_total.count > 0 && active_window_size > 1) {
      return round_even(static_cast<double>(_scale) * static_cast<double>(_total.value) /
                        static_cast<double>(active_window_size));
    }
  }
  return std::nullopt;
}

void RateCounter::reset() {
  _buckets.assign(static_cast<size_t>(_window_size), Bucket{});
  _origin_index = 0;
  _origin_ms.reset();
  _total = Bucket{};
}

// Moves the origin so that the window ends at now_ms, keeping _total equal to the sum of the
// buckets. Needs _origin_ms to be set.
void RateCounter::_erase_old(int64_t now_ms) {
  const int64_t new_origin_ms = now_ms - _window_size + 1;
  if (new_origin_ms - *_origin_ms >= _window_size) {
    // Every bucket is older than the window: clear them at once rather than one per ms.
    const int64_t steps = new_origin_ms - *_origin_ms;
    _buckets.assign(static_cast<size_t>(_window_size), Bucket{});
    _total = Bucket{};
    // Advances the index just as the loop below would, so index and origin still match.
    _origin_index = static_cast<int>((_origin_index + steps) % _window_size);
    _origin_ms = new_origin_ms;
    return;
  }
  while (*_origin_ms < new_origin_ms) {
    Bucket& bucket = _buckets[static_cast<size_t>(_origin_index)];
    _total.count -= bucket.count;
    _total.value -= bucket.value;
    bucket = Bucket{};
    _origin_index = (_origin_index + 1) % _window_size;
    *_origin_ms += 1;
  }
}

// --- estimator

RemoteBitrateEstimator::RemoteBitrateEstimator()
    : _inter_arrival(static_cast<uint32_t>((TIMESTAMP_GROUP_LENGTH_MS << INTER_ARRIVAL_SHIFT) / 1000),
                     TIMESTAMP_TO_MS) {}

std::optional<std::pair<uint64_t, std::vector<uint32_t>>> RemoteBitrateEstimator::add(int64_t arrival_time_ms,
                                                                                      uint32_t abs_send_time,
                                                                                      size_t payload_size,
                                                                                      uint32_t ssrc) {
  // The 24-bit send time has 18 fractional bits; the shift by 8 makes 26 and lets it wrap
  // naturally at 32 bits.
  const uint32_t timestamp = (abs_send_time & 0xFFFFFF) << 8;
  const auto size = static_cast<int64_t>(payload_size);

  // Keeps each source once, in order of first appearance, for the list returned with the estimate.
  if (std::find(_ssrcs.begin(), _ssrcs.end(), ssrc) == _ssrcs.end()) _ssrcs.push_back(ssrc);

  // Incoming bitrate.
  if (_incoming_bitrate.rate(arrival_time_ms)) {
    _incoming_bitrate_initialized = true;
  } else if (_incoming_bitrate_initialized) {
    // The window ran empty after having had a rate. Restarting it keeps the silent gap out of the
    // next average.
    _incoming_bitrate.reset();
    _incoming_bitrate_initialized = false;
  }
  _incoming_bitrate.add(size, arrival_time_ms);

  // Inter-arrival deltas.
  if (auto deltas = _inter_arrival.compute_deltas(timestamp, arrival_time_ms, size)) {
    const double timestamp_delta_ms = deltas->timestamp * TIMESTAMP_TO_MS;
    // Takes the verdict from before this delta; the detector then judges the updated offset.
    _estimator.update(deltas->arrival_time, timestamp_delta_ms, deltas->size, _detector.state(),
                      arrival_time_ms);
    _detector.detect(_estimator.offset(), timestamp_delta_ms, _estimator.num_of_deltas(), arrival_time_ms);
  }

  bool update_estimate = false;
  if (!_last_update_ms || (arrival_time_ms - *_last_update_ms) > _rate_control.feedback_interval()) {
    update_estimate = true;
  } else if (_detector.state() == BandwidthUsage::OVERUSING) {
    // Overuse does not wait for the feedback interval, so the rate can drop at once.
    update_estimate = true;
  }

  if (update_estimate) {
    const auto target =
        _rate_control.update(_detector.state(), _incoming_bitrate.rate(arrival_time_ms), arrival_time_ms);
    if (target) {
      // Moves only when there is a target, so while the controller is still initialising each
      // packet tries again.
      _last_update_ms = arrival_time_ms;
      return std::make_pair(static_cast<uint64_t>(std::max<int64_t>(*target, 0)), _ssrcs);
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::rtc
