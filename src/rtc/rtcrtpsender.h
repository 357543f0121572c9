// The RTP sender: encodes one outgoing track on the executor pool, packetises it into RTP with
// a 32-slot retransmission history, sends sender reports and answers NACK, PLI and REMB.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/log.h"
#include "rtc/clock.h"
#include "rtc/codec_base.h"
#include "rtc/loop.h"
#include "rtc/mediastreams.h"
#include "rtc/rtcp.h"
#include "rtc/rtcrtpparameters.h"
#include "rtc/rtp.h"
#include "rtc/rtp_utils.h"
#include "rtc/stats.h"
#include "rtc/transport.h"

namespace quorvel::rtc {

// Weight of the previous smoothed round-trip time against a new sample.
inline constexpr double RTT_ALPHA = 0.85;

// One encoded frame: its RTP payloads in sending order, the encoder's time stamp (before the
// stream's random origin is added) and, for raw audio, its level in dBov (-127 to 0).
struct RTCEncodedFrame {
  RTCEncodedFrame(std::vector<Bytes> payloads, int64_t timestamp, std::optional<int> audio_level)
      : payloads(std::move(payloads)), timestamp(timestamp), audio_level(audio_level) {}
  std::vector<Bytes> payloads;
  int64_t timestamp;
  std::optional<int> audio_level;
};

using EncoderFactory = std::function<std::unique_ptr<Encoder>(const RTCRtpCodecParameters&)>;

// What a sender takes from its surroundings besides track and transport. The defaults are the
// loop running on the constructing thread, the system clocks, the system random generator and
// the codec table's get_encoder.
struct RTCRtpSenderOptions {
  Loop* loop = nullptr;
  const Clock* clock = nullptr;
  RandomSource random;
  EncoderFactory encoder_factory;
};

namespace detail {
// A log format string that remembers where it was written, so that the sender's log records
// carry the caller's line and not the helper's. (The builtins, unlike std::source_location, are
// there in clang 14 too.)
template <class... Args>
struct SenderLogFormat {
  template <class S>
  consteval SenderLogFormat(const S& s, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                            const char* function = __builtin_FUNCTION())
      : format(s), loc{file, line, function} {}
  fmt::format_string<Args...> format;
  spdlog::source_loc loc;
};
}  // namespace detail

class RTCRtpSender {
 public:
  using TrackOrKind = std::variant<std::shared_ptr<MediaStreamTrack>, std::string>;

  // Fails with InvalidStateError when the transport is closed. Must be stopped (stop() awaited
  // to its end) before it is destroyed once send() has started its tasks.
  RTCRtpSender(TrackOrKind trackOrKind, std::shared_ptr<RtpTransport> transport,
               RTCRtpSenderOptions options = {});
  RTCRtpSender(const RTCRtpSender&) = delete;
  RTCRtpSender& operator=(const RTCRtpSender&) = delete;

  const std::string& kind() const { return _kind; }
  const std::shared_ptr<MediaStreamTrack>& track() const { return _track; }
  const std::shared_ptr<RtpTransport>& transport() const { return _transport; }
  // The round trip measured from the receiver reports (seconds), none before the first.
  std::optional<double> round_trip_time() const { return _rtt; }

  // The sending capabilities of a kind; ValueError for an unknown kind.
  static RTCRtpCapabilities getCapabilities(const std::string& kind);

  // The sender's own report (the same object every time), refreshed with the outbound record
  // and the transport's record; it also keeps the latest remote-inbound record.
  Awaitable<std::shared_ptr<RTCStatsReport>> getStats();

  void replaceTrack(std::shared_ptr<MediaStreamTrack> track);
  void setTransport(std::shared_ptr<RtpTransport> transport);

  // Starts the RTP and RTCP tasks once; later calls do nothing.
  Awaitable<void> send(RTCRtpSendParameters parameters);
  // Ends both tasks for good (the RTCP task says BYE); may be called any number of times.
  Awaitable<void> stop();

  // One incoming RTCP packet routed to this sender by the transport.
  Awaitable<void> _handle_rtcp_packet(AnyRtcpPacket packet);
  Awaitable<std::optional<RTCEncodedFrame>> _next_encoded_frame(RTCRtpCodecParameters codec);
  Awaitable<void> _retransmit(int64_t sequence_number);
  void _send_keyframe();
  Awaitable<void> _run_rtp(RTCRtpCodecParameters codec);
  Awaitable<void> _run_rtcp();
  Awaitable<void> _send_rtcp(std::vector<AnyRtcpPacket> packets);

 private:
  template <class... Args>
  void _log_debug(detail::SenderLogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (!_log_debug_enabled) return;
    _write_log(spdlog::level::debug, "RTCRtpSender", f.loc,
               fmt::format(f.format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void _log_warning(detail::SenderLogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    _write_log(spdlog::level::warn, "RTCRtpsender", f.loc,
               fmt::format(f.format, std::forward<Args>(args)...));
  }
  void _write_log(spdlog::level::level_enum level, const char* prefix, const spdlog::source_loc& loc,
                  const std::string& message) const;

  // Test seams (not part of the sender's state proper).
  const Clock* _clock;
  RandomSource _random;
  EncoderFactory _encoder_factory;
  std::shared_ptr<spdlog::logger> _logger;

  // The sender's state, in the order it is set up.
  std::string _kind;
  std::shared_ptr<MediaStreamTrack> _track;

 public:
  std::string _track_id;

 private:
  std::optional<std::string> _cname;

 public:
  uint32_t _ssrc = 0;
  uint32_t _rtx_ssrc = 0;
  std::string _stream_id;
  bool _enabled = true;

 private:
  // Shared with an encode running on the pool, which keeps it alive until it returns.
  std::shared_ptr<Encoder> _encoder;
  bool _force_keyframe = false;
  Loop* _loop = nullptr;
  std::optional<std::string> _mid;
  Event _rtp_exited;
  HeaderExtensionsMap _rtp_header_extensions_map;
  Event _rtp_started;
  Task<void> _rtp_task;
  // Slot: sequence number modulo RTP_HISTORY_SIZE.
  std::array<std::optional<RtpPacket>, RTP_HISTORY_SIZE> _rtp_history;
  Event _rtcp_exited;
  Event _rtcp_started;
  Task<void> _rtcp_task;
  std::optional<int> _rtx_payload_type;
  uint16_t _rtx_sequence_number = 0;
  bool _started = false;
  std::shared_ptr<RTCStatsReport> _stats;
  std::shared_ptr<RtpTransport> _transport;
  std::optional<uint32_t> _lsr;
  // Monotonic seconds at which the last sender report was built.
  std::optional<double> _lsr_time;
  uint64_t _ntp_timestamp = 0;
  uint32_t _rtp_timestamp = 0;
  uint64_t _octet_count = 0;
  uint64_t _packet_count = 0;
  std::optional<double> _rtt;
  uint64_t _nack_count = 0;
  // Chosen once at construction: debug lines are formatted only when debug logging was on then.
  bool _log_debug_enabled = false;

  friend struct RTCRtpSenderTestAccess;
};

}  // namespace quorvel::rtc
