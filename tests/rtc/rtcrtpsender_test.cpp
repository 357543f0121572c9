/*
 * Drives an RTP sender against in-memory fakes: a transport that stores each datagram, a track fed
 * from a queue, an encoder that records its calls, a clock the test moves by hand and a random
 * source with one fixed byte. A typical test queues frames, runs a coroutine on the fixture's loop
 * that calls send, waits for a condition and calls stop, and then parses the stored datagrams.
 * Private state is read or preset through one access struct, which stands in for long runs. The
 * last part joins a sender and a receiver with real codecs over a delayed, lossy link. Sender
 * tasks advance only while the loop runs, so setup, waiting and stopping all happen inside
 * coroutines.
 */
#include "rtc/rtcrtpsender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rtc/codecs.h"
#include "rtc/rtcrtpreceiver.h"
#include "rtc/video_support.h"
#include "rtc/vpx_codec.h"

namespace quorvel::rtc {

// Reaches the sender's private state where a test has to set up or read what only a long run
// would otherwise produce.
struct RTCRtpSenderTestAccess {
  // Accessors that return a reference let a test preset the field as well as read it; those that
  // return by value are for reading only.
  static std::optional<uint32_t>& lsr(RTCRtpSender& s) { return s._lsr; }
  static std::optional<double>& lsr_time(RTCRtpSender& s) { return s._lsr_time; }
  static std::optional<double>& rtt(RTCRtpSender& s) { return s._rtt; }
  static uint64_t& packet_count(RTCRtpSender& s) { return s._packet_count; }
  static uint64_t& octet_count(RTCRtpSender& s) { return s._octet_count; }
  static uint64_t& ntp_timestamp(RTCRtpSender& s) { return s._ntp_timestamp; }
  static uint64_t nack_count(RTCRtpSender& s) { return s._nack_count; }
  static uint16_t& rtx_sequence_number(RTCRtpSender& s) { return s._rtx_sequence_number; }
  static std::optional<int>& rtx_payload_type(RTCRtpSender& s) { return s._rtx_payload_type; }
  static bool force_keyframe(RTCRtpSender& s) { return s._force_keyframe; }
  static bool has_encoder(RTCRtpSender& s) { return static_cast<bool>(s._encoder); }
  static bool rtp_exited(RTCRtpSender& s) { return s._rtp_exited.is_set(); }
  static bool rtcp_exited(RTCRtpSender& s) { return s._rtcp_exited.is_set(); }
  static std::optional<RtpPacket>& history(RTCRtpSender& s, size_t slot) { return s._rtp_history[slot]; }
};

namespace {

using A = RTCRtpSenderTestAccess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------------------------
// Fakes

class FakeTransport : public RtpTransport {
 public:
  // The sender's constructor looks at this value, so a test changes it before building the sender.
  std::string state_ = "connected";
  bool fail_sends = false;
  // RTP and RTCP datagrams mixed, in the order they were sent; rtp(), rtp_bytes() and rtcp() sort
  // them out with is_rtcp.
  std::vector<Bytes> sent;
  // Repeated calls are kept, not merged, so tests can count how often a sender was registered or
  // unregistered.
  std::vector<RTCRtpSender*> registered, unregistered;
  // Called with each datagram that was accepted.
  std::function<void(const Bytes&)> on_send;

  std::string state() const override { return state_; }
  void _register_rtp_receiver(RTCRtpReceiver*, const RTCRtpReceiveParameters&) override {}
  void _unregister_rtp_receiver(RTCRtpReceiver*) override {}
  void _register_rtp_sender(RTCRtpSender* s, const RTCRtpSendParameters&) override {
    registered.push_back(s);
  }
  void _unregister_rtp_sender(RTCRtpSender* s) override { unregistered.push_back(s); }
  Awaitable<void> _send_rtp(std::vector<uint8_t> data) override {
    // Thrown before anything is stored, so a refused datagram does not appear in sent.
    if (fail_sends) throw ConnectionError("Cannot send encrypted RTP, not connected");
    sent.push_back(data);
    if (on_send) on_send(sent.back());
    co_return;
  }
  std::string _stats_id() const override { return "transport_" + identity_number(this); }
  RTCStatsReport _get_stats() const override {
    RTCStatsReport r;
    r.add(std::make_shared<RTCTransportStats>(current_datetime(), "transport", _stats_id(),
                                              static_cast<int64_t>(sent.size()), 0, 0, 0, "controlling",
                                              "connected"));
    return r;
  }

  // Parses everything again on each call. Header extensions are read through map, so tests that
  // look at mid or audio level pass the ids used for sending; counting packets needs no map.
  std::vector<RtpPacket> rtp(const HeaderExtensionsMap& map = {}) const {
    std::vector<RtpPacket> out;
    for (const auto& d : sent)
      if (!is_rtcp(d)) out.push_back(RtpPacket::parse(d, map));
    return out;
  }
  // Raw datagrams, for tests that compare a retransmission with the first sending byte by byte.
  std::vector<Bytes> rtp_bytes() const {
    std::vector<Bytes> out;
    for (const auto& d : sent)
      if (!is_rtcp(d)) out.push_back(d);
    return out;
  }
  // One entry per datagram: its packets.
  std::vector<std::vector<AnyRtcpPacket>> rtcp() const {
    std::vector<std::vector<AnyRtcpPacket>> out;
    for (const auto& d : sent)
      if (is_rtcp(d)) out.push_back(RtcpPacket::parse(d));
    return out;
  }
};

// A track fed by the test. An empty item ends it: recv then fails as an ended track does.
class FakeTrack : public MediaStreamTrack {
 public:
  explicit FakeTrack(std::string kind = "audio") : MediaStreamTrack(std::move(kind)) {}
  Queue<std::optional<MediaFrame>> items;
  // Counts calls to stop, including those on a track that has already ended.
  int stops = 0;
  bool throw_on_stop = false;

  // The state is checked only on entry, so a stopped track fails at once instead of waiting on the
  // queue. The end marker makes a single recv fail; it does not change readyState itself.
  Awaitable<MediaFrame> recv() override {
    if (readyState() != "live") throw MediaStreamError();
    auto item = co_await items.get();
    if (!item) throw MediaStreamError();
    co_return std::move(*item);
  }
  void stop() override {
    // The count and the base class stop come before the optional throw, so the track has ended
    // even when stop reports a failure.
    ++stops;
    MediaStreamTrack::stop();
    if (throw_on_stop) throw ValueError("stop failed");
  }
  // The default 960 samples are 20 ms at the 48000 Hz clock rate of opus_codec(), which is why
  // tests step pts by 960.
  void push_audio(int64_t pts, int16_t value = 1000, int samples = 960) {
    auto f = AudioFrame::from_ndarray(std::vector<int16_t>(samples, value));
    f.pts = pts;
    items.put_nowait(MediaFrame(std::move(f)));
  }
  void end() { items.put_nowait(std::nullopt); }
};

// What the fake encoders did; shared with the test because the sender owns the encoders.
struct EncoderRecord {
  // Guards the record because encode runs on a pool thread while the test reads from the loop
  // thread.
  std::mutex mutex;
  // Compared with destroyed to show that each encoder the sender made was also let go.
  int made = 0;
  int destroyed = 0;
  // The force_keyframe argument of each encode call, in call order.
  std::vector<bool> forced;
  std::vector<int> bitrates;
  size_t payloads_per_frame = 1;
  // When set, encode waits until released (to hold a pool thread inside encode).
  bool block = false;
  // First half of a handshake: encode sets in_encode when it is about to wait, and the test sets
  // released to let it go on. Both are read and written under mutex.
  bool in_encode = false;
  bool released = false;
  std::condition_variable cv;
};

// Produces output that can be predicted from the input: payload i of a frame has 10 + i bytes,
// each the low byte of the frame's pts, and the returned time stamp is the pts itself. With three
// payloads per frame the sizes are 10, 11 and 12. All it does is written to the shared
// EncoderRecord, which outlives the encoder.
class FakeEncoder : public Encoder {
 public:
  explicit FakeEncoder(std::shared_ptr<EncoderRecord> rec, bool with_bitrate)
      : _rec(std::move(rec)), _with_bitrate(with_bitrate) {
    std::lock_guard lock(_rec->mutex);
    ++_rec->made;
  }
  ~FakeEncoder() override {
    // The destructor takes the mutex too, so a test that waits for destroyed must not hold it
    // while it sleeps.
    std::lock_guard lock(_rec->mutex);
    ++_rec->destroyed;
  }
  EncodeResult encode(const MediaFrame& frame, bool force_keyframe) override {
    // A unique_lock because the wait below has to give the mutex up; otherwise the test could
    // neither see in_encode nor set released.
    std::unique_lock lock(_rec->mutex);
    _rec->forced.push_back(force_keyframe);
    if (_rec->block) {
      _rec->in_encode = true;
      _rec->cv.notify_all();
      _rec->cv.wait(lock, [&] { return _rec->released; });
    }
    // Frames without a pts count as 0. Already encoded packets do not come this way, they go
    // through pack.
    int64_t pts = 0;
    if (const auto* a = std::get_if<AudioFrame>(&frame)) pts = a->pts.value_or(0);
    if (const auto* v = std::get_if<VideoFrame>(&frame)) pts = v->pts.value_or(0);
    EncodeResult r;
    for (size_t i = 0; i < _rec->payloads_per_frame; ++i)
      r.payloads.push_back(Payload(10 + i, static_cast<uint8_t>(pts & 0xFF)));
    // With the time stamp equal to the pts, the RTP time stamp on the wire is the sender's random
    // origin plus the pts.
    r.timestamp = pts;
    return r;
  }
  // Hands the packet's bytes on as one payload, without an entry in forced.
  EncodeResult pack(const Packet& packet) override { return {{packet.data}, packet.pts.value_or(0)}; }
  bool has_target_bitrate() const override { return _with_bitrate; }
  int target_bitrate() const override { return _bitrate; }
  void set_target_bitrate(int bitrate) override {
    _bitrate = bitrate;
    std::lock_guard lock(_rec->mutex);
    _rec->bitrates.push_back(bitrate);
  }

 private:
  std::shared_ptr<EncoderRecord> _rec;
  bool _with_bitrate;
  int _bitrate = 0;
};

// Stands still until a test changes mono. Only the sender gets it, through options(); the loop is
// not given it, so sleeps and timers go on while this time is frozen.
class FakeClock : public Clock {
 public:
  MonotonicTime monotonic() const override {
    // The cast cuts the double down to whole clock ticks, so tests compare times derived from it
    // with a tolerance.
    return MonotonicTime(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(mono)));
  }
  double mono = 1000.0;
};

// Every random byte the given value: start values become predictable.
RandomSource filled(uint8_t value) {
  // value is captured by copy because the returned function is used long after this call has
  // ended.
  return [value](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), value); };
}

// Captures the sender's log records as "level|text".
class LogCapture {
 public:
  // The default level is debug. Create the capture before the sender when debug lines matter,
  // because a sender decides at construction whether it writes them. The ring holds the latest
  // 1000 records.
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug)
      : _logger(get_logger("aiortc.rtcrtpsender")),
        _sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)),
        _old_level(_logger->level()) {
    // Gives lines such as "warning|stop failed"; lines_at relies on the bar to split level from
    // text.
    _sink->set_pattern("%l|%v");
    // Added next to the sinks the logger already has, so normal output is kept.
    _logger->sinks().push_back(_sink);
    _logger->set_level(level);
  }
  // Takes this sink out again and restores the level found at construction, even if set_level was
  // called in between. Without this the named logger would carry the sink and level into later
  // tests.
  ~LogCapture() {
    auto& sinks = _logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
    _logger->set_level(_old_level);
  }
  void set_level(spdlog::level::level_enum level) { _logger->set_level(level); }
  std::vector<std::string> lines() const {
    // Formatted records end with a line break, which is cut off so that tests can compare whole
    // texts.
    auto out = _sink->last_formatted();
    for (auto& l : out)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return out;
  }
  // rfind with start position 0 is a prefix test. For level "warning" the line "warning|stop
  // failed" matches and "stop failed" is returned.
  std::vector<std::string> lines_at(const std::string& level) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.rfind(level + "|", 0) == 0) out.push_back(l.substr(level.size() + 1));
    return out;
  }
  bool has(const std::string& text) const {
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  // Declared before _old_level because members are initialised in this order and _old_level is
  // read from _logger.
  std::shared_ptr<spdlog::logger> _logger;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink;
  spdlog::level::level_enum _old_level;
};

RTCRtpCodecParameters opus_codec() {
  RTCRtpCodecParameters c;
  c.mimeType = "audio/opus";
  c.clockRate = 48000;
  c.channels = 2;
  c.payloadType = 96;
  return c;
}

// Ids 1 and 2 are the only negotiated header extensions; a test that wants another adds it with
// its own id. Video tests use these parameters too, since FakeEncoder ignores the codec and the
// kind comes from the track.
RTCRtpSendParameters audio_parameters() {
  RTCRtpSendParameters p;
  p.codecs = {opus_codec()};
  p.headerExtensions = {{1, URI_MID}, {2, URI_AUDIO_LEVEL}};
  p.muxId = "0";
  p.rtcp.cname = "cname-of-sender";
  p.rtcp.mux = true;
  return p;
}

// The ids must match those of audio_parameters(), or the parser would not recognise the extensions
// that were sent.
HeaderExtensionsMap audio_map() {
  HeaderExtensionsMap m;
  m.configure(audio_parameters());
  return m;
}

class RtpSenderTest : public ::testing::Test {
 protected:
  // With the default empty random source the start values are left to the sender, so tests that
  // check exact sequence numbers or time stamps pass filled(). encoder_bitrate decides whether the
  // fake encoder claims to have a target bitrate, which REMB handling depends on.
  RTCRtpSenderOptions options(RandomSource random = {}, bool encoder_bitrate = false) {
    RTCRtpSenderOptions o;
    // The options point to fixture members, so a sender built from them must not outlive the
    // fixture.
    o.loop = &loop;
    o.clock = &clock;
    o.random = std::move(random);
    // The record is captured as a shared pointer, so an encoder still busy on a pool thread keeps
    // it alive.
    o.encoder_factory = [rec = encoders, encoder_bitrate](const RTCRtpCodecParameters&) {
      return std::make_unique<FakeEncoder>(rec, encoder_bitrate);
    };
    return o;
  }

  // Runs body on the loop until it completes.
  void run(std::function<Awaitable<void>()> body) { loop.run_until_complete(body()); }

  // Polls cond on the loop, failing after a generous bound.
  static Awaitable<void> until(std::function<bool()> cond, double timeout_s = 20.0) {
    // Checks the condition before the first sleep, so one that already holds costs no time. waited
    // adds up the nominal sleeps and not measured time, so on a busy machine the real limit is
    // longer than timeout_s.
    for (double waited = 0; !cond(); waited += 0.005) {
      if (waited > timeout_s) throw Timeout("condition not reached");
      co_await sleep(0.005);
    }
  }

  // Members are destroyed in reverse order, so the loop goes last, after the transport and the
  // encoder record. A derived fixture's sender is destroyed before all of these.
  Loop loop;
  FakeClock clock;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<EncoderRecord> encoders = std::make_shared<EncoderRecord>();
};

// The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
// fourth is the variant; any other random string fails.
const std::regex UUID4_RE("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// ---------------------------------------------------------------------------------------------
// The sender object

TEST_F(RtpSenderTest, TrackOrKindSetsKindTrackAndTrackId) {
  auto track = std::make_shared<FakeTrack>("video");
  RTCRtpSender with_track(track, transport, options());
  EXPECT_EQ(with_track.kind(), "video");
  EXPECT_EQ(with_track.track(), track);
  // With a track the id is taken from it; without one the sender draws a random UUID, as the
  // second half checks.
  EXPECT_EQ(with_track._track_id, track->id());

  RTCRtpSender with_kind(std::string("audio"), transport, options());
  EXPECT_EQ(with_kind.kind(), "audio");
  EXPECT_EQ(with_kind.track(), nullptr);
  EXPECT_TRUE(std::regex_match(with_kind._track_id, UUID4_RE)) << with_kind._track_id;
  EXPECT_TRUE(std::regex_match(with_kind._stream_id, UUID4_RE)) << with_kind._stream_id;
  EXPECT_TRUE(with_kind._enabled);
  EXPECT_NE(with_kind._ssrc, with_kind._rtx_ssrc);  // two independent draws
}

TEST_F(RtpSenderTest, ClosedTransportRefusesConstruction) {
  // Only "closed" is refused. Even "failed" is accepted at construction.
  const struct {
    const char* state;
    bool accepted;
  } cases[] = {{"new", true}, {"connecting", true}, {"connected", true}, {"failed", true}, {"closed", false}};
  for (const auto& c : cases) {
    transport->state_ = c.state;
    if (c.accepted)
      EXPECT_NO_THROW(RTCRtpSender(std::string("audio"), transport, options())) << c.state;
    else
      EXPECT_THROW(RTCRtpSender(std::string("audio"), transport, options()), InvalidStateError) << c.state;
  }
}

TEST_F(RtpSenderTest, ReplaceTrackWithNoneDrawsNewIdAndOtherKindIsAccepted) {
  RTCRtpSender sender(std::string("audio"), transport, options());
  // Copied, so that the id drawn when the track is removed can be compared with it.
  const auto first = sender._track_id;
  sender.replaceTrack(nullptr);
  EXPECT_NE(sender._track_id, first);
  EXPECT_TRUE(std::regex_match(sender._track_id, UUID4_RE));

  auto video = std::make_shared<FakeTrack>("video");
  sender.replaceTrack(video);
  EXPECT_EQ(sender.track(), video);
  EXPECT_EQ(sender._track_id, video->id());
  // The kind is fixed at construction; a track of another kind changes the track and its id only.
  EXPECT_EQ(sender.kind(), "audio");
}

TEST_F(RtpSenderTest, CapabilitiesComeFromTheCodecTable) {
  EXPECT_EQ(RTCRtpSender::getCapabilities("audio"), get_capabilities("audio"));
  EXPECT_THROW(RTCRtpSender::getCapabilities("text"), ValueError);
}

TEST_F(RtpSenderTest, StatsOfAnIdleSenderAndAfterSetTransport) {
  RTCRtpSender sender(std::string("audio"), transport, options());
  // Both pointers are kept so that their identity can be compared further down.
  std::shared_ptr<RTCStatsReport> first, second;
  run([&]() -> Awaitable<void> { first = co_await sender.getStats(); });
  const std::string out_id = "outbound-rtp_" + identity_number(&sender);
  auto out = std::dynamic_pointer_cast<const RTCOutboundRtpStreamStats>(first->get(out_id));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->type, "outbound-rtp");
  EXPECT_EQ(out->ssrc, sender._ssrc);
  EXPECT_EQ(out->kind, "audio");
  EXPECT_EQ(out->transportId, transport->_stats_id());
  EXPECT_EQ(out->packetsSent, 0);
  EXPECT_EQ(out->bytesSent, 0);
  EXPECT_EQ(out->nackCount, 0);
  EXPECT_EQ(out->trackId, identity_number(nullptr));  // the fixed "no track" number
  EXPECT_TRUE(first->contains(transport->_stats_id()));
  EXPECT_TRUE(first->of_kind<RTCRemoteInboundRtpStreamStats>().empty());
  // The outbound record and the transport's record. A remote-inbound record appears only after a
  // report block about this sender has been handled.
  EXPECT_EQ(first->size(), 2u);

  auto track = std::make_shared<FakeTrack>();
  sender.replaceTrack(track);
  auto other = std::make_shared<FakeTransport>();
  sender.setTransport(other);
  EXPECT_EQ(sender.transport(), other);
  run([&]() -> Awaitable<void> { second = co_await sender.getStats(); });
  EXPECT_EQ(first, second);  // the same report object
  // Looked up again because the earlier pointer may still refer to the record as it was before the
  // update.
  out = std::dynamic_pointer_cast<const RTCOutboundRtpStreamStats>(second->get(out_id));
  EXPECT_EQ(out->transportId, other->_stats_id());
  EXPECT_EQ(out->trackId, identity_number(track.get()));
  // The sender keeps filling one report, so the record of the former transport stays in it next to
  // the new one.
  EXPECT_TRUE(second->contains(transport->_stats_id()));
  EXPECT_TRUE(second->contains(other->_stats_id()));
}

TEST_F(RtpSenderTest, DebugLoggingIsChosenAtConstruction) {
  LogCapture log(spdlog::level::info);
  RTCRtpSender quiet(std::string("audio"), transport, options());
  // The level is raised between the two constructions. Both senders then handle the same kind of
  // packet at debug level, so only the choice made at construction can tell them apart.
  log.set_level(spdlog::level::debug);
  RTCRtpSender chatty(std::string("video"), transport, options());
  RtcpPsfbPacket remb_quiet{RTCP_PSFB_APP, 1, 0, pack_remb_fci(100000, {quiet._ssrc})};
  RtcpPsfbPacket remb_chatty{RTCP_PSFB_APP, 1, 0, pack_remb_fci(100000, {chatty._ssrc})};
  run([&]() -> Awaitable<void> {
    co_await quiet._handle_rtcp_packet(remb_quiet);
    co_await chatty._handle_rtcp_packet(remb_chatty);
  });
  EXPECT_THAT(log.lines_at("debug"),
              ElementsAre("RTCRtpSender(video) - receiver estimated maximum bitrate 100000 bps"));
}

// ---------------------------------------------------------------------------------------------
// The sending loop

TEST_F(RtpSenderTest, PacketsCarrySequenceTimestampMarkerAndExtensions) {
  // All-ones random bytes: sequence numbers start at 65535 and the time stamp origin at 2^32 - 1,
  // so both wrap within the first packets.
  auto track = std::make_shared<FakeTrack>();
  // The frames are queued before send, so the sending loop finds all three waiting.
  RTCRtpSender sender(track, transport, options(filled(0xFF)));
  const int64_t pts[] = {0, 960, 1920};
  for (auto p : pts) track->push_audio(p);
  run([&]() -> Awaitable<void> {
    co_await sender.send(audio_parameters());
    co_await until([&] { return transport->rtp().size() == 3; });
    co_await sender.stop();
  });
  auto packets = transport->rtp(audio_map());
  ASSERT_EQ(packets.size(), 3u);
  const uint16_t seqs[] = {65535, 0, 1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i].sequence_number, seqs[i]);
    // The sum wraps at 32 bits: with pts 960 the expected value is 0xFFFFFFFF + 960, which is 959.
    EXPECT_EQ(packets[i].timestamp, uint32_add(0xFFFFFFFF, pts[i]));
    EXPECT_EQ(packets[i].ssrc, sender._ssrc);
    EXPECT_EQ(packets[i].payload_type, 96);
    // Each frame gives one payload here, which is therefore also the last of its frame and carries
    // the marker.
    EXPECT_EQ(packets[i].marker, 1);
    EXPECT_EQ(packets[i].extensions.mid, "0");
    ASSERT_TRUE(packets[i].extensions.audio_level);
    EXPECT_FALSE(packets[i].extensions.audio_level->vad);
    // Negotiated ids for mid and audio level only: the send time is never written.
    EXPECT_FALSE(packets[i].extensions.abs_send_time);
  }
  // Statistics can still be read after stop, and the counters keep their values.
  std::shared_ptr<RTCStatsReport> stats;
  run([&]() -> Awaitable<void> { stats = co_await sender.getStats(); });
  auto out = stats->of_kind<RTCOutboundRtpStreamStats>();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->packetsSent, 3);
  // Three payloads of 10 bytes each; headers and extensions would make the sum larger.
  EXPECT_EQ(out[0]->bytesSent, 30);  // payloads only
}

TEST_F(RtpSenderTest, AbsSendTimeIsWrittenWhereItHasAnId) {
  auto track = std::make_shared<FakeTrack>();
  RTCRtpSender sender(track, transport, options());
  auto params = audio_parameters();
  // Id 3 is free, as audio_parameters() uses 1 and 2. The map is configured from the same extended
  // list.
  params.headerExtensions.push_back({3, URI_ABS_SEND_TIME});
  HeaderExtensionsMap map;
  map.configure(params);
  track->push_audio(0);
  // Taken before sending and again after it, so the time written into the packet must lie between
  // the two.
  const uint64_t before = current_ntp_time();
  run([&]() -> Awaitable<void> {
    co_await sender.send(params);
    co_await until([&] { return transport->rtp().size() == 1; });
    co_await sender.stop();
  });
  const uint64_t after = current_ntp_time();
  auto p = transport->rtp(map).at(0);
  ASSERT_TRUE(p.extensions.abs_send_time);
  // Bits 14 to 37 of the 64-bit NTP time: 6 bits of whole seconds and 18 bits of fraction, which
  // is what the 24-bit extension carries.
  const uint32_t lo = (before >> 14) & 0xFFFFFF, hi = (after >> 14) & 0xFFFFFF;
  // The value starts again at 0 every 64 seconds. If that happens between the two readings, lo is
  // larger than hi and the range check means nothing, so it is left out.
  if (lo <= hi) {
    EXPECT_GE(*p.extensions.abs_send_time, lo);
    EXPECT_LE(*p.extensions.abs_send_time, hi);
  }
}

TEST_F(RtpSenderTest, MultiPayloadFrameSharesTimestampAndMarksTheLast) {
  // Set before send, because the encoder reads it while it handles the frame.
  encoders->payloads_per_frame = 3;
  auto track = std::make_shared<FakeTrack>("video");
  RTCRtpSender sender(track, transport, options(filled(0)));
  VideoFrame frame(16, 16);
  frame.pts = 3000;
  track->items.put_nowait(MediaFrame(frame));
  run([&]() -> Awaitable<void> {
    co_await sender.send(audio_parameters());
    co_await until([&] { return transport->rtp().size() == 3; });
    co_await sender.stop();
  });
  auto packets = transport->rtp(audio_map());
  ASSERT_EQ(packets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i].sequence_number, i);
    // The origin is 0 with this random source, so the time stamp is the pts. All three packets
    // belong to one moment and share it.
    EXPECT_EQ(packets[i].timestamp, 3000u);
    EXPECT_EQ(packets[i].marker, i == 2 ? 1 : 0);
    EXPECT_FALSE(packets[i].extensions.audio_level);  // not audio
  }
}

TEST_F(RtpSenderTest, AudioLevelExtensionFollowsTheFrame) {
  struct Case {
    const char* name;
    MediaFrame frame;
    std::optional<int> level;  // -dBov in the extension, none when absent
  };
  std::vector<int16_t> square(960);
  // Swings between the two extremes on every sample, so its power is that of full scale and the
  // level comes out as 0. 32767 is used on both sides to keep the wave symmetric.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i % 2) ? 32767 : -32767;
  Packet encoded;
  encoded.data = {1, 2, 3};
  std::vector<Case> cases;
  // Digital silence maps to 127, the quietest value the extension has.
  cases.push_back({"zeros", AudioFrame::from_ndarray(std::vector<int16_t>(960, 0)), 127});
  cases.push_back({"full-scale square", AudioFrame::from_ndarray(square), 0});
  cases.push_back({"video frame", VideoFrame(8, 8), std::nullopt});
  cases.push_back({"encoded packet", encoded, std::nullopt});
  for (auto& c : cases) {
    // A transport of its own for each case, so that at(0) is the packet of this case.
    auto t = std::make_shared<FakeTransport>();
    auto track = std::make_shared<FakeTrack>();
    RTCRtpSender sender(track, t, options());
    track->items.put_nowait(c.frame);
    run([&]() -> Awaitable<void> {
      co_await sender.send(audio_parameters());
      co_await until([&] { return t->rtp().size() == 1; });
      co_await sender.stop();
    });
    auto p = t->rtp(audio_map()).at(0);
    // An absent level is different from level 127: frames that are not raw audio must leave the
    // extension out altogether.
    if (c.level) {
      ASSERT_TRUE(p.extensions.audio_level) << c.name;
      EXPECT_EQ(p.extensions.audio_level->level, *c.level) << c.name;
      EXPECT_FALSE(p.extensions.audio_level->vad) << c.name;
    } else {
      EXPECT_FALSE(p.extensions.audio_level) << c.name;
    }
  }
}

TEST_F(RtpSenderTest, WithoutTrackNothingIsSentUntilOneIsSet) {
  RTCRtpSender sender(std::string("audio"), transport, options(filled(0)));
  run([&]() -> Awaitable<void> {
    co_await sender.send(audio_parameters());
    co_await sleep(0.1);
    // Checks inside these coroutine bodies are EXPECT and not ASSERT: the ASSERT macros leave with
    // a plain return, which does not compile in a coroutine.
    EXPECT_TRUE(transport->rtp().empty());
    auto track = std::make_shared<FakeTrack>();
    track->push_audio(480);
    sender.replaceTrack(track);
    // The sender has to notice the new track by itself; send is not called again.
    co_await until([&] { return transport->rtp().size() == 1; });
    co_await sender.stop();
    EXPECT_EQ(track->stops, 1);
  });
  auto p = transport->rtp().at(0);
  EXPECT_EQ(p.sequence_number, 0);  // no number was used up while waiting
  EXPECT_EQ(p.timestamp, 480u);
}

TEST_F(RtpSenderTest, DisabledSenderDropsFramesWithoutGapInSequenceNumbers) {
  auto track = std::make_shared<FakeTrack>();
  RTCRtpSender sender(track, transport, options(filled(0)));
  sender._enabled = false;
  run([&]() -> Awaitable<void> {
    co_await sender.send(audio_parameters());
    track->push_audio(0);
    track->push_audio(960);
    // An empty queue shows only that the last frame has been taken, not that the sender is done
    // with it. The short sleep that follows gives it time to send something if it were going to.
    co_await until([&] { return track->items.empty(); });
    co_await sleep(0.02);
    EXPECT_TRUE(transport->rtp().empty());
    EXPECT_EQ(encoders->made, 0);  // no encoder while disabled from the start
    // Re-enabled only after both early frames were consumed; frames still queued at this point
    // would be sent.
    sender._enabled = true;
    track->push_audio(1920);
    track->push_audio(2880);
    co_await until([&] { return transport->rtp().size() == 2; });
    co_await sender.stop();
  });
  auto packets = transport->rtp();
  EXPECT_EQ(packets[0].sequence_number, 0);
  EXPECT_EQ(packets[1].sequence_number, 1);
  EXPECT_EQ(packets[0].timestamp, 1920u);  // the dropped frames' time went by
  EXPECT_EQ(packets[1].timestamp, 2880u);
}

TEST_F(RtpSenderTest, RtpTaskEndsQuietlyOnTransportOrTrackEnd) {
  const struct {
    const char* name;
    bool transport_down;
  } cases[] = {{"transport not connected", true}, {"track ended", false}};
  for (const auto& c : cases) {
    // Set up before the sender is built, since the sender decides at construction whether it
    // writes debug lines such as "RTP finished".
    LogCapture log;
    auto t = std::make_shared<FakeTransport>();
    // A fresh record per case, so the comparison of made with destroyed covers this sender alone.
    auto rec = std::make_shared<EncoderRecord>();
    auto track = std::make_shared<FakeTrack>();
    auto o = options();
    o.encoder_factory = [rec](const RTCRtpCodecParameters&) {
      return std::make_unique<FakeEncoder>(rec, false);
    };
    RTCRtpSender sender(track, t, o);
    // The two cases end the loop at different points: a failed send happens after a frame was
    // encoded, an ended track before any frame arrives.
    t->fail_sends = c.transport_down;
    if (c.transport_down)
      track->push_audio(0);
    else
      track->end();
    run([&]() -> Awaitable<void> {
      co_await sender.send(audio_parameters());
      co_await until([&] { return A::rtp_exited(sender); });
      EXPECT_FALSE(A::rtcp_exited(sender)) << c.name;  // reporting goes on until stop
      co_await sender.stop();
    });
    // The RTP task stops the track when it exits; the later call to stop must not do it a second
    // time.
    EXPECT_EQ(track->stops, 1) << c.name;
    EXPECT_EQ(sender.track(), nullptr) << c.name;
    EXPECT_FALSE(A::has_encoder(sender)) << c.name;
    EXPECT_EQ(rec->made, rec->destroyed) << c.name;
    // Both endings are part of normal operation, so they may leave debug lines but no warning.
    EXPECT_TRUE(log.lines_at("warning").empty()) << c.name;
    EXPECT_TRUE(log.has("RTCRtpSender(audio) - RTP finished")) << c.name;
    EXPECT_TRUE(log.has("RTCRtpSender(audio) - RTCP finished")) << c.name;
  }
}

TEST_F(RtpSenderTest, CodecWithoutEncoderLogsOneWarningAndExits) {
  LogCapture log;
  auto track = std::make_shared<FakeTrack>();
  auto o = options();
  o.encoder_factory = nullptr;  // the codec table's own lookup
  RTCRtpSender sender(track, transport, o);
  auto params = audio_parameters();
  // The capital letters are deliberate input: the expected message shows the type in lower case,
  // so the lookup works on the lower-cased name.
  params.codecs[0].mimeType = "audio/X-Unknown";
  track->push_audio(0);
  run([&]() -> Awaitable<void> {
    co_await sender.send(params);
    co_await until([&] { return A::rtp_exited(sender); });
    co_await sender.stop();
  });
  // The match is exact, including the prefix "RTCRtpsender" with a small s, which differs from
  // that of the debug lines.
  EXPECT_THAT(
      log.lines_at("warning"),
      ElementsAre("RTCRtpsender(audio) ValueError: No encoder found for MIME type `audio/x-unknown`"));
  EXPECT_EQ(track->stops, 1);
}

TEST_F(RtpSenderTest, RtpExitedIsSetEvenWhenStoppingTheTrackFails) {
  LogCapture log;
  auto track = std::make_shared<FakeTrack>();
  track->throw_on_stop = true;
  RTCRtpSender sender(track, transport, options());
  run([&]() -> Awaitable<void> {
    co_await sender.send(audio_parameters());
    // Lets the RTP task start and wait in recv, so that stop cancels a running loop.
    co_await sleep(0.01);
    co_await sender.stop();  // would hang if the exit steps skipped the exited event
  });
  EXPECT_TRUE(A::rtp_exited(sender));
  // The sender lets go of the track although stopping it threw, and the failure shows up as the
  // one warning.
  EXPECT_EQ(sender.track(), nullptr);
  EXPECT_THAT(log.lines_at("warning"), ElementsAre(HasSubstr("stop failed")));
}

TEST_F(RtpSenderTest, SendOnceStopAnyNumberOfTimes) {
  auto track = std::make_shared<FakeTrack>();
  RTCRtpSender sender(track, transport, options());
  run([&]() -> Awaitable<void> {
    co_await sender.stop();  // never sent: nothing to undo
    EXPECT_TRUE(transport->unregistered.empty());
    co_await sender.send(audio_parameters());
    auto changed = audio_parameters();
    changed.muxId = "other";
    // A second send is ignored as a whole, even with other parameters: the transport sees no
    // further registration.
    co_await sender.send(changed);
    EXPECT_EQ(transport->registered.size(), 1u);
    // Right after send: stop waits for both tasks to begin, then cancels them.
    co_await sender.stop();
    EXPECT_TRUE(A::rtp_exited(sender));
    EXPECT_TRUE(A::rtcp_exited(sender));
    EXPECT_EQ(track->stops, 1);
    co_await sender.stop();
    co_await sender.stop();
  });
  // One for each stop after the sender was started, four calls in all minus the first, which came
  // before send.
  EXPECT_EQ(transport->unregistered.size(), 3u);
  // The BYE went out once, after the cancel.
  int byes = 0;
  for (auto& d : transport->rtcp())
    for (auto& p : d)
      if (auto* bye = std::get_if<RtcpByePacket>(&p)) {
        ++byes;
        EXPECT_THAT(bye->sources, ElementsAre(sender._ssrc));
      }
  EXPECT_EQ(byes, 1);
}

TEST_F(RtpSenderTest, SendFailuresReachTheCallerAndLeaveTheSenderIdle) {
  RTCRtpSender sender(std::string("audio"), transport, options());
  auto no_codec = audio_parameters();
  no_codec.codecs.clear();
  auto rtx_without_apt = audio_parameters();
  RTCRtpCodecParameters rtx;
  rtx.mimeType = "audio/rtx";
  rtx.payloadType = 97;
  // An RTX codec has to name the payload type it repairs in its "apt" parameter. This one does
  // not, so send throws.
  rtx_without_apt.codecs.push_back(rtx);
  // Both attempts use the same sender: the first failure leaves it unstarted, so the second send
  // runs through its steps again instead of being ignored.
  for (auto* params : {&no_codec, &rtx_without_apt}) {
    run([&]() -> Awaitable<void> {
      EXPECT_THROW(co_await sender.send(*params), ValueError);
      co_return;
    });
  }
  // One registration per attempt, because the transport is told before the codecs are examined.
  EXPECT_EQ(transport->registered.size(), 2u);  // steps before the failure stay done
  run([&]() -> Awaitable<void> { co_await sender.stop(); });
  EXPECT_TRUE(transport->unregistered.empty());  // not started
}

TEST_F(RtpSenderTest, AnAbandonedEncodeKeepsItsEncoderAlive) {
  // Set before send, so that the first encode call already waits.
  encoders->block = true;
  auto track = std::make_shared<FakeTrack>();
  RTCRtpSender sender(track, transport, options());
  track->push_audio(0);
  run([&]() -> Awaitable<void> {
    co_await sender.send(audio_parameters());
    // The flag is written by the pool thread, so it is read under the record's mutex.
    co_await until([&] {
      std::lock_guard lock(encoders->mutex);
      return encoders->in_encode;
    });
    co_await sender.stop();  // abandons the wait on the pool thread
  });
  // The sender has given up its own pointer, yet the encoder lives on because the job on the pool
  // thread still holds it. Destroying it now would pull it away from under a running encode.
  EXPECT_FALSE(A::has_encoder(sender));
  {
    std::unique_lock lock(encoders->mutex);
    // EXPECT lets the test go on after a failure, so the lines below still release the pool
    // thread. An early return here would leave it blocked.
    EXPECT_EQ(encoders->destroyed, 0);  // still inside encode on the pool thread
    encoders->released = true;
    encoders->cv.notify_all();
  }
  // Waits up to 2000 times 5 ms, about 10 s. The inner scope drops the lock before each sleep,
  // because the encoder's destructor needs the same mutex to raise the count.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(encoders->mutex);
      if (encoders->destroyed == 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(encoders->mutex);
  EXPECT_EQ(encoders->destroyed, 1);
  EXPECT_TRUE(transport->rtp().empty());  // the late result is dropped
}

// ---------------------------------------------------------------------------------------------
// RTCP feedback and retransmission

RtcpReceiverInfo block(uint32_t ssrc, uint32_t lsr = 0, uint32_t dlsr = 0, int32_t lost = 0,
                       uint8_t fraction = 0, uint32_t jitter = 0) {
  // dlsr is in units of 1/65536 s. The arguments after it are packets lost, fraction lost and
  // jitter, so block(ssrc, 0, 0, 12, 64, 33) means 12 lost, fraction 64 and jitter 33.
  RtcpReceiverInfo b;
  b.ssrc = ssrc;
  b.lsr = lsr;
  b.dlsr = dlsr;
  b.packets_lost = lost;
  b.fraction_lost = fraction;
  b.jitter = jitter;
  return b;
}

TEST_F(RtpSenderTest, RoundTripTimeSmoothing) {
  // __lsr is 0x11112222, taken at monotonic 1000.0; the report is handled at 1000.0 + elapsed.
  const struct {
    const char* name;
    // The smoothed value the sender holds before the report arrives; none means that no sample was
    // taken yet.
    std::optional<double> previous;
    std::optional<uint32_t> lsr;  // of the sender
    uint32_t block_lsr;
    double elapsed;
    double dlsr_s;
    // A sample is elapsed minus dlsr_s, here 0.5 - 0.3 = 0.2. The first is taken as it is; later
    // ones are mixed in as 0.85 * 0.100 + 0.15 * 0.2 = 0.115. A sample below zero, such as 0.5 -
    // 0.7, leaves the old value as it was.
    std::optional<double> expected;
  } cases[] = {
      {"first sample taken as is", std::nullopt, 0x11112222, 0x11112222, 0.5, 0.3, 0.2},
      {"smoothed with 0.85", 0.100, 0x11112222, 0x11112222, 0.5, 0.3, 0.115},
      {"no sender report yet", std::nullopt, std::nullopt, 0x11112222, 0.5, 0.3, std::nullopt},
      {"older sender report", 0.100, 0x11112222, 0x11110000, 0.5, 0.3, 0.100},
      {"dlsr zero", 0.100, 0x11112222, 0x11112222, 0.5, 0.0, 0.100},
      {"negative sample skipped", 0.100, 0x11112222, 0x11112222, 0.5, 0.7, 0.100},
      {"negative first sample skipped", std::nullopt, 0x11112222, 0x11112222, 0.1, 0.2, std::nullopt},
  };
  for (const auto& c : cases) {
    RTCRtpSender sender(std::string("audio"), transport, options());
    A::rtt(sender) = c.previous;
    A::lsr(sender) = c.lsr;
    // Set in every case, also when there is no lsr, so that the missing lsr alone has to prevent a
    // sample.
    A::lsr_time(sender) = 1000.0;
    // An absolute value and not an increment, so the cases do not depend on their order.
    clock.mono = 1000.0 + c.elapsed;
    // The cast cuts off the fraction: 0.3 s becomes 19660 units instead of 19660.8. The error is
    // below 1/65536 s, well within the tolerance of 1e-4 used below.
    RtcpRrPacket rr{0xABCD, {block(sender._ssrc, c.block_lsr, static_cast<uint32_t>(c.dlsr_s * 65536))}};
    run([&]() -> Awaitable<void> { co_await sender._handle_rtcp_packet(rr); });
    ASSERT_EQ(A::rtt(sender).has_value(), c.expected.has_value()) << c.name;
    if (c.expected) {
      EXPECT_NEAR(*A::rtt(sender), *c.expected, 1e-4) << c.name;
    }
    std::shared_ptr<RTCStatsReport> stats;
    run([&]() -> Awaitable<void> { stats = co_await sender.getStats(); });
    auto remote = stats->of_kind<RTCRemoteInboundRtpStreamStats>();
    ASSERT_EQ(remote.size(), 1u) << c.name;  // a record in every case
    EXPECT_EQ(remote[0]->roundTripTime.has_value(), c.expected.has_value()) << c.name;
  }
}

TEST_F(RtpSenderTest, ReportBlocksAboutThisSenderMakeTheRemoteInboundRecord) {
  RTCRtpSender sender(std::string("audio"), transport, options());
  // The sender derives packetsReceived from its own count: 1000 sent minus 12 lost gives 988.
  A::packet_count(sender) = 1000;
  // Neighbouring SSRCs surround the sender's own block, so taking the first or the last block
  // would give wrong numbers.
  const uint32_t other1 = sender._ssrc + 1, other2 = sender._ssrc + 2;
  RtcpRrPacket rr{0x5151,
                  {block(other1, 0, 0, 99), block(sender._ssrc, 0, 0, 12, 64, 33), block(other2, 0, 0, 5)}};
  // Handled after the receiver report. A block about another source must not overwrite the record
  // made from the first packet.
  RtcpSrPacket sr{0x6262, {}, {block(other1, 0, 0, 7)}};  // nothing about us
  std::shared_ptr<RTCStatsReport> stats;
  run([&]() -> Awaitable<void> {
    co_await sender._handle_rtcp_packet(rr);
    co_await sender._handle_rtcp_packet(sr);
    stats = co_await sender.getStats();
  });
  auto remote = stats->of_kind<RTCRemoteInboundRtpStreamStats>();
  ASSERT_EQ(remote.size(), 1u);
  const auto& r = *remote[0];
  EXPECT_EQ(r.id, "remote-inbound-rtp_" + identity_number(&sender));
  EXPECT_EQ(r.type, "remote-inbound-rtp");
  EXPECT_EQ(r.ssrc, 0x5151u);  // the reporting end's SSRC
  EXPECT_EQ(r.kind, "audio");
  EXPECT_EQ(r.transportId, transport->_stats_id());
  EXPECT_EQ(r.packetsReceived, 988);
  EXPECT_EQ(r.packetsLost, 12);
  EXPECT_EQ(r.jitter, 33);
  // The raw byte from the report block, not divided by 256.
  EXPECT_DOUBLE_EQ(r.fractionLost, 64);
  // The block carries lsr 0 and the sender has sent no report, so there is nothing to measure
  // against.
  EXPECT_FALSE(r.roundTripTime);
}

// Sends frames 0..n-1 (sequence numbers from 0) through a started sender.
class RtpSenderHistoryTest : public RtpSenderTest {
 protected:
  // Leaves a started sender behind that has sent exactly n packets. Between two calls of run the
  // loop stands still, and the sender's tasks with it.
  void start(int n, RTCRtpSendParameters params = audio_parameters()) {
    track = std::make_shared<FakeTrack>();
    // All-zero random bytes make the sequence numbers start at 0, so frame i travels in packet i.
    sender = std::make_unique<RTCRtpSender>(track, transport, options(filled(0)));
    for (int i = 0; i < n; ++i) track->push_audio(960 * i);
    run([&]() -> Awaitable<void> {
      co_await sender->send(params);
      co_await until([&] { return static_cast<int>(transport->rtp().size()) == n; });
    });
    // Saved before sent is cleared. The index in this list equals the sequence number, which the
    // comparisons below make use of.
    first_sends = transport->rtp_bytes();
    // From here on the RTP packets in sent are retransmissions.
    transport->sent.clear();
  }
  // The sender must be stopped on the loop, while loop and transport still exist. The check covers
  // a test that did not call start.
  void TearDown() override {
    if (sender) run([&]() -> Awaitable<void> { co_await sender->stop(); });
  }
  Awaitable<void> nack(std::vector<uint16_t> lost) {
    // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
    AnyRtcpPacket packet = RtcpRtpfbPacket{RTCP_RTPFB_NACK, 0x7777, sender->_ssrc, std::move(lost), {}};
    co_await sender->_handle_rtcp_packet(std::move(packet));
  }
  // In the order of sending and with repeats, so the tests also see order and duplicates.
  std::vector<uint16_t> resent_numbers() {
    std::vector<uint16_t> out;
    for (auto& p : transport->rtp()) out.push_back(p.sequence_number);
    return out;
  }

  std::shared_ptr<FakeTrack> track;
  std::unique_ptr<RTCRtpSender> sender;
  std::vector<Bytes> first_sends;
};

TEST_F(RtpSenderHistoryTest, NackRetransmitsWhatTheHistoryStillHolds) {
  // Packets 0 to 140 go out and the last 32 stay in the history, 109 to 140, each in slot number
  // modulo 32. Packet 140 took slot 12 from 108, while 109 still sits in slot 13.
  start(141);
  const struct {
    const char* name;
    // The number stored in a slot must equal the one asked for. 141 leads to slot 13, which holds
    // 109, and 5000 to slot 8, which holds 136, so neither is resent.
    std::vector<uint16_t> lost;
    std::vector<uint16_t> resent;
  } cases[] = {
      {"slot reused by a later packet", {120, 100, 139}, {120, 139}},
      {"same number twice", {130, 130}, {130, 130}},
      {"never sent", {141, 5000}, {}},
      {"oldest still held", {109}, {109}},
      {"just out of the window", {108}, {}},
  };
  // Runs on over all cases, because the sender's counter is not reset between them: 2, 4, 4, 5, 5.
  uint64_t count = 0;
  for (const auto& c : cases) {
    transport->sent.clear();
    run([&]() -> Awaitable<void> { co_await nack(c.lost); });
    EXPECT_EQ(resent_numbers(), c.resent) << c.name;
    count += c.resent.size();
    EXPECT_EQ(A::nack_count(*sender), count) << c.name;
  }
  std::shared_ptr<RTCStatsReport> stats;
  run([&]() -> Awaitable<void> { stats = co_await sender->getStats(); });
  auto out = stats->of_kind<RTCOutboundRtpStreamStats>().at(0);
  EXPECT_EQ(out->nackCount, static_cast<int64_t>(count));
  EXPECT_EQ(out->packetsSent, 141);  // retransmissions are not counted there
}

TEST_F(RtpSenderHistoryTest, PlainRetransmissionIsTheStoredPacketUnchanged) {
  // The history then holds 8 to 39, so both requested packets are still there.
  start(40);
  const std::vector<uint16_t> lost{20, 39};
  run([&]() -> Awaitable<void> { co_await nack(lost); });
  auto resent = transport->rtp_bytes();
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[0], first_sends[20]);  // same sequence number, time stamp, extensions
  EXPECT_EQ(resent[1], first_sends[39]);
}

TEST_F(RtpSenderHistoryTest, SlotSharedAcrossTheWrap) {
  // Exactly enough packets to fill slot 31 for the first time; nothing has been overwritten yet.
  start(32);
  // 65535 and 31 share slot 31, which holds packet 31.
  const std::vector<uint16_t> lost{65535};
  run([&]() -> Awaitable<void> { co_await nack(lost); });
  EXPECT_TRUE(transport->sent.empty());
  // The counter follows packets resent, not packets asked for.
  EXPECT_EQ(A::nack_count(*sender), 0u);
}

TEST_F(RtpSenderHistoryTest, RtxRetransmissionsWrapTheirOwnSequenceNumbers) {
  auto params = audio_parameters();
  RTCRtpCodecParameters rtx;
  rtx.mimeType = "audio/rtx";
  rtx.clockRate = 48000;
  rtx.payloadType = 97;
  // Ties payload type 97 to the audio codec's 96, which makes the sender use RTX for its repairs.
  rtx.parameters.set("apt", int64_t{96});
  params.codecs.push_back(rtx);
  start(10, params);
  ASSERT_EQ(A::rtx_payload_type(*sender), 97);
  // Set by hand so that the second retransmission already passes the 16-bit limit.
  A::rtx_sequence_number(*sender) = 65535;
  const std::vector<uint16_t> lost{3, 4};
  run([&]() -> Awaitable<void> { co_await nack(lost); });
  auto packets = transport->rtp(audio_map());
  ASSERT_EQ(packets.size(), 2u);
  // RTX packets are numbered on their own, apart from the original numbers 3 and 4, which travel
  // inside the payload.
  const uint16_t rtx_seqs[] = {65535, 0};
  const uint16_t original[] = {3, 4};
  auto first = RtpPacket::parse(first_sends[3], audio_map());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(packets[i].payload_type, 97);
    EXPECT_EQ(packets[i].ssrc, sender->_rtx_ssrc);
    EXPECT_EQ(packets[i].sequence_number, rtx_seqs[i]);
    // Undoes the wrapping with the media payload type and SSRC, which the RTX packet itself does
    // not carry; the original sequence number comes out of its payload.
    auto inner = unwrap_rtx(packets[i], 96, sender->_ssrc);
    EXPECT_EQ(inner.sequence_number, original[i]);
  }
  EXPECT_EQ(unwrap_rtx(packets[0], 96, sender->_ssrc).payload, first.payload);
  EXPECT_EQ(packets[0].timestamp, first.timestamp);
  // The next number to be used, after 65535 and 0 were taken.
  EXPECT_EQ(A::rtx_sequence_number(*sender), 1);
  EXPECT_EQ(A::nack_count(*sender), 2u);
}

TEST_F(RtpSenderHistoryTest, FailedRetransmissionEndsTheHandlerUncounted) {
  start(10);
  transport->fail_sends = true;
  run([&]() -> Awaitable<void> {
    const std::vector<uint16_t> lost{3, 4};
    EXPECT_THROW(co_await nack(lost), ConnectionError);
    co_return;
  });
  // Counting comes after a successful send, so the packet that failed is not included, and the one
  // after it was not sent either.
  EXPECT_EQ(A::nack_count(*sender), 0u);
  // TearDown stops the sender after this, with the transport accepting datagrams again.
  transport->fail_sends = false;
}

TEST_F(RtpSenderTest, PictureLossRequestsOneKeyFrame) {
  auto track = std::make_shared<FakeTrack>("video");
  RTCRtpSender sender(track, transport, options());
  RtcpPsfbPacket pli{RTCP_PSFB_PLI, 1, sender._ssrc, {}};
  run([&]() -> Awaitable<void> {
    co_await sender._handle_rtcp_packet(pli);
    // Two requests before the first frame fold into one flag, which also survives the call to
    // send.
    co_await sender._handle_rtcp_packet(pli);
    EXPECT_TRUE(A::force_keyframe(sender));
    co_await sender.send(audio_parameters());
    track->items.put_nowait(MediaFrame(VideoFrame(8, 8)));
    track->items.put_nowait(MediaFrame(VideoFrame(8, 8)));
    co_await until([&] { return transport->rtp().size() == 2; });
    co_await sender.stop();
  });
  // The first encode takes the flag and clears it, so the second frame is an ordinary one.
  EXPECT_THAT(encoders->forced, ElementsAre(true, false));
  EXPECT_FALSE(A::force_keyframe(sender));
}

TEST_F(RtpSenderTest, RembSetsTheEncoderBitrateWhenItIsForThisSender) {
  LogCapture log;
  auto track = std::make_shared<FakeTrack>("video");
  // The fake encoder has to report a target bitrate, otherwise there would be nothing for REMB to
  // set.
  RTCRtpSender sender(track, transport, options({}, /*encoder_bitrate=*/true));
  auto remb = [&](uint64_t bitrate, std::vector<uint32_t> ssrcs) {
    return AnyRtcpPacket(RtcpPsfbPacket{RTCP_PSFB_APP, 1, 0, pack_remb_fci(bitrate, ssrcs)});
  };
  const AnyRtcpPacket before_encoder = remb(300000, {sender._ssrc});
  // Names another SSRC only, so it leads neither to a log line nor to a new bitrate.
  const AnyRtcpPacket for_another = remb(500000, {sender._ssrc + 1});
  // Application feedback that does not begin with the REMB identifier. It has to be passed over
  // without an error.
  const AnyRtcpPacket unreadable = RtcpPsfbPacket{RTCP_PSFB_APP, 1, 0, Bytes{'X', 'Y', 'Z', 'W', 0, 0, 0, 0}};
  // The sender's SSRC comes second in the list, so looking at the first entry alone would not find
  // it. All bitrates here can be carried exactly by REMB's 18-bit mantissa; 700000 is 175000 * 4.
  const AnyRtcpPacket for_us = remb(700000, {sender._ssrc + 1, sender._ssrc});
  run([&]() -> Awaitable<void> {
    co_await sender._handle_rtcp_packet(before_encoder);  // no encoder yet: only the line
    co_await sender.send(audio_parameters());
    track->items.put_nowait(MediaFrame(VideoFrame(8, 8)));
    co_await until([&] { return transport->rtp().size() == 1; });
    co_await sender._handle_rtcp_packet(for_another);
    co_await sender._handle_rtcp_packet(unreadable);
    co_await sender._handle_rtcp_packet(for_us);
    co_await sender.stop();
  });
  // The 300000 that came before the encoder existed is not remembered or applied later.
  EXPECT_THAT(encoders->bitrates, ElementsAre(700000));
  std::vector<std::string> remb_lines;
  // send and stop write debug lines of their own, so only those about the estimate are compared.
  for (auto& l : log.lines_at("debug"))
    if (l.find("estimated") != std::string::npos) remb_lines.push_back(l);
  EXPECT_THAT(remb_lines, ElementsAre("RTCRtpSender(video) - receiver estimated maximum bitrate 300000 bps",
                                      "RTCRtpSender(video) - receiver estimated maximum bitrate 700000 bps"));
}

TEST_F(RtpSenderTest, OtherRtcpPacketsChangeNothing) {
  RTCRtpSender sender(std::string("audio"), transport, options());
  // None of these calls for action, although three of them name this sender's SSRC; the last uses
  // a feedback format that is not a NACK.
  std::vector<AnyRtcpPacket> packets = {
      RtcpSdesPacket{{RtcpSourceInfo{1, {{1, {'x'}}}}}},
      RtcpByePacket{{sender._ssrc}},
      RtcpPsfbPacket{RTCP_PSFB_SLI, 1, sender._ssrc, {0, 0, 0, 0}},
      RtcpRtpfbPacket{15, 1, sender._ssrc, {}, {0, 0, 0, 0}},
  };
  std::shared_ptr<RTCStatsReport> stats;
  run([&]() -> Awaitable<void> {
    for (auto& p : packets) co_await sender._handle_rtcp_packet(p);
    stats = co_await sender.getStats();
  });
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_FALSE(A::force_keyframe(sender));
  EXPECT_EQ(stats->size(), 2u);  // outbound and transport records only
}

// ---------------------------------------------------------------------------------------------
// The RTCP reporting loop. With all-zero random bytes every wait is exactly 0.5 s.

std::vector<RtcpSrPacket> sender_reports(const FakeTransport& t) {
  // Flattens the datagrams, because a sender report travels together with an SDES packet when
  // there is a CNAME.
  std::vector<RtcpSrPacket> out;
  for (auto& d : t.rtcp())
    for (auto& p : d)
      if (auto* sr = std::get_if<RtcpSrPacket>(&p)) out.push_back(*sr);
  return out;
}

TEST_F(RtpSenderTest, FirstReportBeforeAnyPacketCarriesZerosAndTheCname) {
  RTCRtpSender sender(std::string("audio"), transport, options(filled(0)));
  run([&]() -> Awaitable<void> {
    co_await sender.send(audio_parameters());
    co_await until([&] { return !transport->rtcp().empty(); });
    co_await sender.stop();
  });
  auto datagrams = transport->rtcp();
  // At least two and not exactly two: on a slow machine a second report may leave before stop
  // takes effect.
  ASSERT_GE(datagrams.size(), 2u);  // a report, then the BYE
  ASSERT_EQ(datagrams[0].size(), 2u);
  auto sr = std::get<RtcpSrPacket>(datagrams[0][0]);
  EXPECT_EQ(sr.ssrc, sender._ssrc);
  // Without a track no RTP packet went out, so NTP time, RTP time and both counters are still
  // zero.
  EXPECT_EQ(sr.sender_info, RtcpSenderInfo{});
  EXPECT_TRUE(sr.reports.empty());
  auto sdes = std::get<RtcpSdesPacket>(datagrams[0][1]);
  ASSERT_EQ(sdes.chunks.size(), 1u);
  EXPECT_EQ(sdes.chunks[0].ssrc, sender._ssrc);
  std::string cname = "cname-of-sender";
  // Item type 1 is the CNAME.
  EXPECT_THAT(sdes.chunks[0].items,
              ElementsAre(std::pair<uint8_t, Bytes>(1, Bytes(cname.begin(), cname.end()))));
  // Set, with the value 0, which differs from having no value before the first report.
  EXPECT_EQ(A::lsr(sender), 0u);
  // The BYE is a datagram of its own.
  ASSERT_EQ(datagrams.back().size(), 1u);
  EXPECT_THAT(std::get<RtcpByePacket>(datagrams.back()[0]).sources, ElementsAre(sender._ssrc));
}

TEST_F(RtpSenderTest, ReportCarriesTheCountersModulo32BitsAndTheMiddleOfTheNtpTime) {
  RTCRtpSender sender(std::string("audio"), transport, options(filled(0)));
  auto params = audio_parameters();
  params.rtcp.cname.reset();
  // Without a track no packet is sent, so the values preset here stay as they are until the report
  // is built.
  A::ntp_timestamp(sender) = 0x0123456789ABCDEF;
  // The counters are 64 bits wide and the report fields 32, so only the low half appears: 2^32 + 5
  // is reported as 5.
  A::packet_count(sender) = (uint64_t{1} << 32) + 5;
  A::octet_count(sender) = (uint64_t{3} << 32) + 77;
  run([&]() -> Awaitable<void> {
    co_await sender.send(params);
    co_await until([&] { return sender_reports(*transport).size() == 2; });  // still reporting
    co_await sender.stop();
  });
  auto first = transport->rtcp().at(0);
  ASSERT_EQ(first.size(), 1u);  // no CNAME, no SDES
  auto sr = std::get<RtcpSrPacket>(first[0]);
  EXPECT_EQ(sr.sender_info.ntp_timestamp, 0x0123456789ABCDEFu);
  EXPECT_EQ(sr.sender_info.packet_count, 5u);
  EXPECT_EQ(sr.sender_info.octet_count, 77u);
  // The NTP time without its upper and lower 16 bits: 0x0123 and 0xCDEF fall away and 0x456789AB
  // remains.
  EXPECT_EQ(A::lsr(sender), 0x456789ABu);
}

TEST_F(RtpSenderTest, StopDuringTheWaitSendsTheByeAtOnce) {
  RTCRtpSender sender(std::string("audio"), transport, options(filled(0xFF)));  // 1.5 s waits
  std::chrono::steady_clock::duration took{};
  run([&]() -> Awaitable<void> {
    co_await sender.send(audio_parameters());
    // Long enough for the reporting task to enter its wait, far shorter than the wait itself.
    co_await sleep(0.05);
    auto t0 = std::chrono::steady_clock::now();
    co_await sender.stop();
    took = std::chrono::steady_clock::now() - t0;
  });
  auto datagrams = transport->rtcp();
  // The BYE alone: stopping during the first wait must not produce a report.
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RtcpByePacket>(datagrams[0].at(0)));
  // Less than the 1.5 s wait, so the limit fails if stop sits the wait out.
  EXPECT_LT(took, std::chrono::milliseconds(1400));
}

TEST_F(RtpSenderTest, ReportingGoesOnSilentlyWhileTheTransportIsDown) {
  LogCapture log;
  transport->fail_sends = true;
  RTCRtpSender sender(std::string("audio"), transport, options(filled(0)));
  run([&]() -> Awaitable<void> {
    co_await sender.send(audio_parameters());
    // The value is recorded for each round even though the datagram was refused, so it shows here
    // that a round took place.
    co_await until([&] { return A::lsr(sender).has_value(); });
    co_await sleep(0.6);  // a second round
    co_await sender.stop();
  });
  EXPECT_TRUE(A::rtcp_exited(sender));
  EXPECT_TRUE(log.lines_at("warning").empty());
  EXPECT_TRUE(log.has("RTCRtpSender(audio) - RTCP finished"));
}

// Leaving through an error must set the exited event as well, because stop waits for it.
TEST_F(RtpSenderTest, RtcpExitedIsSetWhenAReportCannotBeBuilt) {
  LogCapture log;
  RTCRtpSender sender(std::string("audio"), transport, options(filled(0)));
  auto params = audio_parameters();
  params.rtcp.cname = std::string(300, 'c');  // longer than an SDES item can carry
  run([&]() -> Awaitable<void> {
    co_await sender.send(params);
    // The task ends by itself at the first report, before stop is called.
    co_await until([&] { return A::rtcp_exited(sender); });
    co_await sender.stop();  // returns instead of waiting for ever
  });
  EXPECT_THAT(log.lines_at("warning"), ElementsAre(HasSubstr("255")));
  EXPECT_TRUE(log.has("RTCRtpSender(audio) - RTCP finished"));
}

TEST_F(RtpSenderTest, RoundTripTimeFromOwnSenderReport) {
  RTCRtpSender sender(std::string("audio"), transport, options(filled(0)));
  A::ntp_timestamp(sender) = 0xAAAABBBBCCCCDDDD;
  run([&]() -> Awaitable<void> {
    co_await sender.send(audio_parameters());
    co_await until([&] { return A::lsr(sender).has_value(); });
    // The far end held the report 0.25 s and its answer arrives 0.4 s after the report left.
    clock.mono += 0.4;
    // 65536 / 4 units are exactly 0.25 s, so the sample is 0.4 - 0.25 = 0.15 without rounding,
    // which allows a tighter tolerance than in the smoothing test.
    RtcpRrPacket rr{0x9999, {block(sender._ssrc, *A::lsr(sender), 65536 / 4)}};
    co_await sender._handle_rtcp_packet(rr);
    co_await sender.stop();
  });
  ASSERT_TRUE(A::rtt(sender));
  EXPECT_NEAR(*A::rtt(sender), 0.15, 1e-6);
  EXPECT_EQ(*A::lsr(sender), 0xBBBBCCCCu);
}

// ---------------------------------------------------------------------------------------------
// Loopback: a sender and a receiver joined by an in-memory link that loses chosen RTP packets
// on their first sending and delays every datagram a little.

// Records the bitrate targets that REMB sets on the real encoder it wraps.
class SpyEncoder : public Encoder {
 public:
  SpyEncoder(std::unique_ptr<Encoder> inner, std::shared_ptr<std::vector<std::pair<int, int>>> targets)
      : _inner(std::move(inner)), _targets(std::move(targets)) {}
  EncodeResult encode(const MediaFrame& frame, bool force_keyframe) override {
    return _inner->encode(frame, force_keyframe);
  }
  EncodeResult pack(const Packet& packet) override { return _inner->pack(packet); }
  bool has_target_bitrate() const override { return _inner->has_target_bitrate(); }
  int target_bitrate() const override { return _inner->target_bitrate(); }
  // Called on the loop thread only, like every sender member but encode.
  void set_target_bitrate(int bitrate) override {
    // Set first and then read back, so each recorded pair shows what the wrapped encoder made of
    // the request, limits included.
    _inner->set_target_bitrate(bitrate);
    _targets->emplace_back(bitrate, _inner->target_bitrate());
  }

 private:
  std::unique_ptr<Encoder> _inner;
  // Shared with run_loopback, since the sender owns the encoder and destroys it before the result
  // is read.
  std::shared_ptr<std::vector<std::pair<int, int>>> _targets;
};

// One end of the link: what is sent here is delivered, after the delay, at the other end.
class LinkEnd : public RtpTransport {
 public:
  struct Datagram {
    Bytes data;
    double due;
  };
  explicit LinkEnd(Loop& loop) : _loop(loop) {}
  std::string state() const override { return "connected"; }
  // Registration does nothing because the delivery coroutine in run_loopback hands packets
  // straight to the sender or the receiver.
  void _register_rtp_receiver(RTCRtpReceiver*, const RTCRtpReceiveParameters&) override {}
  void _unregister_rtp_receiver(RTCRtpReceiver*) override {}
  void _register_rtp_sender(RTCRtpSender*, const RTCRtpSendParameters&) override {}
  void _unregister_rtp_sender(RTCRtpSender*) override {}
  Awaitable<void> _send_rtp(std::vector<uint8_t> data) override {
    // The due time is fixed at sending, so time spent in the queue counts towards the delay and
    // datagrams sent together do not wait one after the other.
    outgoing.put_nowait(Datagram{std::move(data), _loop.time() + LINK_DELAY_S});
    co_return;
  }
  std::string _stats_id() const override { return "transport_" + identity_number(this); }
  RTCStatsReport _get_stats() const override { return {}; }

  // Short: every repaired gap adds the frames that arrived during the repair to the receiver's
  // buffer for good, and its audio buffer holds only 16.
  static constexpr double LINK_DELAY_S = 0.02;
  Queue<Datagram> outgoing;

 private:
  Loop& _loop;
};

// receiver_nack_count counts requests made and sender_nack_count packets resent; the tests expect
// the two to agree.
struct LoopbackResult {
  std::vector<int64_t> received_pts;
  int64_t receiver_nack_count = 0;
  int64_t sender_nack_count = 0;
  int dropped = 0;
  std::optional<double> round_trip_time;
  // (bitrate asked by REMB, the encoder's target afterwards)
  std::vector<std::pair<int, int>> bitrate_targets;
};

// At 20 ms a frame the trailer adds 0.4 s of sending.
constexpr int TRAILER_FRAMES = 20;

// Sends frames (plus a trailer, see below) and returns what the receiver's track gave, among other things.
LoopbackResult run_loopback(const std::string& kind, int frames, std::vector<int> drop_offsets) {
  // Declared first, so it is destroyed after the sender, the receiver and the link ends that refer
  // to it.
  Loop loop;
  auto sender_end = std::make_shared<LinkEnd>(loop);
  auto receiver_end = std::make_shared<LinkEnd>(loop);
  auto targets = std::make_shared<std::vector<std::pair<int, int>>>();

  RTCRtpSenderOptions options;
  options.loop = &loop;
  // Sender reports every 0.75 s, receiver reports every 1 s: an RR always answers the latest SR.
  options.random = filled(0x40);
  // Wraps the encoder the codec table gives, so the media is really encoded and only the bitrate
  // targets are observed.
  options.encoder_factory = [targets](const RTCRtpCodecParameters& codec) {
    return std::make_unique<SpyEncoder>(get_encoder(codec), targets);
  };
  auto track = std::make_shared<FakeTrack>(kind);
  RTCRtpSender sender(track, sender_end, options);

  RTCRtpReceiver::Environment environment;
  environment.random = filled(0x80);
  RTCRtpReceiver receiver(kind, receiver_end, environment);
  // Put in place by hand before receive, and the source from which the collector reads the decoded
  // frames.
  receiver._track = std::make_shared<RemoteStreamTrack>(kind);
  receiver._set_rtcp_ssrc(0x0BADCAFE);

  const auto& codecs = CODECS.at(kind);
  RTCRtpSendParameters send_parameters;
  send_parameters.codecs = {codecs.at(0)};
  // Retransmission over RTX is used only if the codec table lists it right after the first codec;
  // otherwise repairs are plain copies.
  if (codecs.size() > 1 && is_rtx(codecs.at(1))) send_parameters.codecs.push_back(codecs.at(1));
  send_parameters.headerExtensions = HEADER_EXTENSIONS.at(kind);
  send_parameters.muxId = "0";
  send_parameters.rtcp.cname = "loopback";
  send_parameters.rtcp.mux = true;

  RTCRtpReceiveParameters receive_parameters;
  receive_parameters.codecs = send_parameters.codecs;
  receive_parameters.headerExtensions = send_parameters.headerExtensions;
  receive_parameters.muxId = "0";
  RTCRtpDecodingParameters encoding;
  encoding.ssrc = sender._ssrc;
  encoding.payloadType = *send_parameters.codecs[0].payloadType;
  // Tells the receiver which SSRC the repairs come from; without RTX they arrive on the media
  // SSRC.
  if (send_parameters.codecs.size() > 1) encoding.rtx = RTCRtpRtxParameters{sender._rtx_ssrc};
  receive_parameters.encodings = {encoding};

  // Parses on the receiving side with the ids the sender writes.
  HeaderExtensionsMap map;
  map.configure(send_parameters);
  // The sequence numbers start at 0x4040 with this random source.
  std::set<uint16_t> to_drop;
  // The offsets count RTP packets and not frames: offset 5 is sequence number 0x4045.
  for (int offset : drop_offsets) to_drop.insert(uint16_add(0x4040, offset));

  LoopbackResult result;
  // The coroutine refers to this closure and its captured locals while it is suspended. The tasks
  // are therefore cancelled before the function leaves.
  auto deliver = [&](LinkEnd& from, bool to_receiver) -> Awaitable<void> {
    while (true) {
      auto datagram = co_await from.outgoing.get();
      // Datagrams are handled one at a time in the order of sending, so the link delays but does
      // not reorder.
      const double wait = datagram.due - loop.time();
      if (wait > 0) co_await sleep(wait);
      if (is_rtcp(datagram.data)) {
        for (auto& packet : RtcpPacket::parse(datagram.data)) {
          if (to_receiver)
            co_await receiver._handle_rtcp_packet(std::move(packet));
          else
            co_await sender._handle_rtcp_packet(std::move(packet));
        }
      } else if (to_receiver) {
        auto packet = RtpPacket::parse(datagram.data, map);
        // erase returns 1 only the first time, so a number is lost once and its plain
        // retransmission gets through. The SSRC check keeps an RTX packet that happens to have the
        // same number from being dropped.
        if (packet.ssrc == sender._ssrc && to_drop.erase(packet.sequence_number)) {
          ++result.dropped;
          continue;
        }
        co_await receiver._handle_rtp_packet(std::move(packet), current_ms());
      }
    }
  };
  // Runs until it is cancelled. A frame without a pts is stored as -1, which the comparison of
  // frame numbers would reveal.
  auto collect = [&]() -> Awaitable<void> {
    auto remote = receiver._track;
    while (true) {
      MediaFrame frame = co_await remote->recv();
      if (auto* a = std::get_if<AudioFrame>(&frame)) result.received_pts.push_back(a->pts.value_or(-1));
      if (auto* v = std::get_if<VideoFrame>(&frame)) result.received_pts.push_back(v->pts.value_or(-1));
    }
  };

  // The closure is a temporary, but it lives until the whole expression ends, which is after the
  // loop has completed the coroutine.
  loop.run_until_complete([&]() -> Awaitable<void> {
    // One task per direction, started before either end is, so that no early datagram is left
    // waiting.
    auto to_receiver = create_task(loop, deliver(*sender_end, true));
    auto to_sender = create_task(loop, deliver(*receiver_end, false));
    auto collector = create_task(loop, collect());
    // The receiver comes first, so that it knows its codecs and SSRCs when the first packet
    // arrives.
    co_await receiver.receive(receive_parameters);
    co_await sender.send(send_parameters);
    // A video frame is complete only once the next frame's packets arrive, so a trailer
    // flushes the last ones; audio frames leave on arrival and the trailer just adds packets.
    for (int i = 0; i < frames + TRAILER_FRAMES; ++i) {
      if (kind == "audio") {
        track->push_audio(960 * i, static_cast<int16_t>((i % 7) * 1000));
      } else {
        track->items.put_nowait(MediaFrame(testing_support::test_picture(64, 64, i)));
      }
      // Paces the frames in real time at 50 per second; periodic reports and the bandwidth
      // estimate need time to pass.
      co_await sleep(0.02);
    }
    // Waits up to 10 s for late frames. When the time is up the function goes on, and the caller's
    // comparison then fails because of the missing frames.
    for (int i = 0; i < 1000 && result.received_pts.size() < static_cast<size_t>(frames); ++i)
      co_await sleep(0.01);

    // Read while both ends are still running.
    std::shared_ptr<RTCStatsReport> sender_stats, receiver_stats;
    sender_stats = co_await sender.getStats();
    receiver_stats = co_await receiver.getStats();
    for (auto& r : sender_stats->of_kind<RTCOutboundRtpStreamStats>())
      result.sender_nack_count = r->nackCount;
    for (auto& r : sender_stats->of_kind<RTCRemoteInboundRtpStreamStats>())
      result.round_trip_time = r->roundTripTime;
    for (auto& r : receiver_stats->of_kind<RTCInboundRtpStreamStats>())
      result.receiver_nack_count = r->nackCount;

    // Both ends are stopped before the link tasks are cancelled, so delivery goes on while they
    // shut down.
    co_await sender.stop();
    co_await receiver.stop();
    to_receiver.cancel();
    to_sender.cancel();
    collector.cancel();
    // One turn of the loop lets the cancelled tasks unwind while the locals they refer to still
    // exist.
    co_await sleep(0);
  }());
  result.bitrate_targets = *targets;
  return result;
}

// The first frames of what the receiver gave, as frame numbers.
std::vector<int64_t> first_frames(const LoopbackResult& r, int frames, int64_t step) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < r.received_pts.size() && i < static_cast<size_t>(frames); ++i)
    out.push_back(r.received_pts[i] / step);
  return out;
}

std::vector<int64_t> iota(int n) {
  std::vector<int64_t> out(n);
  for (int i = 0; i < n; ++i) out[i] = i;
  return out;
}

TEST(RtpSenderLoopback, AudioFramesArriveInOrderAfterRetransmission) {
  const int frames = 100;
  auto r = run_loopback("audio", frames, {5, 6, 40, 77});
  EXPECT_EQ(r.dropped, 4);
  EXPECT_EQ(first_frames(r, frames, 960), iota(frames));
  // Every number the receiver asked for was resent once (plain copies: audio has no RTX).
  EXPECT_GE(r.receiver_nack_count, 4);
  // Equal counts mean that each request was met from the history, with nothing too old to resend.
  EXPECT_EQ(r.sender_nack_count, r.receiver_nack_count);
  // The link's delay both ways, measured through sender and receiver reports.
  ASSERT_TRUE(r.round_trip_time);
  // The link alone takes 2 * 0.02 = 0.04 s; the factor 0.9 leaves room for timer and report
  // rounding, giving a lower limit of 0.036 s.
  EXPECT_GT(*r.round_trip_time, 2 * LinkEnd::LINK_DELAY_S * 0.9);
  EXPECT_LT(*r.round_trip_time, 1.0);
}

TEST(RtpSenderLoopback, VideoOverRtxAndRembReachesTheEncoder) {
  // The estimator makes its first estimate after more than 3 s of throughput.
  const int frames = 220;
  // With the trailer, 240 frames at 20 ms make about 4.8 s of traffic, enough for the estimator.
  // Offsets 30 and 31 lose two packets in a row.
  auto r = run_loopback("video", frames, {3, 30, 31});
  EXPECT_EQ(r.dropped, 3);
  EXPECT_EQ(first_frames(r, frames, 3000), iota(frames));
  EXPECT_GE(r.receiver_nack_count, 3);
  EXPECT_EQ(r.sender_nack_count, r.receiver_nack_count);
  ASSERT_TRUE(r.round_trip_time);
  EXPECT_GT(*r.round_trip_time, 2 * LinkEnd::LINK_DELAY_S * 0.9);
  EXPECT_LT(*r.round_trip_time, 1.0);
  // The receiver's estimate became the VP8 encoder's target.
  ASSERT_FALSE(r.bitrate_targets.empty());
  // The encoder keeps its target within its own limits, so a request outside them must come back
  // as the nearest limit.
  for (auto [asked, target] : r.bitrate_targets)
    EXPECT_EQ(target, std::clamp(asked, Vp8Encoder::MIN_BITRATE, Vp8Encoder::MAX_BITRATE));
}

}  // namespace
}  // namespace quorvel::rtc
