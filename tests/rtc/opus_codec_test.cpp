#include "rtc/opus_codec.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <complex>
#include <vector>

namespace quorvel::rtc {
namespace {

// Sets the Opus settings the way the voice session does and restores the defaults afterwards.
class Opus16kMono : public ::testing::Test {
 protected:
  void SetUp() override {
    opus::CHANNELS = 1;
    opus::SAMPLE_RATE = 16000;
    opus::SAMPLES_PER_FRAME = 320;
    opus::TIME_BASE = Fraction{1, 16000};
    opus::LAYOUT = "mono";
  }
  void TearDown() override {
    opus::CHANNELS = 2;
    opus::SAMPLE_RATE = 48000;
    opus::SAMPLES_PER_FRAME = 960;
    opus::TIME_BASE = Fraction{1, 48000};
    opus::LAYOUT = "stereo";
  }
};

AudioFrame tone(double freq, int rate, int samples, std::int64_t pts, double amplitude = 12000) {
  std::vector<std::int16_t> s(samples);
  for (int i = 0; i < samples; ++i)
    s[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * freq * (pts + i) / rate));
  AudioFrame f = AudioFrame::from_ndarray(std::move(s), "s16", "mono");
  f.sample_rate = rate;
  f.time_base = Fraction{1, rate};
  f.pts = pts;
  return f;
}

// Frequency (Hz) of the strongest bin of a plain DFT over whole-Hz steps in [lo, hi].
double dominant_frequency(const std::vector<std::int16_t>& s, int rate, int lo, int hi) {
  double best_f = 0, best = -1;
  for (int f = lo; f <= hi; f += 5) {
    std::complex<double> acc = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
      acc += std::polar(static_cast<double>(s[i]), -2 * M_PI * f * i / rate);
    if (std::abs(acc) > best) {
      best = std::abs(acc);
      best_f = f;
    }
  }
  return best_f;
}

TEST_F(Opus16kMono, ToneSurvivesRoundTripWithFrameTimestamps) {
  OpusEncoder enc;
  OpusDecoder dec;
  std::vector<std::int16_t> decoded;
  for (int i = 0; i < 50; ++i) {
    auto [payloads, ts] = enc.encode(tone(440, 16000, 320, 320 * (i + 1)));
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(ts, 320 * (i + 1));
    auto frames = dec.decode(EncodedFrame{payloads[0], ts});
    ASSERT_EQ(frames.size(), 1u);
    const auto& f = std::get<AudioFrame>(frames[0]);
    EXPECT_EQ(f.samples(), 320);
    EXPECT_EQ(f.layout, "mono");
    EXPECT_EQ(f.sample_rate, 16000);
    EXPECT_EQ(f.time_base, (Fraction{1, 16000}));
    EXPECT_EQ(f.pts, ts);
    decoded.insert(decoded.end(), f.data.begin(), f.data.end());
  }
  // Skip the codec's start-up, look at the last half second.
  std::vector<std::int16_t> tail(decoded.end() - 8000, decoded.end());
  EXPECT_NEAR(dominant_frequency(tail, 16000, 100, 2000), 440, 10);
  double rms = 0;
  for (auto v : tail) rms += double(v) * v;
  EXPECT_GT(std::sqrt(rms / tail.size()), 3000);
}

TEST_F(Opus16kMono, OtherRatesAreResampledAndCutIntoFrames) {
  OpusEncoder enc;
  std::size_t payloads = 0;
  std::int64_t first_ts = -1;
  // 48 kHz stereo input in 10 ms pieces: two pieces make one 20 ms payload.
  for (int i = 0; i < 20; ++i) {
    AudioFrame f("s16", "stereo", 480);
    f.sample_rate = 48000;
    f.time_base = Fraction{1, 48000};
    f.pts = 480 * i;
    auto r = enc.encode(f);
    if (first_ts < 0 && !r.payloads.empty()) first_ts = r.timestamp;
    payloads += r.payloads.size();
  }
  EXPECT_GE(payloads, 9u);
  EXPECT_LE(payloads, 10u);
  EXPECT_EQ(first_ts, 0);
}

TEST_F(Opus16kMono, DecoderRejectsWrongLengthsAndGarbageCleanly) {
  OpusDecoder dec;
  // A 40 ms packet (TOC config 11, code 0 is 20 ms; code 1 two frames) does not fit one frame.
  opus::SAMPLES_PER_FRAME = 320;
  OpusEncoder enc;
  auto [payloads, ts] = enc.encode(tone(440, 16000, 320, 0));
  std::vector<std::uint8_t> two_frames = payloads[0];
  two_frames[0] = static_cast<std::uint8_t>((two_frames[0] & 0xFC) | 0x01);  // code 1: two equal frames
  std::vector<std::uint8_t> body(payloads[0].begin() + 1, payloads[0].end());
  two_frames.insert(two_frames.end(), body.begin(), body.end());
  EXPECT_THROW(dec.decode(EncodedFrame{two_frames, 0}), ValueError);
  std::vector<std::vector<std::uint8_t>> garbage = {
      {0xFF}, {0xFF, 0xFF, 0xFF}, {0x03}, {0x0B, 0xFF, 0xFF, 0xFF, 0xFF}};
  for (const auto& g : garbage) {
    try {
      auto frames = dec.decode(EncodedFrame{g, 0});
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(std::get<AudioFrame>(frames[0]).samples(), 320);
    } catch (const ValueError&) {
    }
  }
  // An empty packet conceals a lost one.
  EXPECT_EQ(dec.decode(EncodedFrame{{}, 0}).size(), 1u);
}

TEST_F(Opus16kMono, PackKeepsPayloadAndRescalesTimestamp) {
  OpusEncoder enc;
  Packet p{{1, 2, 3}, 48000, Fraction{1, 48000}};
  auto r = enc.pack(p);
  ASSERT_EQ(r.payloads.size(), 1u);
  EXPECT_EQ(r.payloads[0], (Payload{1, 2, 3}));
  EXPECT_EQ(r.timestamp, 16000);
}

double rms_of(const std::vector<std::int16_t>& s) {
  double sum = 0;
  for (auto v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// A lost frame in the middle of a tone: concealment keeps the frame's length, pts and tone,
// from the decoder's history alone or from the redundancy in the packet that follows the loss.
TEST_F(Opus16kMono, LostFrameIsConcealedWithItsTimestamp) {
  // A sender with in-band redundancy (what many peers send), and one without (our own).
  int error = 0;
  ::OpusEncoder* fec_encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  ASSERT_EQ(error, OPUS_OK);
  opus_encoder_ctl(fec_encoder, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(fec_encoder, OPUS_SET_PACKET_LOSS_PERC(20));
  opus_encoder_ctl(fec_encoder, OPUS_SET_BITRATE(24000));
  std::vector<std::vector<unsigned char>> packets;
  for (int i = 0; i < 30; ++i) {
    const AudioFrame f = tone(440, 16000, 320, 320 * i, 8000);
    std::vector<unsigned char> out(1500);
    const int n = opus_encode(fec_encoder, f.data.data(), 320, out.data(), static_cast<opus_int32>(out.size()));
    ASSERT_GT(n, 0);
    out.resize(static_cast<std::size_t>(n));
    packets.push_back(std::move(out));
  }
  opus_encoder_destroy(fec_encoder);

  for (bool use_next_packet : {false, true}) {
    SCOPED_TRACE(use_next_packet ? "redundancy of the next packet" : "concealment");
    OpusDecoder dec;
    for (int i = 0; i < 20; ++i) dec.decode(EncodedFrame{packets[i], 320 * i});
    // Frame 20 is lost.
    EncodedFrame lost{use_next_packet ? packets[21] : std::vector<std::uint8_t>{}, 320 * 20};
    auto frames = dec.conceal(lost);
    ASSERT_EQ(frames.size(), 1u);
    const auto& f = std::get<AudioFrame>(frames[0]);
    EXPECT_EQ(f.samples(), 320);
    EXPECT_EQ(f.pts, 320 * 20);
    EXPECT_NEAR(dominant_frequency(f.data, 16000, 100, 2000), 440, 10);
    EXPECT_GT(rms_of(f.data), 1500);
    // The next packet still decodes as itself.
    auto next = dec.decode(EncodedFrame{packets[21], 320 * 21});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_GT(rms_of(std::get<AudioFrame>(next[0]).data), 1500);
  }
}

TEST(OpusDefaults, StackDefaultsAre48kStereo) {
  EXPECT_EQ(opus::SAMPLE_RATE, 48000);
  EXPECT_EQ(opus::CHANNELS, 2);
  EXPECT_EQ(opus::SAMPLES_PER_FRAME, 960);
  EXPECT_EQ(opus::LAYOUT, "stereo");
  OpusEncoder enc;
  OpusDecoder dec;
  // Mono input is converted to the stereo layout.
  auto r = enc.encode(tone(440, 48000, 960, 0));
  ASSERT_EQ(r.payloads.size(), 1u);
  auto frames = dec.decode(EncodedFrame{r.payloads[0], 0});
  EXPECT_EQ(std::get<AudioFrame>(frames[0]).layout, "stereo");
  EXPECT_EQ(std::get<AudioFrame>(frames[0]).samples(), 960);
  EXPECT_THROW(enc.encode(MediaFrame{VideoFrame(16, 16)}), ValueError);
}

}  // namespace
}  // namespace quorvel::rtc
