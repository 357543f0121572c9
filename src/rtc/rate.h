// Receive-side bandwidth estimation from abs-send-time (delay-based overuse detection with
// AIMD rate control), whose estimate feeds REMB feedback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::rtc {

enum class BandwidthUsage { NORMAL, UNDERUSING, OVERUSING };
enum class RateControlState { HOLD, INCREASE, DECREASE };

class AimdRateControl {
 public:
  int64_t feedback_interval() const { return 500; }
  // For tests: start from a known estimate.
  void set_estimate(int64_t bitrate, int64_t now_ms);
  // The new target bitrate, or none while not initialised and not overusing.
  std::optional<int64_t> update(BandwidthUsage usage, std::optional<int64_t> estimated_throughput,
                                int64_t now_ms);

  std::optional<double> avg_max_bitrate_kbps;
  double var_max_bitrate_kbps = 0.4;
  int64_t current_bitrate = 30000000;
  bool current_bitrate_initialized = false;
  std::optional<int64_t> first_estimated_throughput_time;
  std::optional<int64_t> last_change_ms;
  bool near_max = false;
  int64_t latest_estimated_throughput = 30000000;
  int64_t rtt = 200;
  RateControlState state = RateControlState::HOLD;

 private:
  int64_t _additive_rate_increase(int64_t last_ms, int64_t now_ms) const;
  int64_t _clamp_bitrate(int64_t new_bitrate, int64_t estimated_throughput) const;
  int64_t _multiplicative_rate_increase(int64_t new_bitrate, std::optional<int64_t> last_ms,
                                        int64_t now_ms) const;
  int64_t _near_max_rate_increase() const;
  void _update_max_throughput_estimate(double estimated_throughput_kbps);
};

struct InterArrivalDelta {
  uint32_t timestamp = 0;
  int64_t arrival_time = 0;
  int64_t size = 0;
};

// Groups packets sent within a short span and yields the deltas between consecutive groups.
class InterArrival {
 public:
  InterArrival(uint32_t group_length, double timestamp_to_ms)
      : _group_length(group_length), _timestamp_to_ms(timestamp_to_ms) {}
  std::optional<InterArrivalDelta> compute_deltas(uint32_t timestamp, int64_t arrival_time,
                                                  int64_t packet_size);

 private:
  struct Group {
    int64_t arrival_time = 0;
    uint32_t first_timestamp = 0;
    uint32_t last_timestamp = 0;
    int64_t size = 0;
  };
  bool belongs_to_burst(uint32_t timestamp, int64_t arrival_time) const;
  bool new_timestamp_group(uint32_t timestamp, int64_t arrival_time) const;
  bool packet_out_of_order(uint32_t timestamp) const;

  uint32_t _group_length;
  double _timestamp_to_ms;
  std::optional<Group> _current;
  std::optional<Group> _previous;
};

class OveruseDetector {
 public:
  BandwidthUsage detect(double offset, double timestamp_delta_ms, int num_of_deltas, int64_t now_ms);
  BandwidthUsage state() const { return _hypothesis; }

 private:
  void update_threshold(double modified_offset, int64_t now_ms);

  BandwidthUsage _hypothesis = BandwidthUsage::NORMAL;
  std::optional<int64_t> _last_update_ms;
  double _k_up = 0.0087;
  double _k_down = 0.039;
  int _overuse_counter = 0;
  std::optional<double> _overuse_time;
  double _overuse_time_threshold = 10;
  double _previous_offset = 0;
  double _threshold = 12.5;
};

// Kalman filter of the queuing-delay offset.
class OveruseEstimator {
 public:
  int num_of_deltas() const { return _num_of_deltas; }
  double offset() const { return _offset; }
  void update(int64_t time_delta_ms, double timestamp_delta_ms, int64_t size_delta, BandwidthUsage hypothesis,
              int64_t now_ms);

 private:
  double update_min_frame_period(double ts_delta);
  void update_noise_estimate(double residual, double ts_delta);

  double _E[2][2] = {{100.0, 0.0}, {0.0, 0.1}};
  int _num_of_deltas = 0;
  double _offset = 0;
  double _previous_offset = 0;
  double _slope = 1.0 / 64;
  std::deque<double> _ts_delta_hist;
  double _avg_noise = 0;
  double _var_noise = 50;
  double _process_noise[2] = {1e-13, 1e-3};
};

// Amount received per 1 ms bucket over a sliding window; rate() in bits per second.
class RateCounter {
 public:
  explicit RateCounter(int window_size, int64_t scale = 8000);
  void add(int64_t value, int64_t now_ms);
  std::optional<int64_t> rate(int64_t now_ms);
  void reset();

 private:
  struct Bucket {
    int64_t count = 0;
    int64_t value = 0;
  };
  void _erase_old(int64_t now_ms);

  int _origin_index = 0;
  std::optional<int64_t> _origin_ms;
  int64_t _scale;
  int _window_size;
  std::vector<Bucket> _buckets;
  Bucket _total;
};

class RemoteBitrateEstimator {
 public:
  RemoteBitrateEstimator();
  // Feeds one received packet; returns (bitrate in bits per second, SSRCs heard, in the order
  // first heard) when a new estimate is due.
  std::optional<std::pair<uint64_t, std::vector<uint32_t>>> add(int64_t arrival_time_ms,
                                                                uint32_t abs_send_time, size_t payload_size,
                                                                uint32_t ssrc);

 private:
  RateCounter _incoming_bitrate{1000, 8000};
  bool _incoming_bitrate_initialized = true;
  InterArrival _inter_arrival;
  OveruseEstimator _estimator;
  OveruseDetector _detector;
  AimdRateControl _rate_control;
  std::optional<int64_t> _last_update_ms;
  std::vector<uint32_t> _ssrcs;
};

}  // namespace quorvel::rtc
