// The RTP receiver: loss detection with NACK requests, RFC 3550 reception statistics and
// receiver reports, the jitter buffer hand-over to a decoder thread and the incoming track.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "rtc/clock.h"
#include "rtc/codec_base.h"
#include "rtc/codecs.h"
#include "rtc/jitterbuffer.h"
#include "rtc/loop.h"
#include "rtc/mediastreams.h"
#include "rtc/rate.h"
#include "rtc/rtcp.h"
#include "rtc/rtcrtpparameters.h"
#include "rtc/rtp.h"
#include "rtc/rtp_utils.h"
#include "rtc/stats.h"
#include "rtc/transport.h"

namespace quorvel::rtc {

// Watches accepted sequence numbers and keeps the ones skipped within the last
// RTP_HISTORY_SIZE numbers below the newest.
class NackGenerator {
 public:
  // True when the packet opened a new gap (at least one number was added to missing).
  bool add(const RtpPacket& packet);
  // Drops numbers older than the window.
  void truncate();

  std::optional<uint16_t> max_seq;
  // Kept in numeric order, which is the order the NACK lists them in.
  std::set<uint16_t> missing;
};

// Reception statistics of one remote source, as receiver reports need them.
class StreamStatistics {
 public:
  // clock null means the system clock; it gives the arrival times.
  explicit StreamStatistics(int64_t clockrate, const Clock* clock = nullptr);

  void add(const RtpPacket& packet);

  // Fraction lost (1/256 units) since the previous reading; reading starts a new interval.
  int fraction_lost();
  int64_t jitter() const { return _jitter_q4 >> 4; }
  int64_t packets_expected() const;
  // Cumulative, clamped to the signed 24-bit range of a report block.
  int64_t packets_lost() const;

  std::optional<uint16_t> base_seq;
  std::optional<uint16_t> max_seq;
  int64_t cycles = 0;
  int64_t packets_received = 0;

 private:
  int64_t _clockrate;
  const Clock* _clock;
  int64_t _jitter_q4 = 0;
  std::optional<int64_t> _last_arrival;
  std::optional<uint32_t> _last_timestamp;
  int64_t _expected_prior = 0;
  int64_t _received_prior = 0;
};

// Moves the 32-bit RTP timestamps of one receiver onto a continuous 64-bit timeline whose
// origin is the first timestamp mapped. Results are never negative: a timestamp that would map
// before the origin (a new source that starts lower, a restarted sender) moves the origin so
// that it maps to the previous result, and the timeline goes on from there.
class TimestampMapper {
 public:
  int64_t map(uint32_t timestamp);

 private:
  std::optional<uint32_t> _last;
  std::optional<int64_t> _origin;
  int64_t _last_result = 0;
};

struct RTCRtpSynchronizationSource {
  DateTime timestamp;
  uint32_t source = 0;
};

struct RTCRtpContributingSource {
  DateTime timestamp;
  uint32_t source = 0;
};

// Work for the decoder thread: the codec to decode with (never RTX) and the encoded frame.
// A concealed item stands in for a lost frame at frame.timestamp; its data is the following
// packet when that one may carry the lost frame's redundancy, else empty.
struct DecoderItem {
  RTCRtpCodecParameters codec;
  JitterFrame frame;
  bool concealed = false;
};

// A blocking FIFO without a size limit, safe between threads. nullopt is the end marker.
template <class T>
class BlockingQueue {
 public:
  void put(T item) {
    {
      std::lock_guard lock(_mutex);
      _items.push_back(std::move(item));
    }
    _ready.notify_one();
  }
  T get() {
    std::unique_lock lock(_mutex);
    _ready.wait(lock, [this] { return !_items.empty(); });
    T item = std::move(_items.front());
    _items.pop_front();
    return item;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _ready;
  std::deque<T> _items;
};

using DecoderQueue = BlockingQueue<std::optional<DecoderItem>>;
// Decoded frames for the track's reader, or the end marker (nullopt); touched on the loop only.
using FrameQueue = Queue<std::optional<MediaFrame>>;

// The incoming media track: returns the decoded frames in order, then fails with
// MediaStreamError once the end marker was read or the track was stopped.
class RemoteStreamTrack : public MediaStreamTrack {
 public:
  explicit RemoteStreamTrack(std::string kind, std::optional<std::string> id = std::nullopt);

  Awaitable<MediaFrame> recv() override;

  // Shared with the decoder thread's scheduled puts, which may run after the track is gone.
  std::shared_ptr<FrameQueue> _queue = std::make_shared<FrameQueue>();
};

using DecoderFactory = std::function<std::unique_ptr<Decoder>(const RTCRtpCodecParameters&)>;

// Body of a receiver's decoder thread: decodes the items of input in order and schedules the
// frames, then the end marker, for output on loop. Returns after the end marker. A frame that
// fails to decode is dropped; when no decoder can be made the track ends at once, and the
// items up to the end marker are drained unread.
void decoder_worker(Loop& loop, std::shared_ptr<DecoderQueue> input, std::shared_ptr<FrameQueue> output,
                    DecoderFactory make_decoder = get_decoder);

// Time and chance as a receiver sees them; tests replace them.
struct RtpReceiverEnvironment {
  const Clock* clock = nullptr;  // null: the system clock
  RandomSource random;           // empty: the operating system's generator
  // The RTCP task's wait between reports; empty: the loop's sleep.
  std::function<Awaitable<void>(double)> sleep;
  // The wait before a missing audio packet is given up; empty: the loop's sleep.
  std::function<Awaitable<void>(double)> gap_sleep;
  // Sees each item on its way into the decoder queue, on the loop; for tests.
  std::function<void(const DecoderItem&)> on_decoder_item;
};

// Receives the RTP media of one kind over one transport and feeds a RemoteStreamTrack.
// Everything but the decoding runs on the session loop's thread.
//
// Audio frames leave the jitter buffer as their packet arrives. A missing packet holds the
// frames behind it for at most gap_wait() (room for one NACK round trip); then it is given up,
// concealed, and the frames behind it leave at once.
class RTCRtpReceiver {
 public:
  using Environment = RtpReceiverEnvironment;

  // The wait for a missing audio packet: 2 round trips plus a frame, within these bounds; the
  // upper one while no round trip was measured.
  static constexpr double GAP_WAIT_MIN_S = 0.04;
  static constexpr double GAP_WAIT_MAX_S = 0.12;
  // Longer losses are not concealed (a pause or a restart of the sender, not lost audio).
  static constexpr int MAX_CONCEALED_FRAMES = 50;

  // Fails with InvalidStateError when the transport is closed.
  RTCRtpReceiver(std::string kind, std::shared_ptr<RtpTransport> transport, Environment environment = {});
  ~RTCRtpReceiver();
  RTCRtpReceiver(const RTCRtpReceiver&) = delete;
  RTCRtpReceiver& operator=(const RTCRtpReceiver&) = delete;

  const std::shared_ptr<RemoteStreamTrack>& track() const { return _track; }
  const std::shared_ptr<RtpTransport>& transport() const { return _transport; }
  const std::string& kind() const { return _kind; }

  static RTCRtpCapabilities getCapabilities(const std::string& kind);

  // The receiver's own report, the same object on every call, refilled in place.
  Awaitable<std::shared_ptr<RTCStatsReport>> getStats();
  // The sources heard in the last 10 seconds, in the order they were first heard.
  std::vector<RTCRtpSynchronizationSource> getSynchronizationSources() const;

  // Starts the decoder thread and the RTCP task and registers with the transport; only the
  // first call has an effect. _track must be set.
  Awaitable<void> receive(RTCRtpReceiveParameters parameters);
  void setTransport(std::shared_ptr<RtpTransport> transport) { _transport = std::move(transport); }
  // Irreversible; returns once the RTCP task has ended and the decoder thread was joined.
  Awaitable<void> stop();

  // Transport hooks.
  void _handle_disconnect();
  Awaitable<void> _handle_rtcp_packet(AnyRtcpPacket packet);
  Awaitable<void> _handle_rtp_packet(RtpPacket packet, int64_t arrival_time_ms);

  Awaitable<void> _run_rtcp();
  Awaitable<void> _send_rtcp(AnyRtcpPacket packet);
  Awaitable<void> _send_rtcp_nack(uint32_t media_ssrc, std::vector<uint16_t> lost);
  Awaitable<void> _send_rtcp_pli(uint32_t media_ssrc);
  void _set_rtcp_ssrc(uint32_t ssrc) { _rtcp_ssrc = ssrc; }
  // Where a round trip measured elsewhere (the paired sender's reports) can be read; it bounds
  // the wait for a lost audio packet together with the NACK round trips measured here.
  void _set_round_trip_source(std::function<std::optional<double>()> source) {
    _round_trip_source = std::move(source);
  }

  // Set by the transceiver; while false every incoming RTP packet is dropped.
  bool _enabled = true;
  // Set by the peer connection before receive.
  std::shared_ptr<RemoteStreamTrack> _track;

  // Read-only views for the peer connection's diagnostics and for tests.
  int64_t nack_count() const { return _nack_count; }
  std::optional<uint32_t> rtcp_ssrc() const { return _rtcp_ssrc; }
  bool started() const { return _started; }
  bool decoder_running() const { return _decoder_thread.has_value(); }
  const std::map<int, RTCRtpCodecParameters>& codecs() const { return _codecs; }
  const std::map<uint32_t, uint32_t>& rtx_ssrc() const { return _rtx_ssrc; }
  const JitterBuffer& jitter_buffer() const { return _jitter_buffer; }
  const NackGenerator& nack_generator() const { return _nack_generator; }
  bool has_remote_bitrate_estimator() const { return _remote_bitrate_estimator != nullptr; }
  const StreamStatistics* remote_stream(uint32_t ssrc) const;
  // Lost audio frames handed to the decoder for concealment, packets that came after their gap
  // was given up, the round trip known (seconds: the longer of a NACK's answer and the source's)
  // and the wait it gives.
  int64_t concealed_count() const { return _concealed_count; }
  int64_t late_count() const { return _jitter_buffer.late_count(); }
  std::optional<double> round_trip_time() const;
  double gap_wait() const;

 private:
  // A format with the call site, so debug records carry the caller's line.
  struct LogFormat {
    // The builtins, unlike std::source_location, are there in clang 14 too.
    template <class S>
    LogFormat(const S& text, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
              const char* function = __builtin_FUNCTION())
        : text(text), where{file, line, function} {}
    std::string_view text;
    spdlog::source_loc where;
  };

  template <class... Args>
  void _log_debug(LogFormat format, Args&&... args) const {
    if (!_debug) return;
    _logger->log(format.where, spdlog::level::debug,
                 fmt::runtime(std::string("RTCRtpReceiver({}) ").append(format.text)), _kind,
                 std::forward<Args>(args)...);
  }

  void _stop_decoder();
  StreamStatistics* _stream(uint32_t ssrc);
  double _now_s() const;
  void _note_round_trip(uint16_t sequence_number, double now);
  // Hands over what the jitter buffer can release now, gives up a gap whose wait is over and
  // arms the gap timer for the next one.
  void _release_audio(double now);
  void _hand_over(const RTCRtpCodecParameters& codec, JitterFrame frame);
  Awaitable<void> _run_gap_timer(double delay);

  std::map<uint32_t, DateTime> _active_ssrc;
  std::vector<uint32_t> _active_order;  // first-heard order of _active_ssrc
  std::map<int, RTCRtpCodecParameters> _codecs;
  std::shared_ptr<DecoderQueue> _decoder_queue = std::make_shared<DecoderQueue>();
  std::optional<std::thread> _decoder_thread;
  std::string _kind;
  JitterBuffer _jitter_buffer;
  NackGenerator _nack_generator;
  std::unique_ptr<RemoteBitrateEstimator> _remote_bitrate_estimator;
  Event _rtcp_exited;
  Event _rtcp_started;
  std::optional<Task<void>> _rtcp_task;
  std::map<uint32_t, uint32_t> _rtx_ssrc;
  bool _started = false;
  std::shared_ptr<RTCStatsReport> _stats = std::make_shared<RTCStatsReport>();
  TimestampMapper _timestamp_mapper;
  std::shared_ptr<RtpTransport> _transport;
  std::map<uint32_t, uint32_t> _lsr;
  std::map<uint32_t, double> _lsr_time;
  std::vector<std::pair<uint32_t, StreamStatistics>> _remote_streams;  // first-seen order
  std::optional<uint32_t> _rtcp_ssrc;
  int64_t _nack_count = 0;
  // Audio loss handling.
  std::optional<RTCRtpCodecParameters> _audio_codec;  // of the last packet into the buffer
  std::optional<uint32_t> _last_handed_timestamp;
  int64_t _concealed_count = 0;
  std::map<uint16_t, double> _nack_sent_at;  // first request of each missing number
  std::optional<double> _rtt;
  std::function<std::optional<double>()> _round_trip_source;
  std::optional<Task<void>> _gap_timer;
  bool _gap_timer_armed = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);  // the gap timer's check
  std::shared_ptr<spdlog::logger> _logger;
  bool _debug = false;
  Environment _env;
};

}  // namespace quorvel::rtc
