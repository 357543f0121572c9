/*
 * Exercises the receiving side of RTP from the bottom up: loss tracking, reception statistics and
 * timestamp unwrapping as plain objects, then a whole receiver, its decoder thread, and recorded
 * Opus streams with loss and reordering. For receiver tests a fake transport stores the serialised
 * RTCP, which is parsed back for the checks, while a settable clock and a manual timer replace
 * real time. The loss-pattern tests put clock and gap timer on one virtual timeline, so waits can
 * be measured exactly. Since receive() starts a decoder thread and an RTCP task, tests that start
 * a receiver also stop it before their loop ends.
 */
#include "rtc/rtcrtpreceiver.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "rtc/opus_codec.h"

using namespace quorvel::rtc;

namespace {

// Makes a packet without payload, enough for the loss and statistics classes, which are fed here
// with header values.
RtpPacket packet(uint16_t seq, uint32_t ts = 0, uint32_t ssrc = 1234, int pt = 96) {
  RtpPacket p(pt, seq, ts);
  p.ssrc = ssrc;
  return p;
}

// A clock that stands still until a test moves it, so arrival times and report delays are exact
// numbers.
class FakeClock : public Clock {
 public:
  DateTime now() const override { return t; }
  void set_seconds(double s) { t = DateTime(std::chrono::microseconds(static_cast<int64_t>(s * 1e6))); }
  // The step may be negative: the receiver report test uses that to set the clock back between two
  // reports.
  void advance(double s) { t += std::chrono::microseconds(static_cast<int64_t>(s * 1e6)); }
  DateTime t{std::chrono::seconds(1'700'000'000)};
};

}  // namespace

// --- NackGenerator ---------------------------------------------------------------------------

struct NackStep {
  uint16_t seq;
  // Expected result of add(): true when this packet itself opens a gap, false while an older gap
  // just stays open.
  bool gap;
  std::set<uint16_t> missing;  // after the step
  // The newest number in wraparound order, so 1 counts as newer than 65534. Late packets and
  // duplicates leave it unchanged.
  uint16_t max_seq;
};

struct NackCase {
  // Also becomes the suffix of the test name, which gtest limits to letters, digits and
  // underscores.
  std::string name;
  std::vector<NackStep> steps;
};

// gtest finds this overload when it prints a parameter; without it a plain struct is shown as raw
// bytes.
void PrintTo(const NackCase& c, std::ostream* os) { *os << c.name; }

class NackGeneratorCases : public ::testing::TestWithParam<NackCase> {};

// One generator goes through all steps of a case, so each expectation depends on the state left by
// the steps before it.
TEST_P(NackGeneratorCases, Steps) {
  NackGenerator gen;
  for (const auto& step : GetParam().steps) {
    SCOPED_TRACE("seq " + std::to_string(step.seq));
    EXPECT_EQ(gen.add(packet(step.seq)), step.gap);
    EXPECT_EQ(gen.missing, step.missing);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(gen.max_seq);
    EXPECT_EQ(*gen.max_seq, step.max_seq);
  }
}

// Both ends are included. The counter is an int so that a range ending at 65535 still terminates,
// which a 16-bit counter would not.
std::set<uint16_t> range_set(int from, int to) {
  std::set<uint16_t> out;
  for (int i = from; i <= to; ++i) out.insert(static_cast<uint16_t>(i));
  return out;
}

// The window is the 32 numbers below the newest. After 100, packet 200 skips 99 numbers, but just
// 168 (200 - 32) to 199 are kept. Across the wrap, 10 - 32 gives 65514 as the lowest. A number is
// newer when it lies less than 32768 ahead: 32767 after 0 is the longest possible step, 32868
// after 100 is exactly half the space away and is ignored, and 40000 after 100 reads as an old
// packet.
INSTANTIATE_TEST_SUITE_P(
    Table, NackGeneratorCases,
    ::testing::Values(
        NackCase{"GapLateDuplicate",
                 {{1000, false, {}, 1000},
                  {1001, false, {}, 1001},
                  {1003, true, {1002}, 1003},
                  {1002, false, {}, 1003},
                  {1003, false, {}, 1003}}},
        NackCase{"LongGapKeepsWindow", {{100, false, {}, 100}, {200, true, range_set(168, 199), 200}}},
        NackCase{"Wrap", {{65534, false, {}, 65534}, {1, true, {65535, 0}, 1}}},
        NackCase{"ExactlyHalfAheadIsNotNewer", {{100, false, {}, 100}, {32868, false, {}, 100}}},
        NackCase{"FarAheadCountsAsLate", {{100, false, {}, 100}, {40000, false, {}, 100}}},
        // A gap larger than the whole sequence space's half-window: only the window is filled.
        NackCase{"HugeGapOnlyWindow", {{0, false, {}, 0}, {32767, true, range_set(32735, 32766), 32767}}},
        NackCase{"GapAcrossWrapBeyondWindow",
                 {{65000, false, {}, 65000},
                  {10,
                   true,
                   {65514, 65515, 65516, 65517, 65518, 65519, 65520, 65521, 65522, 65523, 65524,
                    65525, 65526, 65527, 65528, 65529, 65530, 65531, 65532, 65533, 65534, 65535,
                    0,     1,     2,     3,     4,     5,     6,     7,     8,     9},
                   10}}}),
    [](const auto& info) { return info.param.name; });

TEST(NackGenerator, WindowEdge) {
  NackGenerator gen;
  gen.add(packet(66));
  EXPECT_TRUE(gen.add(packet(69)));
  EXPECT_EQ(gen.missing, (std::set<uint16_t>{67, 68}));
  // These arrive in order, so they open no gap, yet they move the window up until 67 stands on its
  // lower edge.
  for (uint16_t s = 70; s <= 99; ++s) EXPECT_FALSE(gen.add(packet(s)));
  EXPECT_EQ(gen.missing, (std::set<uint16_t>{67, 68}));  // 67 is exactly 99 - 32
  // The edge moves to 100 - 32 = 68 and drops 67; the next packet moves it to 69 and drops 68 as
  // well. Numbers leave this way without having arrived.
  gen.add(packet(100));
  EXPECT_EQ(gen.missing, (std::set<uint16_t>{68}));
  gen.add(packet(101));
  EXPECT_TRUE(gen.missing.empty());
}

TEST(NackGenerator, TruncateBeforeFirstPacketDoesNothing) {
  NackGenerator gen;
  // Without a newest number there is no window to cut to, so the call must cope with the unset
  // optional.
  gen.truncate();
  EXPECT_FALSE(gen.max_seq);
  EXPECT_TRUE(gen.missing.empty());
}

// --- StreamStatistics ------------------------------------------------------------------------

TEST(StreamStatistics, OnePacket) {
  FakeClock clock;
  StreamStatistics st(48000, &clock);
  // The first packet sets both ends of the range, so the expected count is 1000 - 1000 + 1 = 1.
  st.add(packet(1000, 5));
  EXPECT_EQ(st.packets_received, 1);
  EXPECT_EQ(*st.base_seq, 1000);
  EXPECT_EQ(*st.max_seq, 1000);
  EXPECT_EQ(st.packets_expected(), 1);
  EXPECT_EQ(st.packets_lost(), 0);
  EXPECT_EQ(st.jitter(), 0);
  EXPECT_EQ(st.fraction_lost(), 0);
}

struct LossCase {
  std::string name;
  std::vector<uint16_t> seqs;
  // Span from the first to the highest number, including wraps, whether or not the packets came.
  int64_t expected;
  // Counts each arrival, so duplicates and packets older than the first are included.
  int64_t received;
  // Expected minus received, which goes negative when duplicates outnumber the losses.
  int64_t lost;
  // Loss since the previous reading, in 256ths.
  int fraction;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class StreamStatisticsLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(StreamStatisticsLoss, Counts) {
  FakeClock clock;
  StreamStatistics st(48000, &clock);
  uint32_t ts = 0;
  // The timestamp rises by 960 before each packet is built, which is 20 ms at 48000 Hz.
  for (auto s : GetParam().seqs) st.add(packet(s, ts += 960));
  EXPECT_EQ(st.packets_expected(), GetParam().expected);
  EXPECT_EQ(st.packets_received, GetParam().received);
  EXPECT_EQ(st.packets_lost(), GetParam().lost);
  EXPECT_EQ(st.fraction_lost(), GetParam().fraction);
  EXPECT_EQ(st.fraction_lost(), 0);  // the interval was closed by the first reading
}

// In OneLost the range 1000 to 1003 expects 4 and got 3, so the fraction is 1 * 256 / 4 = 64. In
// Duplicate 2 are expected and 3 came, which gives -1 lost but a fraction held at 0. A packet
// older than the first does not widen the range, so 999 after 1000 also gives -1. In Wrap the
// highest number counts as 65536 + 1, and 65537 - 65534 + 1 = 4.
INSTANTIATE_TEST_SUITE_P(Table, StreamStatisticsLoss,
                         ::testing::Values(LossCase{"OneLost", {1000, 1001, 1003}, 4, 3, 1, 64},
                                           LossCase{"LateFillsGap", {1000, 1001, 1003, 1002}, 4, 4, 0, 0},
                                           LossCase{"Duplicate", {1000, 1001, 1001}, 2, 3, -1, 0},
                                           LossCase{"OlderThanFirst", {1000, 999}, 1, 2, -1, 0},
                                           LossCase{"Wrap", {65534, 65535, 0, 1}, 4, 4, 0, 0}),
                         [](const auto& info) { return info.param.name; });

TEST(StreamStatistics, WrapCountsCycles) {
  FakeClock clock;
  StreamStatistics st(48000, &clock);
  for (uint16_t s : {65534, 65535, 0, 1}) st.add(packet(s));
  // The wrap is stored as a whole 65536, ready to be added to the 16-bit highest number.
  EXPECT_EQ(st.cycles, 65536);
  EXPECT_EQ(*st.max_seq, 1);
}

TEST(StreamStatistics, LossClampedTo24Bits) {
  FakeClock clock;
  StreamStatistics st(48000, &clock);
  // 65536 cycles of 65536 numbers without any packet in between: 2^32 - 1 lost.
  st.add(packet(0));
  // Set directly, since reaching this value with packets would take 65536 wraps. The result stops
  // at 8388607, which is 2^23 - 1, the largest value the signed 24-bit loss field of a report can
  // carry.
  st.cycles = int64_t{65536} * 65536;
  EXPECT_EQ(st.packets_lost(), 8388607);
}

TEST(StreamStatistics, ConstantTransitGivesNoJitter) {
  FakeClock clock;
  StreamStatistics st(8000, &clock);
  uint32_t ts = 1000;
  for (uint16_t s = 0; s < 20; ++s) {
    st.add(packet(s, ts));
    // 160 units at 8000 Hz are 20 ms, the same as the clock step below, so arrival and timestamp
    // advance together and the difference stays 0.
    ts += 160;
    clock.advance(0.02);
  }
  EXPECT_EQ(st.jitter(), 0);
}

TEST(StreamStatistics, JitterFollowsTransitDifferences) {
  FakeClock clock;
  clock.set_seconds(1000.0);
  StreamStatistics st(8000, &clock);
  st.add(packet(0, 0));
  clock.advance(0.03);  // 240 units for 160 of timestamp: |D| = 80
  st.add(packet(1, 160));
  // J*16 = 80 - ((0 + 8) >> 4) = 80 -> jitter 5
  EXPECT_EQ(st.jitter(), 5);
  clock.advance(0.02);  // constant transit now: J*16 = 80 - ((80 + 8) >> 4) = 75
  st.add(packet(2, 320));
  // The running value is kept at sixteen times the jitter, so the reading of 75 comes out as 4 and
  // the fraction is dropped.
  EXPECT_EQ(st.jitter(), 75 >> 4);
}

TEST(StreamStatistics, RepeatedTimestampTakesNoSampleButMovesArrival) {
  FakeClock clock;
  clock.set_seconds(1000.0);
  StreamStatistics st(8000, &clock);
  st.add(packet(0, 0));
  clock.advance(0.5);
  st.add(packet(1, 0));  // same timestamp: no sample
  EXPECT_EQ(st.jitter(), 0);
  // The arrival is compared with that of the previous packet: 0.02 s is 160 units, the same as the
  // timestamp step. Had the repeated timestamp left the stored arrival at the first packet, 0.52 s
  // would be 4160 units and the difference 4000.
  clock.advance(0.02);
  st.add(packet(2, 160));  // transit equal to the previous packet's arrival: no jitter
  EXPECT_EQ(st.jitter(), 0);
}

TEST(StreamStatistics, TimestampWrapIsAnOrdinaryStep) {
  FakeClock clock;
  clock.set_seconds(1000.0);
  StreamStatistics st(8000, &clock);
  st.add(packet(0, 0xFFFFFF60u));  // 160 before the wrap
  clock.advance(0.02);
  // The step from 2^32 - 160 to 0 has to be taken modulo 2^32, which gives 160 and matches the 20
  // ms on the clock. A plain subtraction would give a huge negative step and a matching jitter.
  st.add(packet(1, 0));
  EXPECT_EQ(st.jitter(), 0);
}

TEST(StreamStatistics, LateAndDuplicatePacketsTakeNoJitterSample) {
  FakeClock clock;
  clock.set_seconds(1000.0);
  StreamStatistics st(8000, &clock);
  st.add(packet(0, 0));
  clock.advance(0.04);
  st.add(packet(2, 320));
  // Five seconds are 40000 units at this clock rate, so a sample taken from either packet below
  // would show clearly in the jitter.
  clock.advance(5.0);
  st.add(packet(1, 160));  // late: no sample however late it is
  st.add(packet(2, 320));  // duplicate
  EXPECT_EQ(st.jitter(), 0);
}

// --- TimestampMapper -------------------------------------------------------------------------

struct MapperCase {
  std::string name;
  std::vector<uint32_t> in;
  std::vector<int64_t> out;
};

void PrintTo(const MapperCase& c, std::ostream* os) { *os << c.name; }

class TimestampMapperCases : public ::testing::TestWithParam<MapperCase> {};

// The mapper carries its state from one timestamp to the next, and its results count from the
// first timestamp, so each case starts at 0.
TEST_P(TimestampMapperCases, Maps) {
  TimestampMapper mapper;
  std::vector<int64_t> out;
  for (auto ts : GetParam().in) out.push_back(mapper.map(ts));
  EXPECT_EQ(out, GetParam().out);
}

// One full turn of the 32-bit RTP timestamp.
constexpr int64_t k32 = int64_t{1} << 32;

// In WrapAndRepeat the origin is 2^32 - 1296, so 704 after the wrap maps to 704 + 1296 = 2000. In
// TwoWraps the fourth value equals the first one turn later and maps to 2^32 exactly. In
// NeverBeforeTheOrigin 500 lies below the origin of 1000; it is held at the last result 0 and
// becomes the new reference, so 520 gives 20 and 1500 gives 1000. In LowerStartAfterProgress the
// last result is 960, so 100 maps to 960 and 1060 to 1920.
INSTANTIATE_TEST_SUITE_P(
    Table, TimestampMapperCases,
    ::testing::Values(
        MapperCase{"WrapAndRepeat",
                   {static_cast<uint32_t>(k32 - 1296), static_cast<uint32_t>(k32 - 296), 704, 704, 1664},
                   {0, 1000, 2000, 2000, 2960}},
        // A small step back is a step back, not a wrap.
        MapperCase{"SmallDecreaseIsNoWrap", {1000, 6000, 5000, 7000}, {0, 5000, 4000, 6000}},
        MapperCase{"TwoWraps",
                   {static_cast<uint32_t>(k32 - 100), 100, 0x80000000u, static_cast<uint32_t>(k32 - 100), 50},
                   {0, 200, 200 + 0x80000000ll - 100, k32, k32 + 150}},
        // A late timestamp from just before the wrap maps just before the wrap.
        MapperCase{"LateAcrossWrap",
                   {static_cast<uint32_t>(k32 - 100), 100, static_cast<uint32_t>(k32 - 50), 200},
                   {0, 200, 50, 300}},
        // A new source (or a restarted one) that starts lower goes on from the last result
        // instead of mapping before the origin.
        MapperCase{"NeverBeforeTheOrigin", {1000, 500, 520, 1500}, {0, 0, 20, 1000}},
        MapperCase{"LowerStartAfterProgress", {1000, 1960, 100, 1060}, {0, 960, 960, 1920}}),
    [](const auto& info) { return info.param.name; });

// --- Receiver fixtures -----------------------------------------------------------------------

using quorvel::ConnectionError;
using quorvel::InvalidStateError;
using quorvel::MediaStreamError;

namespace {

// Records what the receiver sends and how it registers; can fail or hold its sends.
class FakeTransport : public RtpTransport {
 public:
  std::string state() const override { return state_; }
  void _register_rtp_receiver(RTCRtpReceiver* receiver, const RTCRtpReceiveParameters& parameters) override {
    // Keeps a copy of the parameters beside the receiver's address, one entry per registration, so
    // that repeated registrations can be counted.
    registered.emplace_back(receiver, parameters);
  }
  void _unregister_rtp_receiver(RTCRtpReceiver*) override { ++unregistered; }
  void _register_rtp_sender(RTCRtpSender*, const RTCRtpSendParameters&) override {}
  void _unregister_rtp_sender(RTCRtpSender*) override {}
  // A held send waits first and is tested for failure afterwards, so a test can change the failure
  // flags while it waits. A failed send leaves nothing in "sent".
  Awaitable<void> _send_rtp(std::vector<uint8_t> data) override {
    if (hold) {
      // The local copy keeps the event alive for the waiting coroutine even if a test replaces or
      // clears "hold" meanwhile.
      auto gate = hold;
      ++held;
      co_await gate->wait();
    }
    // Two kinds of failure, because the receiver treats them differently: a lost connection is
    // absorbed, while other exceptions reach the caller.
    if (fail_connection) throw ConnectionError("Cannot send encrypted RTP, not connected");
    if (fail_other) throw std::runtime_error("serialiser broke");
    sent.push_back(std::move(data));
  }
  std::string _stats_id() const override { return "transport_77"; }
  RTCStatsReport _get_stats() const override {
    RTCStatsReport report;
    report.add(std::make_shared<RTCTransportStats>(DateTime{}, "transport", "transport_77", 1, 2, 3, 4,
                                                   "controlling", "connected"));
    return report;
  }

  // Every RTCP packet sent so far, in order.
  std::vector<AnyRtcpPacket> rtcp() const {
    std::vector<AnyRtcpPacket> out;
    // One buffer may hold several RTCP packets in a row, so the parsed lists are joined into one.
    for (const auto& d : sent)
      for (auto& p : RtcpPacket::parse(d)) out.push_back(std::move(p));
    return out;
  }
  template <class P>
  std::vector<P> rtcp_of() const {
    // Picks the packets of one type out of the variants. They are copied because the parsed list
    // is a temporary.
    std::vector<P> out;
    for (auto& p : rtcp())
      if (auto* q = std::get_if<P>(&p)) out.push_back(*q);
    return out;
  }

  std::string state_ = "new";
  std::vector<std::pair<RTCRtpReceiver*, RTCRtpReceiveParameters>> registered;
  int unregistered = 0;
  std::vector<Bytes> sent;
  bool fail_connection = false;
  bool fail_other = false;
  // Null lets sends through at once; an event makes them wait until it is set.
  std::shared_ptr<Event> hold;
  // Counts the sends that have reached the wait, which tells a test that a send is in progress.
  int held = 0;
};

// The RTCP task's sleep under the test's control: each sleep waits until elapse() ends it.
class ManualTimer {
 public:
  Awaitable<void> sleep(double seconds) {
    // The position in this list numbers the sleep: the n-th request waits on the n-th gate, so
    // elapse() ends sleeps in the order they were asked for.
    requested.push_back(seconds);
    auto gate = this->gate(requested.size() - 1);
    co_await gate->wait();
  }
  // Waits for the task's pending sleep, ends it, then lets the task run to its next sleep
  // (or its end).
  Awaitable<void> elapse() {
    // The loop yields until the sleep to be released has been requested, but at most 50 times, so
    // a task that has ended cannot hang the test.
    for (int i = 0; i < 50 && requested.size() <= _released; ++i) co_await quorvel::rtc::sleep(0);
    // gate() creates a missing event, so a sleep requested after its release finds its gate
    // already open.
    gate(_released++)->set();
    // After the release, the task either asks for its next sleep or ends, or it is stuck in a held
    // send; in the last two cases the loop gives up after 50 turns.
    for (int i = 0; i < 50 && requested.size() <= _released; ++i) co_await quorvel::rtc::sleep(0);
  }
  std::vector<double> requested;

 private:
  // Grows the list on demand, so sleeper and releaser may come in either order. The shared pointer
  // stays valid when the vector reallocates.
  std::shared_ptr<Event> gate(size_t index) {
    while (_gates.size() <= index) _gates.push_back(std::make_shared<Event>());
    return _gates[index];
  }
  std::vector<std::shared_ptr<Event>> _gates;
  // Number of sleeps ended so far, which is also the index of the next gate to open.
  size_t _released = 0;
};

// A random source with a known result: the given first byte followed by zeros. The receiver reads
// the bytes as a fraction, so 0x80 stands for 0x80 / 256 = 0.5.
RandomSource fixed_random(uint8_t first_byte) {
  return [first_byte](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    if (!out.empty()) out[0] = first_byte;
  };
}

RTCRtpCodecParameters make_codec(std::string mime, int clock_rate, int pt, ParametersDict params = {}) {
  RTCRtpCodecParameters c;
  c.mimeType = std::move(mime);
  c.clockRate = clock_rate;
  c.payloadType = pt;
  c.parameters = std::move(params);
  return c;
}

RTCRtpCodecParameters opus_codec() {
  auto c = make_codec("audio/opus", 48000, 96);
  c.channels = 2;
  return c;
}

// Opus on 96 with its retransmission type on 97. The "apt" parameter says which payload type a
// retransmitted packet carried originally, here 96.
RTCRtpReceiveParameters audio_parameters(uint32_t ssrc = 1234,
                                         std::optional<uint32_t> rtx_ssrc = std::nullopt) {
  RTCRtpReceiveParameters p;
  p.codecs = {opus_codec(), make_codec("audio/rtx", 48000, 97, {{"apt", 96}})};
  RTCRtpDecodingParameters enc;
  enc.ssrc = ssrc;
  // Without a second SSRC the encoding has no retransmission stream, and the receiver gets nothing
  // to map.
  if (rtx_ssrc) enc.rtx = RTCRtpRtxParameters{*rtx_ssrc};
  p.encodings = {enc};
  return p;
}

// The default payload is not empty, because packets with an empty payload do not get as far as
// depayloading.
RtpPacket rtp(uint16_t seq, uint32_t ts, Bytes payload = Bytes(3, 0xFC), uint32_t ssrc = 1234, int pt = 96) {
  RtpPacket p(pt, seq, ts);
  p.ssrc = ssrc;
  p.payload = std::move(payload);
  return p;
}

// Linux lists one directory per thread under /proc/self/task, with the name in "comm". The kernel
// cuts names to 15 characters, and "audio-decoder" with 13 fits.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Joins the receiver to the fake transport, the settable clock and the manual timer. The
// environment points into the fixture, so a receiver built from env() must be destroyed before the
// fixture is.
class ReceiverTest : public ::testing::Test {
 protected:
  RtpReceiverEnvironment env() {
    RtpReceiverEnvironment e;
    e.clock = &clock;
    e.random = fixed_random(0x80);  // 0.5 of the random second
    // The report task therefore sleeps until a test calls elapse(), and no report goes out on its
    // own.
    e.sleep = [this](double s) { return timer.sleep(s); };
    return e;
  }
  std::unique_ptr<RTCRtpReceiver> make(const std::string& kind = "audio") {
    auto r = std::make_unique<RTCRtpReceiver>(kind, transport, env());
    // The track is set from outside after construction, and receive() refuses to start without it.
    r->_track = std::make_shared<RemoteStreamTrack>(kind);
    return r;
  }
  // The function object made from the caller's lambda lives until this call returns. A coroutine
  // lambda may therefore use its captures after a suspension, as long as it finishes inside this
  // run.
  void run(const std::function<Awaitable<void>()>& body) { loop.run_until_complete(body()); }

  Loop loop;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  FakeClock clock;
  ManualTimer timer;
};

}  // namespace

// --- Construction, start and stop ------------------------------------------------------------

struct CompanionCase {
  // The receiver's choice of helpers depends on this string alone.
  std::string kind;
  int capacity;
  int prefetch;
  bool video;
  bool estimator;
};

void PrintTo(const CompanionCase& c, std::ostream* os) { *os << c.kind; }

class ReceiverCompanions : public ReceiverTest, public ::testing::WithParamInterface<CompanionCase> {};

TEST_P(ReceiverCompanions, ByKind) {
  const auto& c = GetParam();
  // Built without an environment, so the defaults apply, and not started: what is checked is set
  // up by the constructor.
  RTCRtpReceiver receiver(c.kind, transport);
  EXPECT_EQ(receiver.jitter_buffer().capacity(), c.capacity);
  EXPECT_EQ(receiver.jitter_buffer().prefetch(), c.prefetch);
  EXPECT_EQ(receiver.jitter_buffer().is_video(), c.video);
  EXPECT_EQ(receiver.has_remote_bitrate_estimator(), c.estimator);
  EXPECT_FALSE(receiver.nack_generator().max_seq);
  EXPECT_EQ(receiver.nack_count(), 0);
  EXPECT_TRUE(receiver._enabled);
  EXPECT_FALSE(receiver._track);
  EXPECT_FALSE(receiver.rtcp_ssrc());
  EXPECT_FALSE(receiver.started());
}

// The kind is compared exactly. "Audio" with a capital letter is not "audio" and gets the large
// video buffer and the bitrate estimator.
INSTANTIATE_TEST_SUITE_P(Table, ReceiverCompanions,
                         ::testing::Values(CompanionCase{"audio", 16, 0, false, false},
                                           CompanionCase{"video", 128, 0, true, true},
                                           CompanionCase{"Audio", 128, 0, true, true}),
                         [](const auto& info) { return info.param.kind; });

TEST_F(ReceiverTest, ConstructionFailsOnlyOnClosedTransport) {
  // Even a failed transport is accepted, so "closed" is the one state among these five that stops
  // construction.
  for (const char* state : {"new", "connecting", "connected", "failed"}) {
    transport->state_ = state;
    EXPECT_NO_THROW(RTCRtpReceiver("audio", transport)) << state;
  }
  transport->state_ = "closed";
  EXPECT_THROW(RTCRtpReceiver("audio", transport), InvalidStateError);
}

TEST_F(ReceiverTest, ReceiveRegistersCodecsRtxAndStartsOnce) {
  auto receiver = make();
  run([&]() -> Awaitable<void> {
    auto params = audio_parameters(1000, 2000);
    // The codecs end up in a map keyed by payload type, so this entry takes the place of Opus, and
    // the map keeps two entries, 96 and 97.
    auto replaced = make_codec("audio/PCMU", 8000, 96);
    params.codecs.push_back(replaced);  // same payload type: the later one wins
    // An encoding without a retransmission stream adds nothing to the SSRC map.
    RTCRtpDecodingParameters plain;
    plain.ssrc = 3000;
    params.encodings.push_back(plain);
    co_await receiver->receive(params);

    EXPECT_EQ(receiver->codecs().at(96).mimeType, "audio/PCMU");
    // The map leads from the retransmission SSRC to the media SSRC, the direction needed when a
    // retransmitted packet arrives.
    EXPECT_EQ(receiver->rtx_ssrc(), (std::map<uint32_t, uint32_t>{{2000, 1000}}));
    EXPECT_TRUE(receiver->started());
    EXPECT_TRUE(receiver->decoder_running());
    EXPECT_EQ(transport->registered.size(), 1u);
    auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "audio-decoder"), names.end());

    // A second receive changes nothing.
    co_await receiver->receive(audio_parameters(5000, 6000));
    EXPECT_EQ(receiver->codecs().size(), 2u);
    EXPECT_EQ(receiver->rtx_ssrc().size(), 1u);
    EXPECT_EQ(transport->registered.size(), 1u);

    co_await receiver->stop();
    EXPECT_EQ(transport->unregistered, 1);
    EXPECT_FALSE(receiver->decoder_running());
  });
}

TEST_F(ReceiverTest, ReceiveWithoutTrackFailsAndStaysStopped) {
  // Built directly and not with make(), so its track is still null.
  RTCRtpReceiver receiver("audio", transport, env());
  run([&]() -> Awaitable<void> {
    EXPECT_THROW(co_await receiver.receive(audio_parameters(1000, 2000)), InvalidStateError);
    // The maps were filled before the track was read.
    EXPECT_EQ(receiver.codecs().size(), 2u);
    EXPECT_EQ(receiver.rtx_ssrc().size(), 1u);
    EXPECT_FALSE(receiver.started());
    EXPECT_FALSE(receiver.decoder_running());
    // Registration comes after the track is read, so the failure leaves the transport unaware of
    // this receiver.
    EXPECT_TRUE(transport->registered.empty());
  });
}

TEST_F(ReceiverTest, StopWithoutReceiveTouchesNothing) {
  auto receiver = make();
  // A receiver that was not started has nothing registered, so stop() must leave the transport
  // alone.
  run([&]() -> Awaitable<void> { co_await receiver->stop(); });
  EXPECT_EQ(transport->unregistered, 0);
}

TEST_F(ReceiverTest, StopRightAfterReceiveWaitsForTheRtcpTask) {
  auto receiver = make();
  std::vector<std::string> records;
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    // stop() first lets the task begin and then cancels it, so one sleep was requested even though
    // the test gave the task no turn of its own.
    co_await receiver->stop();              // the RTCP task has not run yet
    EXPECT_EQ(timer.requested.size(), 1u);  // it started, then was cancelled in its sleep
    // A second stop unregisters again and returns at once.
    co_await receiver->stop();
    EXPECT_EQ(transport->unregistered, 2);
  });
}

TEST_F(ReceiverTest, DisconnectStopsTheDecoderThenStopDoesNotBlock) {
  auto receiver = make();
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    // A lost transport ends the decoder thread at once. The stop() that follows finds it gone and
    // must not wait for it a second time.
    receiver->_handle_disconnect();
    EXPECT_FALSE(receiver->decoder_running());
    co_await receiver->stop();
    // The track ends with the end marker.
    EXPECT_THROW(co_await receiver->track()->recv(), MediaStreamError);
    EXPECT_EQ(receiver->track()->readyState(), "ended");
  });
}

// --- Incoming RTP ----------------------------------------------------------------------------

TEST_F(ReceiverTest, GapSendsOneNackListingTheMissingNumbers) {
  auto receiver = make();
  // Feedback needs an SSRC to send from; without it the gap below would go unreported.
  receiver->_set_rtcp_ssrc(555);
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    for (uint16_t s : std::vector<uint16_t>{10, 11, 14})
      co_await receiver->_handle_rtp_packet(rtp(s, s * 960u), 0);
    auto nacks = transport->rtcp_of<RtcpRtpfbPacket>();
    // The ASSERT macros leave the function with a plain return, which a coroutine does not allow.
    // Inside these bodies the size is therefore checked with EXPECT and the element access guarded
    // by an if.
    EXPECT_EQ(nacks.size(), 1u);
    if (nacks.size() == 1u) {
      EXPECT_EQ(nacks[0].fmt, RTCP_RTPFB_NACK);
      EXPECT_EQ(nacks[0].ssrc, 555u);
      EXPECT_EQ(nacks[0].media_ssrc, 1234u);
      EXPECT_EQ(nacks[0].lost, (std::vector<uint16_t>{12, 13}));
    }
    // Number 13 is still missing after this late packet, but no new gap was opened, so no second
    // request goes out. The counter stands at 2 because it counts requested numbers and not NACK
    // packets.
    co_await receiver->_handle_rtp_packet(rtp(12, 12 * 960u), 0);
    EXPECT_EQ(transport->rtcp_of<RtcpRtpfbPacket>().size(), 1u);
    EXPECT_EQ(receiver->nack_count(), 2);
    co_await receiver->stop();
  });
}

TEST_F(ReceiverTest, NackAfterWrapListsNumbersInNumericOrder) {
  auto receiver = make();
  receiver->_set_rtcp_ssrc(555);
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    co_await receiver->_handle_rtp_packet(rtp(65534, 0), 0);
    co_await receiver->_handle_rtp_packet(rtp(1, 2880), 0);
    auto nacks = transport->rtcp_of<RtcpRtpfbPacket>();
    EXPECT_EQ(nacks.size(), 1u);
    if (!nacks.empty()) {
      // The missing numbers come out of an ordered set, so 0 precedes 65535 although it was sent
      // later.
      EXPECT_EQ(nacks[0].lost, (std::vector<uint16_t>{0, 65535}));
    }
    co_await receiver->stop();
  });
}

TEST_F(ReceiverTest, UnknownPayloadTypeIsDroppedButTheSourceIsActive) {
  auto receiver = make();
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    {
      // Type 111 is not among the negotiated codecs. The source is noted before the codec lookup;
      // the stream statistics and loss detection come after it and see nothing of the packet.
      auto packet_ = rtp(1, 0, {1, 2}, 4321, 111);
      co_await receiver->_handle_rtp_packet(std::move(packet_), 0);
    }
    auto sources = receiver->getSynchronizationSources();
    EXPECT_EQ(sources.size(), 1u);
    if (!sources.empty()) {
      EXPECT_EQ(sources[0].source, 4321u);
    }
    EXPECT_EQ(receiver->remote_stream(4321), nullptr);
    EXPECT_FALSE(receiver->nack_generator().max_seq);
    co_await receiver->stop();
  });
}

TEST_F(ReceiverTest, DisabledReceiverChangesNothing) {
  auto receiver = make();
  receiver->_set_rtcp_ssrc(555);
  receiver->_enabled = false;
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    // The jump from 1 to 5 would cause a NACK in an enabled receiver, so the empty transport shows
    // that the packets were dropped at the very start.
    for (uint16_t s : std::vector<uint16_t>{1, 5}) co_await receiver->_handle_rtp_packet(rtp(s, 0), 0);
    EXPECT_TRUE(receiver->getSynchronizationSources().empty());
    EXPECT_EQ(receiver->remote_stream(1234), nullptr);
    EXPECT_FALSE(receiver->nack_generator().max_seq);
    EXPECT_TRUE(transport->sent.empty());
    co_await receiver->stop();
  });
}

TEST_F(ReceiverTest, RetransmissionOverRtxFillsTheGap) {
  auto receiver = make();
  receiver->_set_rtcp_ssrc(555);
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters(1234, 5678));
    co_await receiver->_handle_rtp_packet(rtp(10, 0), 0);
    co_await receiver->_handle_rtp_packet(rtp(12, 1920), 0);
    EXPECT_EQ(receiver->nack_generator().missing, (std::set<uint16_t>{11}));

    RtpPacket original = rtp(11, 960);
    // The wrapped packet has its own type 97, number 300 and SSRC 5678. Unwrapping turns it back
    // into packet 11 of SSRC 1234, which closes the gap.
    co_await receiver->_handle_rtp_packet(wrap_rtx(original, 97, 300, 5678), 0);
    EXPECT_TRUE(receiver->nack_generator().missing.empty());
    // Counted under its own SSRC, before unwrapping.
    EXPECT_NE(receiver->remote_stream(5678), nullptr);
    if (auto* rtx_stream = receiver->remote_stream(5678)) {
      EXPECT_EQ(rtx_stream->packets_received, 1);
      EXPECT_EQ(*rtx_stream->max_seq, 300);
    }
    // Still 2, for packets 10 and 12: the recovered packet fills the gap but is not added to the
    // media stream's statistics.
    EXPECT_EQ(receiver->remote_stream(1234)->packets_received, 2);
    co_await receiver->stop();
  });
}

namespace {

RTCRtpReceiveParameters video_parameters(uint32_t ssrc) {
  RTCRtpReceiveParameters p;
  p.codecs = {make_codec("video/VP8", 90000, 97)};
  RTCRtpDecodingParameters enc;
  enc.ssrc = ssrc;
  p.encodings = {enc};
  return p;
}

// A VP8 packet of 1000 bytes sent at send_ms (abs-send-time is 6.18 fixed-point seconds).
RtpPacket vp8_packet(uint16_t seq, int64_t send_ms, bool with_send_time = true) {
  // VP8 uses a 90000 Hz clock, so one millisecond is 90 timestamp units.
  RtpPacket p(97, seq, static_cast<uint32_t>(send_ms * 90));
  p.ssrc = 4242;
  p.payload = Bytes(1000, 0);
  p.payload[0] = 0x10;  // payload descriptor: start of partition 0
  // Shifting by 18 turns seconds into the fixed-point form: 500 ms gives 500 * 262144 / 1000 =
  // 131072, which is half of 2^18. The mask keeps 24 bits, so the value wraps every 64 seconds.
  if (with_send_time) p.extensions.abs_send_time = static_cast<uint32_t>((send_ms << 18) / 1000) & 0xFFFFFF;
  return p;
}

}  // namespace

TEST_F(ReceiverTest, VideoSendsRembFromTheBitrateEstimate) {
  // The second round has no SSRC to send from, so the same traffic must produce no feedback at
  // all.
  for (bool with_ssrc : {true, false}) {
    SCOPED_TRACE(with_ssrc);
    // Both rounds share the fixture's transport, so what the first one sent is cleared.
    transport->sent.clear();
    auto receiver = make("video");
    if (with_ssrc) receiver->_set_rtcp_ssrc(555);
    run([&]() -> Awaitable<void> {
      // What follows is 500 packets of 1000 bytes at 10 ms spacing: five seconds at a steady 800
      // kbit/s, sent and received without any change in delay.
      co_await receiver->receive(video_parameters(4242));
      // The estimate comes once 3 s of throughput are known.
      for (int i = 0; i < 500; ++i) co_await receiver->_handle_rtp_packet(vp8_packet(i, i * 10), i * 10);
      co_await receiver->stop();
    });
    auto fbs = transport->rtcp_of<RtcpPsfbPacket>();
    if (!with_ssrc) {
      EXPECT_TRUE(transport->sent.empty());
      continue;
    }
    ASSERT_FALSE(fbs.empty());
    EXPECT_EQ(fbs[0].fmt, RTCP_PSFB_APP);
    EXPECT_EQ(fbs[0].ssrc, 555u);
    // A bitrate message carries 0 here and lists the streams it applies to in its own body, which
    // is unpacked below.
    EXPECT_EQ(fbs[0].media_ssrc, 0u);
    auto [bitrate, ssrcs] = unpack_remb_fci(fbs[0].fci);
    EXPECT_GT(bitrate, 0u);
    EXPECT_EQ(ssrcs, (std::vector<uint32_t>{4242}));
  }
}

TEST_F(ReceiverTest, VideoWithoutSendTimeFeedsNoEstimateAndAudioSendsNoFeedback) {
  auto video = make("video");
  video->_set_rtcp_ssrc(555);
  auto audio = make("audio");
  audio->_set_rtcp_ssrc(556);
  run([&]() -> Awaitable<void> {
    co_await video->receive(video_parameters(4242));
    co_await audio->receive(audio_parameters());
    for (int i = 0; i < 500; ++i) {
      co_await video->_handle_rtp_packet(vp8_packet(i, i * 10, false), i * 10);
      auto p = vp8_packet(i, i * 10);  // send times on audio feed nothing either
      // A video packet with send times is relabelled as audio, so the missing estimator is the
      // reason why nothing is reported.
      p.payload_type = 96;
      p.ssrc = 1234;
      co_await audio->_handle_rtp_packet(std::move(p), i * 10);
    }
    // A jump far past the audio buffer's capacity asks for no picture either.
    auto far = rtp(1000, 0);
    // The numbers jump from 499 to 1000, far more than the 16 places of the audio buffer. The gap
    // may cause a NACK, but that is transport feedback and does not appear among the
    // payload-specific packets checked below.
    co_await audio->_handle_rtp_packet(std::move(far), 5000);
    co_await video->stop();
    co_await audio->stop();
  });
  EXPECT_TRUE(transport->rtcp_of<RtcpPsfbPacket>().empty());
}

TEST_F(ReceiverTest, VideoBufferOverflowAsksForAPicture) {
  auto receiver = make("video");
  receiver->_set_rtcp_ssrc(555);
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(video_parameters(4242));
    co_await receiver->_handle_rtp_packet(vp8_packet(1000, 0, false), 0);
    // A jump of 200 exceeds the 128 places of the video buffer. Frames have to be given up, and
    // the receiver asks for a fresh picture with a PLI.
    co_await receiver->_handle_rtp_packet(vp8_packet(1200, 10, false), 10);
    co_await receiver->stop();
  });
  auto fbs = transport->rtcp_of<RtcpPsfbPacket>();
  ASSERT_EQ(fbs.size(), 1u);
  EXPECT_EQ(fbs[0].fmt, RTCP_PSFB_PLI);
  EXPECT_EQ(fbs[0].ssrc, 555u);
  EXPECT_EQ(fbs[0].media_ssrc, 4242u);
  EXPECT_EQ(transport->rtcp_of<RtcpRtpfbPacket>().size(), 1u);  // and the gap's NACK
}

// --- Debug log -------------------------------------------------------------------------------

namespace {

// Captures the receiver logger's records for one test, restoring its level afterwards.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level)
      : _logger(quorvel::get_logger("aiortc.rtcrtpreceiver")),
        _sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)),
        _old(_logger->level()) {
    // Records are reduced to the bare message, so searches do not meet times or levels.
    _sink->set_pattern("%v");
    // The logger is shared by name across the process, and spdlog does not lock its list of sinks.
    // The capture is therefore created before the receiver and its decoder thread.
    _logger->sinks().push_back(_sink);
    _logger->set_level(level);
  }
  ~LogCapture() {
    auto& sinks = _logger->sinks();
    // Removes exactly the sink added by this object and leaves the others in place. Together with
    // the restored level this keeps later tests unaffected.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
    _logger->set_level(_old);
  }
  void set_level(spdlog::level::level_enum level) { _logger->set_level(level); }
  std::vector<std::string> lines() { return _sink->last_formatted(); }
  bool contains(const std::string& text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> _logger;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink;
  spdlog::level::level_enum _old;
};

}  // namespace

TEST_F(ReceiverTest, DropsAreLoggedWhenDebugWasEnabledAtConstruction) {
  LogCapture log(spdlog::level::debug);
  auto receiver = make();
  run([&]() -> Awaitable<void> {
    auto params = audio_parameters(1234, 5678);
    // Two retransmission types that cannot be resolved: 98 points at type 100, which is not
    // registered, and 99 names no original type.
    params.codecs.push_back(make_codec("audio/rtx", 48000, 98, {{"apt", 100}}));  // unregistered apt
    params.codecs.push_back(make_codec("audio/rtx", 48000, 99));                  // no apt
    RTCRtpDecodingParameters enc;
    enc.ssrc = 1111;
    enc.rtx = RTCRtpRtxParameters{2222};
    params.encodings.push_back(enc);
    co_await receiver->receive(params);

    {
      // Type 111 is in no codec entry, so the packet is dropped at the lookup.
      auto packet_ = rtp(1, 0, {1, 2}, 1234, 111);
      co_await receiver->_handle_rtp_packet(std::move(packet_), 0);
    }
    {
      // Type 97 is a valid retransmission type, but SSRC 9999 is not mapped to any media stream.
      auto packet_ = rtp(1, 0, {0, 1, 2}, 9999, 97);
      co_await receiver->_handle_rtp_packet(std::move(packet_), 0);
    }  // RTX from an unknown SSRC
    {
      // A retransmission payload starts with the two-byte original sequence number, so a single
      // byte cannot be unwrapped.
      auto packet_ = rtp(2, 0, {0}, 5678, 97);
      co_await receiver->_handle_rtp_packet(std::move(packet_), 0);
    }  // one-byte RTX payload
    {
      // The SSRC is known this time, which lets the packet get as far as the lookup of its
      // original type.
      auto packet_ = rtp(3, 0, {0, 1, 2}, 5678, 98);
      co_await receiver->_handle_rtp_packet(std::move(packet_), 0);
    }
    {
      // Comes on the second encoding's retransmission SSRC, so the SSRC check passes here as well.
      auto packet_ = rtp(4, 0, {0, 1, 2}, 2222, 99);
      co_await receiver->_handle_rtp_packet(std::move(packet_), 0);
    }
    co_await receiver->stop();
  });
  EXPECT_TRUE(log.contains("RTCRtpReceiver(audio) < RtpPacket("));
  EXPECT_TRUE(log.contains("RTCRtpReceiver(audio) x RTP packet with unknown payload type 111"));
  EXPECT_TRUE(log.contains("RTCRtpReceiver(audio) x RTX packet from unknown SSRC 9999"));
  EXPECT_TRUE(log.contains("RTCRtpReceiver(audio) x RTX packet with unknown apt 100"));
  EXPECT_TRUE(log.contains("RTCRtpReceiver(audio) x RTX packet with unknown apt (none)"));
  EXPECT_TRUE(log.contains("RTCRtpReceiver(audio) - RTCP started"));
  EXPECT_TRUE(log.contains("RTCRtpReceiver(audio) - RTCP finished"));
  // Only the dropped RTX packets stopped before loss detection.
  EXPECT_FALSE(receiver->nack_generator().max_seq);
}

TEST_F(ReceiverTest, MalformedPayloadIsDroppedAfterLossDetection) {
  LogCapture log(spdlog::level::debug);
  auto receiver = make("video");
  receiver->_set_rtcp_ssrc(555);
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(video_parameters(4242));
    co_await receiver->_handle_rtp_packet(vp8_packet(1, 0, false), 0);
    auto empty = vp8_packet(2, 10, false);
    // Number 2 still counts as received, so it must not show up in the NACK at the end.
    empty.payload.clear();  // never reaches the depayloader
    co_await receiver->_handle_rtp_packet(std::move(empty), 10);
    EXPECT_FALSE(log.contains("parsing failed"));
    // Skips number 3. The gap is found before the payload is parsed, so the NACK goes out although
    // this packet itself is then dropped.
    auto broken = vp8_packet(4, 20, false);
    broken.payload = {0x80};  // extension bit without the extension byte
    co_await receiver->_handle_rtp_packet(std::move(broken), 20);
    co_await receiver->stop();
  });
  EXPECT_TRUE(log.contains("RTCRtpReceiver(video) x RTP payload parsing failed: "));
  auto nacks = transport->rtcp_of<RtcpRtpfbPacket>();
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].lost, (std::vector<uint16_t>{3}));
}

TEST_F(ReceiverTest, NoRecordsWhenDebugWasOffAtConstruction) {
  LogCapture log(spdlog::level::info);
  auto receiver = make();
  // The receiver reads the debug setting once, in its constructor. Raising the level afterwards
  // gives the logger room for records that the receiver no longer produces.
  log.set_level(spdlog::level::debug);
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    {
      auto packet_ = rtp(1, 0, {1, 2}, 1234, 111);
      co_await receiver->_handle_rtp_packet(std::move(packet_), 0);
    }
    co_await receiver->stop();
  });
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("RTCRtpReceiver("), std::string::npos) << line;
}

// --- RTCP ------------------------------------------------------------------------------------

namespace {

// Builds a sender report without report blocks. The 64-bit NTP value has seconds in the upper half
// and the fraction of a second in the lower half.
RtcpSrPacket sender_report(uint32_t ssrc, uint64_t ntp, uint32_t packets = 10, uint32_t octets = 1000) {
  RtcpSrPacket sr;
  sr.ssrc = ssrc;
  sr.sender_info.ntp_timestamp = ntp;
  sr.sender_info.packet_count = packets;
  sr.sender_info.octet_count = octets;
  return sr;
}

}  // namespace

TEST_F(ReceiverTest, ReportIntervalIsHalfASecondPlusTheRandomFraction) {
  auto receiver = make();
  // Read as fractions of 256 these are 0, 0.25, 0.5 and 255/256.
  std::vector<uint8_t> firsts{0x00, 0x40, 0x80, 0xFF};
  size_t draw = 0;
  auto e = env();
  e.random = [&](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    // Draws beyond the list repeat its last byte, so an extra draw stays within bounds.
    out[0] = firsts[std::min(draw++, firsts.size() - 1)];
  };
  RTCRtpReceiver r("audio", transport, e);
  r._track = std::make_shared<RemoteStreamTrack>("audio");
  run([&]() -> Awaitable<void> {
    co_await r.receive(audio_parameters());
    // Three releases make four requests: the one pending at the start and one after each report
    // round.
    for (int i = 0; i < 3; ++i) co_await timer.elapse();
    co_await r.stop();
  });
  ASSERT_EQ(timer.requested.size(), 4u);
  EXPECT_DOUBLE_EQ(timer.requested[0], 0.5);
  EXPECT_DOUBLE_EQ(timer.requested[1], 0.75);
  EXPECT_DOUBLE_EQ(timer.requested[2], 1.0);
  // The upper end is 0.5 + 255/256, about 1.496, so an interval stays below 1.5 seconds.
  EXPECT_GT(timer.requested[3], 1.49);
  EXPECT_LT(timer.requested[3], 1.5);
}

TEST_F(ReceiverTest, NothingIsSentWithoutRemoteStreamsOrWithoutRtcpSsrc) {
  auto receiver = make();
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    co_await timer.elapse();
    EXPECT_TRUE(transport->sent.empty());  // no stream yet, no SSRC yet
    // Packets 1 and 4 create both a stream to report on and a gap to request, which leaves the
    // missing SSRC as the sole reason for silence.
    for (uint16_t s : std::vector<uint16_t>{1, 4}) co_await receiver->_handle_rtp_packet(rtp(s, s * 960u), 0);
    co_await timer.elapse();
    co_await receiver->_send_rtcp_pli(1234);
    EXPECT_TRUE(transport->sent.empty());  // a gap, a stream, but no SSRC to send from
    // A request that could not be sent for want of an SSRC is not counted.
    EXPECT_EQ(receiver->nack_count(), 0);

    // The SSRC may arrive while the receiver runs; the next report round picks it up.
    receiver->_set_rtcp_ssrc(555);
    co_await timer.elapse();
    EXPECT_EQ(transport->rtcp_of<RtcpRrPacket>().size(), 1u);
    co_await receiver->stop();
  });
}

TEST_F(ReceiverTest, ReceiverReportBlocksCarryStatisticsLsrAndDlsr) {
  auto receiver = make();
  receiver->_set_rtcp_ssrc(555);
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    auto p = audio_parameters();
    for (uint16_t s : std::vector<uint16_t>{100, 101, 103})
      co_await receiver->_handle_rtp_packet(rtp(s, s * 960u), 0);
    co_await receiver->_handle_rtp_packet(rtp(7, 0, Bytes(3, 1), 999), 0);  // a second source

    // NTP seconds 65537 and half a second: LSR (65537 mod 65536) * 65536 + 32768.
    co_await receiver->_handle_rtcp_packet(sender_report(1234, (uint64_t{65537} << 32) | 0x80000000u));
    // DLSR is the time since the sender report in units of 1/65536 second: 1.5 * 65536 = 98304.
    // That it equals the LSR here is a coincidence of the numbers chosen.
    clock.advance(1.5);
    co_await timer.elapse();
    // Sets the clock back to 0.25 s after the sender report, so the second block must show 0.25 *
    // 65536 = 16384.
    clock.advance(0.25 - 1.5);
    co_await timer.elapse();
    // The delay is now 65536.25 s, whose value in these units no longer fits the 32-bit field.
    clock.advance(65536.0);
    co_await timer.elapse();
    co_await receiver->stop();
  });
  auto rrs = transport->rtcp_of<RtcpRrPacket>();
  ASSERT_EQ(rrs.size(), 3u);
  ASSERT_EQ(rrs[0].reports.size(), 2u);
  const auto& block = rrs[0].reports[0];
  EXPECT_EQ(rrs[0].ssrc, 555u);
  EXPECT_EQ(block.ssrc, 1234u);
  // From 100 to 103 four packets were expected and one is missing: 1 * 256 / 4 = 64.
  EXPECT_EQ(block.fraction_lost, 64);
  EXPECT_EQ(block.packets_lost, 1);
  EXPECT_EQ(block.highest_sequence, 103u);
  EXPECT_EQ(block.lsr, 98304u);
  EXPECT_EQ(block.dlsr, 98304u);
  // The source without a sender report.
  EXPECT_EQ(rrs[0].reports[1].ssrc, 999u);
  EXPECT_EQ(rrs[0].reports[1].lsr, 0u);
  EXPECT_EQ(rrs[0].reports[1].dlsr, 0u);
  // The interval was consumed by the first report.
  EXPECT_EQ(rrs[1].reports[0].fraction_lost, 0);
  EXPECT_EQ(rrs[1].reports[0].packets_lost, 1);
  EXPECT_EQ(rrs[1].reports[0].dlsr, 16384u);
  // 65536 s or more: DLSR 0, LSR kept.
  EXPECT_EQ(rrs[2].reports[0].lsr, 98304u);
  EXPECT_EQ(rrs[2].reports[0].dlsr, 0u);
}

TEST_F(ReceiverTest, SenderReportsFillTheRemoteOutboundRecord) {
  auto receiver = make();
  receiver->_set_rtcp_ssrc(555);
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    co_await receiver->_handle_rtp_packet(rtp(1, 0), 0);
    co_await receiver->_handle_rtp_packet(rtp(1, 0, Bytes(3, 1), 999), 0);
    // Taken from the test clock, so the remote time read back below can be compared for equality.
    const uint64_t ntp = datetime_to_ntp(clock.t);
    co_await receiver->_handle_rtcp_packet(sender_report(1234, ntp, 10, 1000));
    auto stats = co_await receiver->getStats();
    // The id is made from the receiver and not from the SSRC, so a receiver has one such record
    // whatever source reports.
    const std::string id = "remote-outbound-rtp_" + identity_number(receiver.get());
    auto first = std::dynamic_pointer_cast<const RTCRemoteOutboundRtpStreamStats>(stats->get(id));
    EXPECT_TRUE(first);
    if (first) {
      EXPECT_EQ(first->type, "remote-outbound-rtp");
      EXPECT_EQ(first->ssrc, 1234u);
      EXPECT_EQ(first->kind, "audio");
      EXPECT_EQ(first->transportId, "transport_77");
      EXPECT_EQ(first->packetsSent, 10);
      EXPECT_EQ(first->bytesSent, 1000);
      EXPECT_EQ(first->remoteTimestamp, clock.t);
      EXPECT_EQ(first->timestamp, clock.t);
    }
    // Another source's report replaces the record; both keep their own LSR.
    co_await receiver->_handle_rtcp_packet(sender_report(999, uint64_t{7} << 16, 20, 2000));
    // The report obtained earlier is read again without a new getStats() call, which shows that
    // the receiver updates the same object.
    auto second = std::dynamic_pointer_cast<const RTCRemoteOutboundRtpStreamStats>(stats->get(id));
    EXPECT_TRUE(second && second->ssrc == 999u && second->packetsSent == 20);
    EXPECT_EQ(stats->of_kind<RTCRemoteOutboundRtpStreamStats>().size(), 1u);
    co_await timer.elapse();
    auto rrs = transport->rtcp_of<RtcpRrPacket>();
    EXPECT_EQ(rrs.size(), 1u);
    if (rrs.size() == 1u && rrs[0].reports.size() == 2u) {
      EXPECT_EQ(rrs[0].reports[0].lsr, static_cast<uint32_t>(ntp >> 16));
      EXPECT_EQ(rrs[0].reports[1].lsr, 7u);
    }
    co_await receiver->stop();
  });
}

TEST_F(ReceiverTest, NackCountCountsRequestedNumbersEvenWhenTheSendIsLost) {
  auto receiver = make();
  receiver->_set_rtcp_ssrc(555);
  run([&]() -> Awaitable<void> {
    std::vector<uint16_t> lost_1{5, 6, 9};
    // The sending methods work without receive(), so no decoder thread or RTCP task is involved
    // here.
    co_await receiver->_send_rtcp_nack(1234, lost_1);
    EXPECT_EQ(receiver->nack_count(), 3);
    std::vector<uint16_t> lost_2{5, 6, 9, 12};
    co_await receiver->_send_rtcp_nack(1234, lost_2);
    EXPECT_EQ(receiver->nack_count(), 7);
    co_await receiver->_send_rtcp_pli(1234);
    EXPECT_EQ(receiver->nack_count(), 7);
    // A lost connection is absorbed by the sender method, and the request still counts, which
    // takes the total from 7 to 8.
    transport->fail_connection = true;
    std::vector<uint16_t> lost_3{1};
    co_await receiver->_send_rtcp_nack(1234, lost_3);
    EXPECT_EQ(receiver->nack_count(), 8);
    // Other failures reach the caller, before counting.
    transport->fail_connection = false;
    transport->fail_other = true;
    std::vector<uint16_t> two{2};
    EXPECT_THROW(co_await receiver->_send_rtcp_nack(1234, two), std::runtime_error);
    EXPECT_EQ(receiver->nack_count(), 8);
  });
  auto nacks = transport->rtcp_of<RtcpRtpfbPacket>();
  // The two failed sends stored nothing, so just the first two requests are found.
  ASSERT_EQ(nacks.size(), 2u);
  EXPECT_EQ(nacks[1].lost, (std::vector<uint16_t>{5, 6, 9, 12}));
  auto plis = transport->rtcp_of<RtcpPsfbPacket>();
  ASSERT_EQ(plis.size(), 1u);
  EXPECT_EQ(plis[0].fmt, RTCP_PSFB_PLI);
  EXPECT_EQ(plis[0].ssrc, 555u);
  EXPECT_EQ(plis[0].media_ssrc, 1234u);
}

TEST_F(ReceiverTest, ByeStopsTheDecoderWhileReportsGoOn) {
  auto receiver = make();
  receiver->_set_rtcp_ssrc(555);
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    co_await receiver->_handle_rtp_packet(rtp(1, 0), 0);
    // Feedback that arrives here is only logged.
    co_await receiver->_handle_rtcp_packet(RtcpRrPacket{});
    co_await receiver->_handle_rtcp_packet(RtcpRtpfbPacket{});
    EXPECT_TRUE(receiver->decoder_running());
    RtcpByePacket bye;
    bye.sources = {1234};
    // The goodbye puts the end marker behind the frames already handed over, and the call returns
    // with the decoder thread finished.
    co_await receiver->_handle_rtcp_packet(bye);
    EXPECT_FALSE(receiver->decoder_running());
    // The one frame left on arrival, before the goodbye; then the track ends.
    auto frame = co_await receiver->track()->recv();
    EXPECT_EQ(std::get<AudioFrame>(frame).pts, 0);
    EXPECT_THROW(co_await receiver->track()->recv(), MediaStreamError);
    // With the decoder gone the packet is not played, but its number still reaches the statistics
    // and raises the highest sequence in the report.
    co_await receiver->_handle_rtp_packet(rtp(2, 960), 0);  // still counted
    co_await timer.elapse();
    co_await receiver->stop();
  });
  auto rrs = transport->rtcp_of<RtcpRrPacket>();
  ASSERT_EQ(rrs.size(), 1u);
  EXPECT_EQ(rrs[0].reports[0].highest_sequence, 2u);
}

TEST_F(ReceiverTest, StopCancelsTheTaskDuringASend) {
  LogCapture log(spdlog::level::debug);
  auto receiver = make();
  receiver->_set_rtcp_ssrc(555);
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    co_await receiver->_handle_rtp_packet(rtp(1, 0), 0);
    // Set after the packet has gone in, so the report is the send that gets stuck.
    transport->hold = std::make_shared<Event>();
    co_await timer.elapse();
    EXPECT_EQ(transport->held, 1);  // the report is waiting in the transport
    // The gate is not opened, so stop() can return only if cancelling reaches the task inside the
    // transport's send.
    co_await receiver->stop();
  });
  EXPECT_TRUE(log.contains("RTCRtpReceiver(audio) - RTCP finished"));
}

TEST_F(ReceiverTest, StopReturnsAfterTheRtcpTaskFailed) {
  auto receiver = make();
  receiver->_set_rtcp_ssrc(555);
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    co_await receiver->_handle_rtp_packet(rtp(1, 0), 0);
    transport->fail_other = true;
    // The exception leaves the report loop and ends the task. stop() then awaits a task that has
    // already failed and must return normally.
    co_await timer.elapse();  // the report's send fails: the task ends
    co_await receiver->stop();
  });
  EXPECT_TRUE(transport->sent.empty());
}

// --- Statistics and sources ------------------------------------------------------------------

TEST_F(ReceiverTest, StatsWithoutPacketsHoldOnlyTheTransport) {
  auto receiver = make();
  run([&]() -> Awaitable<void> {
    // Statistics can be read before receive(); the transport's record is merged in even then.
    auto stats = co_await receiver->getStats();
    EXPECT_TRUE(stats->of_kind<RTCInboundRtpStreamStats>().empty());
    EXPECT_TRUE(stats->contains("transport_77"));
  });
}

TEST_F(ReceiverTest, StatsKeepOneInboundRecordOfTheLastStream) {
  auto receiver = make();
  receiver->_set_rtcp_ssrc(555);
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    for (uint16_t s : std::vector<uint16_t>{1, 2, 4})
      co_await receiver->_handle_rtp_packet(rtp(s, s * 960u), 0);
    // Number 5 follows 4 from the other source. Loss detection is shared by the whole receiver, so
    // it sees no gap here, while the stream statistics are kept per SSRC.
    co_await receiver->_handle_rtp_packet(rtp(5, 0, Bytes(3, 1), 999), 0);
    std::vector<uint16_t> lost_4{10, 11, 12, 13};
    co_await receiver->_send_rtcp_nack(1234, lost_4);
    auto first = co_await receiver->getStats();
    clock.advance(2.0);
    auto second = co_await receiver->getStats();
    // Both calls return the same report object, and the second one brings its records up to date.
    EXPECT_EQ(first.get(), second.get());
    auto inbound = second->of_kind<RTCInboundRtpStreamStats>();
    EXPECT_EQ(inbound.size(), 1u);
    if (inbound.size() == 1u) {
      EXPECT_EQ(inbound[0]->id, "inbound-rtp_" + identity_number(receiver.get()));
      EXPECT_EQ(inbound[0]->type, "inbound-rtp");
      // The record's id belongs to the receiver, so the stream written last replaces the one
      // before it. That is why the count below is 1 and not 4.
      EXPECT_EQ(inbound[0]->ssrc, 999u);
      EXPECT_EQ(inbound[0]->kind, "audio");
      EXPECT_EQ(inbound[0]->transportId, "transport_77");
      EXPECT_EQ(inbound[0]->packetsReceived, 1);
      EXPECT_EQ(inbound[0]->nackCount, 5);  // 1 from the gap at 3, then 4
      EXPECT_EQ(inbound[0]->timestamp, clock.t);
    }
    co_await receiver->stop();
  });
}

TEST_F(ReceiverTest, SynchronizationSourcesOfTheLastTenSeconds) {
  auto receiver = make();
  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters());
    EXPECT_TRUE(receiver->getSynchronizationSources().empty());
    co_await receiver->_handle_rtp_packet(rtp(1, 0, Bytes(3, 1), 111), 0);
    clock.advance(1.0);
    co_await receiver->_handle_rtp_packet(rtp(1, 0, Bytes(3, 1), 222), 0);
    const DateTime heard_222 = clock.t;
    clock.advance(1.0);
    // 111 is now the most recently heard source, yet it must keep its place at the front of the
    // list.
    co_await receiver->_handle_rtp_packet(rtp(2, 0, Bytes(3, 1), 111), 0);  // 111 is newer now

    auto sources = receiver->getSynchronizationSources();
    EXPECT_EQ(sources.size(), 2u);
    if (sources.size() == 2u) {
      EXPECT_EQ(sources[0].source, 111u);  // first heard, not last heard
      EXPECT_EQ(sources[1].source, 222u);
      EXPECT_EQ(sources[1].timestamp, heard_222);
    }
    // The limit includes its end point. One microsecond later 222 drops out, while 111, heard a
    // second after it, remains.
    clock.t = heard_222 + std::chrono::seconds(10);  // exactly 10 s: still listed
    EXPECT_EQ(receiver->getSynchronizationSources().size(), 2u);
    clock.t += std::chrono::microseconds(1);
    sources = receiver->getSynchronizationSources();
    EXPECT_EQ(sources.size(), 1u);
    if (!sources.empty()) {
      EXPECT_EQ(sources[0].source, 111u);
    }
    // A source that had expired is listed again as soon as it sends.
    co_await receiver->_handle_rtp_packet(rtp(2, 0, Bytes(3, 1), 222), 0);
    EXPECT_EQ(receiver->getSynchronizationSources().size(), 2u);
    co_await receiver->stop();
  });
}

// --- Decoder thread and remote track ---------------------------------------------------------

namespace {

// Returns data[0] frames whose pts is the frame's timestamp; data[0] == 0xFF fails to decode.
class CountingDecoder : public Decoder {
 public:
  // The first byte steers the result: it gives the number of frames to return, or the failure with
  // 0xFF. Frame i of timestamp 3 gets pts 30 + i, so a result can be traced back to its input.
  std::vector<MediaFrame> decode(const EncodedFrame& frame) override {
    if (!frame.data.empty() && frame.data[0] == 0xFF) throw quorvel::ValueError("corrupt");
    std::vector<MediaFrame> out;
    for (int i = 0; i < (frame.data.empty() ? 0 : frame.data[0]); ++i) {
      AudioFrame a;
      a.pts = frame.timestamp * 10 + i;
      out.emplace_back(std::move(a));
    }
    return out;
  }
};

DecoderItem item(const std::string& mime, Bytes data, int64_t ts) {
  return DecoderItem{make_codec(mime, 48000, 96), JitterFrame{std::move(data), ts}};
}

// Runs the worker over the items (then the end marker) and returns what the track reads.
struct WorkerRun {
  // Presentation times in the order in which the track delivered them.
  std::vector<int64_t> pts;
  bool ended = false;
  int decoders_made = 0;
  std::vector<std::string> made_for;
};

// The worker runs to its end on its own thread before the loop starts. Frames it passes to the
// track are scheduled on the loop and are put in the queue once the loop runs below.
WorkerRun run_worker(std::vector<DecoderItem> items, bool end = true) {
  Loop loop;
  auto input = std::make_shared<DecoderQueue>();
  auto track = std::make_shared<RemoteStreamTrack>("audio");
  WorkerRun result;
  // The lambda refers to locals of this function, so the thread has to be joined before they go
  // out of scope.
  std::thread worker([&] {
    decoder_worker(loop, input, track->_queue,
                   [&](const RTCRtpCodecParameters& codec) -> std::unique_ptr<Decoder> {
                     // Written on the worker thread without a lock; the test reads the counters
                     // after join(), which orders the accesses.
                     ++result.decoders_made;
                     result.made_for.push_back(codec.name());
                     if (codec.name() == "broken")
                       throw quorvel::ValueError("No decoder found for MIME type `audio/broken`");
                     return std::make_unique<CountingDecoder>();
                   });
  });
  for (auto& i : items) input->put(std::move(i));
  // The empty optional is the end marker. Without it the worker would go on waiting for input and
  // join() would not return.
  if (end) input->put(std::nullopt);
  worker.join();
  int ended_signals = 0;
  track->on_ended.connect([&] { ++ended_signals; });
  loop.run_until_complete([&]() -> Awaitable<void> {
    // The bound keeps a track that fails to end from feeding this loop for ever.
    for (int i = 0; i < 100; ++i) {
      try {
        auto frame = co_await track->recv();
        result.pts.push_back(*std::get<AudioFrame>(frame).pts);
      } catch (const MediaStreamError&) {
        result.ended = true;
        break;
      }
    }
    // Once ended, recv fails at once.
    EXPECT_THROW(co_await track->recv(), MediaStreamError);
  }());
  // The second failing recv() above must not announce the end again.
  EXPECT_EQ(ended_signals, 1);
  EXPECT_EQ(track->readyState(), "ended");
  return result;
}

}  // namespace

TEST(DecoderWorker, FramesInOrderThenTheEnd) {
  auto r = run_worker({item("audio/opus", {2}, 1), item("audio/opus", {0}, 2), item("audio/opus", {1}, 3)});
  // Timestamp 1 yields 10 and 11, timestamp 2 yields nothing, and timestamp 3 yields 30.
  EXPECT_EQ(r.pts, (std::vector<int64_t>{10, 11, 30}));  // the second pair decoded to nothing
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.decoders_made, 1);
}

TEST(DecoderWorker, NewDecoderAtEveryCodecNameChange) {
  auto r = run_worker({item("audio/opus", {1}, 1), item("audio/PCMU", {1}, 2), item("audio/opus", {1}, 3),
                       item("audio/opus", {1}, 4)});
  // Just the current decoder is kept: going back to Opus builds a new one, and the repeated name
  // at the end reuses it.
  EXPECT_EQ(r.made_for, (std::vector<std::string>{"opus", "PCMU", "opus"}));
  EXPECT_EQ(r.pts.size(), 4u);
}

TEST(DecoderWorker, AFrameThatFailsToDecodeIsDropped) {
  auto r =
      run_worker({item("audio/opus", {1}, 1), item("audio/opus", {0xFF}, 2), item("audio/opus", {1}, 3)});
  // The exception costs the one frame. The same decoder goes on with the next item.
  EXPECT_EQ(r.pts, (std::vector<int64_t>{10, 30}));
  EXPECT_TRUE(r.ended);
}

TEST(DecoderWorker, NoDecoderEndsTheTrackOnceAndDrainsTheRest) {
  auto r =
      run_worker({item("audio/broken", {1}, 1), item("audio/broken", {1}, 2), item("audio/opus", {1}, 3)});
  EXPECT_TRUE(r.pts.empty());
  EXPECT_TRUE(r.ended);
  // After the factory has failed once the worker does not ask again, not even for the Opus item
  // that it could decode. It just empties the queue up to the end marker.
  EXPECT_EQ(r.decoders_made, 1);
}

TEST(DecoderWorker, StoppedBeforeAnyPacketMakesNoDecoder) {
  auto r = run_worker({});
  EXPECT_TRUE(r.ended);
  // The decoder is made when the first item arrives, so the end marker alone creates none.
  EXPECT_EQ(r.decoders_made, 0);
}

TEST(RemoteStreamTrack, IdIsGivenOrRandom) {
  RemoteStreamTrack a("audio"), b("audio"), c("video", std::string("my-track"));
  EXPECT_FALSE(a.id().empty());
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(c.id(), "my-track");
  EXPECT_EQ(c.kind, "video");
  EXPECT_EQ(a.readyState(), "live");
}

TEST(RemoteStreamTrack, StoppedTrackFailsAtOnceWithFramesQueued) {
  Loop loop;
  auto input = std::make_shared<DecoderQueue>();
  RemoteStreamTrack track("audio");
  input->put(item("audio/opus", {2}, 1));
  input->put(std::nullopt);
  std::thread worker([&] {
    decoder_worker(loop, input, track._queue,
                   [](const auto&) { return std::make_unique<CountingDecoder>(); });
  });
  worker.join();
  // Stopped before the loop has run, so the frames reach the queue of a track that has already
  // ended.
  track.stop();
  loop.run_until_complete([&]() -> Awaitable<void> {
    co_await quorvel::rtc::sleep(0);  // the scheduled puts run
    // Two decoded frames and the end marker.
    EXPECT_EQ(track._queue->qsize(), 3u);
    EXPECT_THROW(co_await track.recv(), MediaStreamError);
  }());
  // Unchanged: recv() on a stopped track fails before it looks at the queue.
  EXPECT_EQ(track._queue->qsize(), 3u);
}

// --- End to end: a recorded Opus stream with loss and reordering -----------------------------

namespace {

// The session's Opus settings (16 kHz mono, 20 ms) for one test.
class OpusAt16kMono {
 public:
  // The Opus settings are process-wide variables, so they are saved here and put back by the
  // destructor. An object of this class must exist before an encoder or decoder is made and must
  // outlast its use.
  OpusAt16kMono()
      : _rate(opus::SAMPLE_RATE),
        _channels(opus::CHANNELS),
        _samples(opus::SAMPLES_PER_FRAME),
        _time_base(opus::TIME_BASE),
        _layout(opus::LAYOUT) {
    opus::SAMPLE_RATE = 16000;
    opus::CHANNELS = 1;
    // 20 ms at 16000 Hz.
    opus::SAMPLES_PER_FRAME = 320;
    opus::TIME_BASE = Fraction{1, 16000};
    opus::LAYOUT = "mono";
  }
  ~OpusAt16kMono() {
    opus::SAMPLE_RATE = _rate;
    opus::CHANNELS = _channels;
    opus::SAMPLES_PER_FRAME = _samples;
    opus::TIME_BASE = _time_base;
    opus::LAYOUT = _layout;
  }

 private:
  int _rate, _channels, _samples;
  Fraction _time_base;
  std::string _layout;
};

// 50 packets of a 440 Hz tone, encoded 20 ms at a time; RTP numbering starts just before the
// sequence-number and timestamp wraps.
std::vector<RtpPacket> record_opus_stream(uint32_t ssrc, uint16_t first_seq, uint32_t first_ts) {
  quorvel::rtc::OpusEncoder encoder;
  std::vector<RtpPacket> packets;
  for (int i = 0; i < 50; ++i) {
    std::vector<int16_t> samples(320);
    // The phase is computed from i * 320 + n, the position in the whole stream, so the tone runs
    // on without a jump between packets.
    for (int n = 0; n < 320; ++n)
      samples[n] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (i * 320 + n) / 16000.0));
    AudioFrame frame = AudioFrame::from_ndarray(samples, "s16", "mono");
    frame.sample_rate = 16000;
    frame.pts = i * 320;
    frame.time_base = Fraction{1, 16000};
    auto encoded = encoder.encode(MediaFrame(frame));
    EXPECT_EQ(encoded.payloads.size(), 1u);
    // RTP timestamps run at 48000 Hz whatever the sampling rate, so 20 ms are 960 units although
    // the frame holds 320 samples. Both additions wrap at the width of their field.
    RtpPacket p(96, uint16_add(first_seq, i), uint32_add(first_ts, int64_t{960} * i));
    p.ssrc = ssrc;
    p.payload = encoded.payloads.at(0);
    packets.push_back(std::move(p));
  }
  return packets;
}

}  // namespace

TEST_F(ReceiverTest, OpusStreamWithLossAndReorderingEndToEnd) {
  OpusAt16kMono settings;
  LogCapture log(spdlog::level::debug);
  const uint32_t media_ssrc = 0x1234ABCD;
  // Packet 5 gets number 65535 and packet 6 gets 0, so the loss falls on the sequence wrap. Packet
  // 10 has the last timestamp, 0xFFFFFFFF, and packet 11 has 959, so the swapped pair straddles
  // the timestamp wrap.
  const auto stream = record_opus_stream(media_ssrc, 65530, 0xFFFFFFFFu - 960 * 10);
  auto receiver = make();
  receiver->_set_rtcp_ssrc(555);

  std::vector<int64_t> pts;
  std::vector<size_t> frame_samples;
  double energy = 0;
  bool ended = false;
  uint64_t sr_ntp = 0;
  std::shared_ptr<RTCStatsReport> stats;

  run([&]() -> Awaitable<void> {
    co_await receiver->receive(audio_parameters(media_ssrc));
    // Moves the clock by one frame per delivery, so packets arrive evenly in the order given,
    // whatever their index.
    auto deliver = [&](int index) -> Awaitable<void> {
      clock.advance(0.02);
      co_await receiver->_handle_rtp_packet(stream[index], 0);
    };
    // 5 and 6 are lost, 10 and 11 arrive swapped.
    for (int i : std::vector<int>{0, 1, 2, 3, 4, 7, 8, 9, 11, 10, 12}) co_await deliver(i);
    co_await timer.elapse();  // first receiver report, with the loss
    // The sender answers the NACKs.
    for (int i : std::vector<int>{5, 6}) co_await deliver(i);
    for (int i = 13; i < 50; ++i) co_await deliver(i);

    // Taken right before the clock moves by 0.25 s, which gives the second report a delay of 16384
    // units.
    sr_ntp = datetime_to_ntp(clock.t);
    co_await receiver->_handle_rtcp_packet(sender_report(media_ssrc, sr_ntp, 50, 3000));
    clock.advance(0.25);
    co_await timer.elapse();  // second receiver report
    stats = co_await receiver->getStats();
    co_await receiver->stop();

    for (int i = 0; i < 100; ++i) {
      try {
        auto frame = co_await receiver->track()->recv();
        const auto& audio = std::get<AudioFrame>(frame);
        pts.push_back(audio.pts.value_or(-1));
        frame_samples.push_back(audio.data.size());
        // Sum of squares over all samples, used below to tell a tone from silence.
        for (int16_t v : audio.data) energy += double(v) * v;
      } catch (const MediaStreamError&) {
        ended = true;
        break;
      }
    }
  });

  // NACKs: the gap at 65535/0, then again with 4 when 5 came before it; numeric order.
  auto nacks = transport->rtcp_of<RtcpRtpfbPacket>();
  // Packet 7 has number 1 and reveals 65535 and 0. Packet 11 has number 5 and arrives before
  // number 4, which opens another gap, and the request then lists everything still missing. That
  // makes 2 + 3 = 5 requested numbers.
  ASSERT_EQ(nacks.size(), 2u);
  EXPECT_EQ(nacks[0].lost, (std::vector<uint16_t>{0, 65535}));
  EXPECT_EQ(nacks[1].lost, (std::vector<uint16_t>{0, 4, 65535}));
  for (const auto& n : nacks) {
    EXPECT_EQ(n.ssrc, 555u);
    EXPECT_EQ(n.media_ssrc, media_ssrc);
  }
  EXPECT_EQ(receiver->nack_count(), 5);

  // Receiver reports.
  auto rrs = transport->rtcp_of<RtcpRrPacket>();
  ASSERT_EQ(rrs.size(), 2u);
  ASSERT_EQ(rrs[0].reports.size(), 1u);
  ASSERT_EQ(rrs[1].reports.size(), 1u);
  const auto& first = rrs[0].reports[0];
  EXPECT_EQ(first.ssrc, media_ssrc);
  EXPECT_EQ(first.highest_sequence, 65536u + 6);  // seq 6 after one wrap
  EXPECT_EQ(first.packets_lost, 2);
  // Packets 0 to 12 were expected and 11 of them came, so 2 * 256 / 13 gives 39.
  EXPECT_EQ(first.fraction_lost, (2 << 8) / 13);
  EXPECT_EQ(first.lsr, 0u);
  EXPECT_EQ(first.dlsr, 0u);
  const auto& second = rrs[1].reports[0];
  // The last packet has number 65530 + 49 - 65536 = 43, after one wrap.
  EXPECT_EQ(second.highest_sequence, 65536u + 43);
  // The resent packets count as received, which brings the loss back to 0.
  EXPECT_EQ(second.packets_lost, 0);
  EXPECT_EQ(second.fraction_lost, 0);
  EXPECT_EQ(second.lsr, static_cast<uint32_t>((sr_ntp >> 16) & 0xFFFFFFFFu));
  EXPECT_EQ(second.dlsr, 16384u);
  // Steady 20 ms arrivals for 20 ms frames: the timestamp wrap adds no jitter.
  EXPECT_LT(second.jitter, 960u);

  // Statistics.
  ASSERT_TRUE(stats);
  auto inbound = stats->of_kind<RTCInboundRtpStreamStats>();
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0]->ssrc, media_ssrc);
  EXPECT_EQ(inbound[0]->packetsReceived, 50);
  EXPECT_EQ(inbound[0]->packetsLost, 0);
  EXPECT_EQ(inbound[0]->nackCount, 5);
  // No packet arrived between the second report and the statistics, so both show the same jitter.
  EXPECT_EQ(inbound[0]->jitter, static_cast<int64_t>(second.jitter));
  auto outbound = stats->of_kind<RTCRemoteOutboundRtpStreamStats>();
  ASSERT_EQ(outbound.size(), 1u);
  EXPECT_EQ(outbound[0]->packetsSent, 50);
  EXPECT_EQ(outbound[0]->bytesSent, 3000);
  EXPECT_TRUE(stats->contains("transport_77"));

  // Decoded frames on the track, in order on a timeline that starts at 0 and crosses the
  // timestamp wrap. The frames that piled up behind the retransmitted gap go out as soon as
  // it is filled, and the last frame too: each frame leaves as its packet arrives.
  EXPECT_TRUE(ended);
  ASSERT_EQ(pts.size(), 50u);
  for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i], static_cast<int64_t>(960 * i)) << i;
  for (size_t n : frame_samples) EXPECT_EQ(n, 320u);
  // A sine of amplitude 8000 has a mean square of 32 million, so the limit leaves ample room for
  // coding loss.
  EXPECT_GT(energy / (50 * 320), 1e6);  // the tone came through, not silence
  EXPECT_FALSE(log.contains(" x "));    // no packet dropped
  EXPECT_FALSE(log.contains("x decoding failed"));
}

// --- Loss patterns on a lossy link, in virtual time ------------------------------------------

namespace {

// The receiver's clock and its gap timer on one virtual timeline that the test moves forward.
class VirtualTime : public Clock {
 public:
  // Wall time and monotonic time are both derived from t, so the arrival times and the gap timer
  // cannot drift apart.
  DateTime now() const override {
    return DateTime(std::chrono::microseconds(static_cast<int64_t>((1.7e9 + t) * 1e6)));
  }
  MonotonicTime monotonic() const override {
    return MonotonicTime(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(t)));
  }
  // Registers the time at which it falls due and waits; advance_to() is what wakes it.
  Awaitable<void> sleep(double seconds) {
    auto wake = std::make_shared<Event>();
    _wakes.push_back({t + seconds, wake});
    co_await wake->wait();
  }
  // Moves to `until`, waking each sleep that falls due on the way at its own time.
  Awaitable<void> advance_to(double until) {
    while (true) {
      // Timers just created start (and ask for their sleep) first.
      for (int i = 0; i < 3; ++i) co_await quorvel::rtc::sleep(0);
      // The earliest sleep goes first, so timers run in the order of their due times even when one
      // call passes several of them.
      auto next = std::min_element(_wakes.begin(), _wakes.end(),
                                   [](const Wake& a, const Wake& b) { return a.due < b.due; });
      if (next == _wakes.end() || next->due > until) break;
      // A sleep may be due at or before the current time; the maximum keeps the timeline from
      // running backwards.
      t = std::max(t, next->due);
      // The event is copied out first because erasing the entry invalidates the iterator.
      auto wake = next->event;
      _wakes.erase(next);
      wake->set();
      for (int i = 0; i < 5; ++i) co_await quorvel::rtc::sleep(0);  // the woken timer runs
    }
    // With no more sleeps due, the rest of the way is covered in one step.
    t = std::max(t, until);
  }
  double t = 100;

 private:
  struct Wake {
    double due;
    std::shared_ptr<Event> event;
  };
  // Entries leave this list just in advance_to(), so a sleep cancelled by the receiver stays until
  // its time comes and then wakes nobody.
  std::vector<Wake> _wakes;
};

// One second of audio at 20 ms per packet.
constexpr int kStreamPackets = 50;
constexpr double kFrameS = 0.02;
// Added to each first transmission alike, so it shifts the arrivals without changing their
// spacing.
constexpr double kOneWayS = 0.01;
// From the NACK to the resent packet's arrival (off the 20 ms grid, so no arrival ties).
constexpr double kResendAfterS = 0.035;

// Describes what the link does to the stream and what the receiver should make of it, once without
// and once with resent packets.
struct LossPattern {
  std::string name;
  std::set<int> lost;          // packet indices lost on their first transmission
  std::map<int, int> delayed;  // index -> frames it arrives late by (reordering)
  // Without resends each lost packet ends as one concealed frame.
  int concealed_without_resend;
  int concealed_with_resend = 0;
  // Resent copies that arrive after their place was already concealed.
  int late_with_resend = 0;
  uint16_t first_seq = 1000;
};

struct LossRun {
  LossPattern pattern;
  bool resend;
};

void PrintTo(const LossRun& c, std::ostream* os) { *os << c.pattern.name << (c.resend ? "/resend" : ""); }

std::set<int> range(int from, int to) {
  std::set<int> out;
  for (int i = from; i <= to; ++i) out.insert(i);
  return out;
}

// In BurstOf20 packet 30 reveals the gap, and the copies come 35 ms later, after packet 31 but
// before 32. The buffer has 16 places, so holding 31 means that the oldest kept position is 31 -
// 16 + 1 = 16. Positions 10 to 15 are given up: six concealed frames, and six copies that come too
// late. The shorter bursts fit in the buffer and are filled completely when copies come.
const std::vector<LossPattern> kLossPatterns = {
    {"NoLoss", {}, {}, 0},
    {"Single", {10}, {}, 1},
    {"Every20th", {19, 39}, {}, 2},
    {"BurstOf2", range(10, 11), {}, 2},
    {"BurstOf5", range(10, 14), {}, 5},
    // Longer than the buffer: packets 30 and 31 need the room of the first six, whose resent
    // copies then come too late.
    {"BurstOf20", range(10, 29), {}, 20, 6, 6},
    // Sequence numbers 65535 and 0.
    {"AtTheSequenceWrap", {5, 6}, {}, 2, 0, 0, 65530},
    {"ReorderedByOne", {}, {{10, 1}}, 0},
    {"ReorderedByThree", {}, {{10, 3}}, 0},
    // Nothing arrives after the frames behind the gap: only the timer releases them.
    {"NearTheEnd", {47}, {}, 1},
};

// Runs each pattern twice, without and with resent copies.
std::vector<LossRun> loss_runs() {
  std::vector<LossRun> out;
  for (const auto& p : kLossPatterns)
    for (bool resend : {false, true}) out.push_back({p, resend});
  return out;
}

// One item as it goes to the decoder, with the virtual time at which the receiver let it go.
struct HandedOver {
  int64_t timestamp;
  bool concealed;
  double at;
};

}  // namespace

class ReceiverLossPatterns : public ReceiverTest, public ::testing::WithParamInterface<LossRun> {};

TEST_P(ReceiverLossPatterns, EveryFrameOutInTimeWithLossesConcealed) {
  const LossPattern& pattern = GetParam().pattern;
  const bool resend = GetParam().resend;
  OpusAt16kMono settings;
  const uint32_t ssrc = 0x5151;
  // This start lies 256 units below 2^31, so the second packet crosses the point where a signed
  // 32-bit timestamp would turn negative.
  const auto stream = record_opus_stream(ssrc, pattern.first_seq, 0x7FFFFF00u);

  LogCapture log(spdlog::level::debug);
  VirtualTime vt;
  std::vector<HandedOver> handed;
  RtpReceiverEnvironment e;
  e.clock = &vt;
  e.random = fixed_random(0x80);
  // The report timer is not released in this test, so no receiver reports go out; the gap timer
  // below follows the virtual time.
  e.sleep = [this](double s) { return timer.sleep(s); };
  e.gap_sleep = [&vt](double s) { return vt.sleep(s); };
  e.on_decoder_item = [&](const DecoderItem& item) {
    handed.push_back({item.frame.timestamp, item.concealed, vt.t});
  };
  RTCRtpReceiver receiver("audio", transport, e);
  receiver._track = std::make_shared<RemoteStreamTrack>("audio");
  receiver._set_rtcp_ssrc(555);

  // Arrival time -> packet index, in arrival order; resent copies join as the NACKs go out.
  std::multimap<double, int> arrivals;
  for (int i = 0; i < kStreamPackets; ++i) {
    if (pattern.lost.count(i)) continue;
    const int late_by = pattern.delayed.count(i) ? pattern.delayed.at(i) : 0;
    // The extra millisecond per frame puts a delayed packet just behind the one whose slot it
    // falls into: delayed by three, packet 10 arrives 3 ms after packet 13.
    arrivals.emplace(vt.t + i * kFrameS + kOneWayS + late_by * (kFrameS + 0.001), i);
  }
  std::map<int, double> first_arrival;
  std::set<uint16_t> resent;
  size_t nacks_seen = 0;
  std::vector<int64_t> pts;
  std::vector<size_t> samples;
  bool ended = false;

  run([&]() -> Awaitable<void> {
    co_await receiver.receive(audio_parameters(ssrc));
    while (!arrivals.empty()) {
      // The pair is copied, as the entry is erased on the next line.
      const auto [when, index] = *arrivals.begin();
      arrivals.erase(arrivals.begin());
      co_await vt.advance_to(when);
      // try_emplace keeps the first time. A reordered packet can arrive on its own and once more
      // as a resent copy, and delays are measured from the earlier arrival.
      first_arrival.try_emplace(index, vt.t);
      co_await receiver._handle_rtp_packet(stream[index], 0);
      const auto nacks = transport->rtcp_of<RtcpRtpfbPacket>();
      // The list is parsed afresh on each round, so this counter marks the requests that have
      // already been answered.
      for (; nacks_seen < nacks.size(); ++nacks_seen) {
        for (uint16_t seq : nacks[nacks_seen].lost) {
          // A number may be listed in several NACKs while it is missing, but one copy of it is
          // sent.
          if (!resend || !resent.insert(seq).second) continue;
          // The subtraction wraps at 16 bits: with a first number of 65530, number 0 gives index
          // 6.
          arrivals.emplace(vt.t + kResendAfterS, uint16_add(seq, -int64_t{pattern.first_seq}));
        }
      }
    }
    co_await vt.advance_to(vt.t + 1.0);  // any gap timer still pending runs out
    co_await receiver.stop();
    // Four times the packet count is far more than the frames expected, so the loop ends even if
    // too many come out.
    for (int i = 0; i < 4 * kStreamPackets; ++i) {
      try {
        auto frame = co_await receiver.track()->recv();
        const auto& audio = std::get<AudioFrame>(frame);
        pts.push_back(audio.pts.value_or(-1));
        samples.push_back(audio.data.size());
      } catch (const MediaStreamError&) {
        ended = true;
        break;
      }
    }
  });

  const int concealed = resend ? pattern.concealed_with_resend : pattern.concealed_without_resend;
  const int late = resend ? pattern.late_with_resend : 0;
  EXPECT_EQ(receiver.concealed_count(), concealed);
  EXPECT_EQ(receiver.late_count(), late);
  // The log line about a late packet must appear exactly when the counter says that there was one.
  EXPECT_EQ(log.contains("came after its gap was given up"), late > 0);

  // Every position of the stream once, in order on a continuous timeline: the packets that came
  // in time, and a concealed frame for each of the others.
  ASSERT_EQ(handed.size(), static_cast<size_t>(kStreamPackets));
  int concealed_items = 0;
  for (size_t k = 0; k < handed.size(); ++k) {
    EXPECT_EQ(handed[k].timestamp, static_cast<int64_t>(960 * k)) << k;
    concealed_items += handed[k].concealed ? 1 : 0;
  }
  EXPECT_EQ(concealed_items, concealed);

  // No frame waits longer than the bound after its packet arrived; the wait ends with the
  // disturbance, and the last frame goes out too.
  int last_disturbed = -1;
  for (int i : pattern.lost) last_disturbed = std::max(last_disturbed, i);
  for (const auto& [i, by] : pattern.delayed) last_disturbed = std::max(last_disturbed, i + by);
  for (size_t k = 0; k < handed.size(); ++k) {
    if (handed[k].concealed) continue;
    // There is one item per position, so the item's index is also its packet's index. Concealed
    // items were skipped above because some of them have no arrival.
    const double delay = handed[k].at - first_arrival.at(static_cast<int>(k));
    EXPECT_GE(delay, 0.0) << k;
    EXPECT_LE(delay, RTCRtpReceiver::GAP_WAIT_MAX_S + 1e-6) << k;
    // Seven frames are 140 ms, longer than the 120 ms cap on the wait. Beyond that point no gap
    // can hold anything back, and each packet has to leave at the very time it arrives.
    if (static_cast<int>(k) > last_disturbed + 7) {
      EXPECT_EQ(delay, 0.0) << k;
    }
  }

  // Decoded: frames out = packets in + concealed frames, 20 ms each, the last one included.
  EXPECT_TRUE(ended);
  ASSERT_EQ(pts.size(), static_cast<size_t>(kStreamPackets));
  for (size_t k = 0; k < pts.size(); ++k) EXPECT_EQ(pts[k], static_cast<int64_t>(960 * k)) << k;
  for (size_t n : samples) EXPECT_EQ(n, 320u);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiverLossPatterns, ::testing::ValuesIn(loss_runs()),
                         [](const auto& info) {
                           return info.param.pattern.name + (info.param.resend ? "_Resent" : "_NotResent");
                         });

// The wait may rest on two measurements of the round trip; an empty optional means that the source
// gives none.
struct GapWaitCase {
  std::string name;
  std::optional<double> nack_answered_after;  // a NACKed packet came this long after the NACK
  std::optional<double> source;               // the paired sender's round trip
  double wait;
};

void PrintTo(const GapWaitCase& c, std::ostream* os) { *os << c.name; }

class ReceiverGapWait : public ReceiverTest, public ::testing::WithParamInterface<GapWaitCase> {};

TEST_P(ReceiverGapWait, TwoRoundTripsAndAFrameWithinBounds) {
  const auto& c = GetParam();
  VirtualTime vt;
  RtpReceiverEnvironment e = env();
  e.clock = &vt;
  e.gap_sleep = [&vt](double s) { return vt.sleep(s); };
  RTCRtpReceiver receiver("audio", transport, e);
  receiver._track = std::make_shared<RemoteStreamTrack>("audio");
  receiver._set_rtcp_ssrc(555);
  // The lambda refers to the test parameter, which outlives the receiver.
  if (c.source) receiver._set_round_trip_source([&c] { return c.source; });
  run([&]() -> Awaitable<void> {
    co_await receiver.receive(audio_parameters());
    co_await receiver._handle_rtp_packet(rtp(1, 0), 0);
    co_await receiver._handle_rtp_packet(rtp(3, 1920), 0);  // NACK for 2
    if (c.nack_answered_after) {
      // Without this step packet 2 stays missing, and the round trip can come just from the paired
      // sender.
      co_await vt.advance_to(vt.t + *c.nack_answered_after);
      co_await receiver._handle_rtp_packet(rtp(2, 960), 0);
    }
    co_await receiver.stop();
  });
  EXPECT_NEAR(receiver.gap_wait(), c.wait, 1e-6);
}

// The wait is twice the round trip plus one 20 ms frame, kept between 0.04 and 0.12 s. A round
// trip of 0.03 gives 0.08; 0.005 gives 0.03 and is raised to 0.04; 0.2 gives 0.42 and is cut to
// 0.12. With both sources known the longer one counts, so 0.001 and 0.035 give 0.09. With none the
// longest wait applies.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiverGapWait,
    ::testing::Values(GapWaitCase{"NothingKnownWaitsTheLongest", {}, {}, 0.12},
                      GapWaitCase{"ShortRoundTripWaitsTheFloor", {}, 0.005, 0.04},
                      GapWaitCase{"FromTheSender", {}, 0.03, 0.08},
                      GapWaitCase{"LongRoundTripIsCapped", {}, 0.2, 0.12},
                      GapWaitCase{"FromTheNackAnswer", 0.025, {}, 0.07},
                      // A reordered packet answers quicker than the path: the longer one counts.
                      GapWaitCase{"LongerOfBoth", 0.001, 0.035, 0.09}),
    [](const auto& info) { return info.param.name; });
