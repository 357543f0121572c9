/*
 * Checks the audio and video frame types, the audio level, time base conversion and the resampler
 * against worked values. Most tests build a frame from literal samples or from a size and compare
 * what comes back. The resampler test instead feeds one second of audio in 20 ms frames to one
 * resampler, since its filter state and timestamps carry over from frame to frame.
 */
#include "rtc/av.h"

#include <gtest/gtest.h>

#include <cmath>

#include "foundation/errors.h"

namespace quorvel::rtc {
namespace {

TEST(AudioFrameTest, NdarrayRoundTripAndCounts) {
  auto f = AudioFrame::from_ndarray({1, 2, 3, 4}, "s16", "stereo");
  EXPECT_EQ(f.channels(), 2);
  // Samples are counted per channel: four interleaved values in stereo make two.
  EXPECT_EQ(f.samples(), 2);
  EXPECT_EQ(f.to_ndarray(), (std::vector<std::int16_t>{1, 2, 3, 4}));
  // Three values cannot be shared out between two channels.
  EXPECT_THROW(AudioFrame::from_ndarray({1, 2, 3}, "s16", "stereo"), ValueError);
  EXPECT_THROW(AudioFrame::from_ndarray({1}, "flt", "mono"), ValueError);
  EXPECT_THROW(AudioFrame("s16", "5.1", 10), ValueError);
  EXPECT_EQ(AudioFrame("s16", "mono", 320).samples(), 320);
}

TEST(AudioLevelTest, Rfc6465Levels) {
  struct Case {
    std::vector<std::int16_t> samples;
    int level;
  };
  // The level is 20*log10(rms / 32767), rounded: a constant 1 gives about -90.3, hence -90.
  // Silence has no logarithm and takes the floor of -127.
  std::vector<Case> cases = {
      {std::vector<std::int16_t>(320, 0), -127},
      {{32767, -32767, 32767, -32767}, 0},
      {{-32768, -32768}, 0},                        // clamped to the overload point
      {std::vector<std::int16_t>(320, 3277), -20},  // 0.1 of full scale
      {std::vector<std::int16_t>(320, 1), -90},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compute_audio_level_dbov(AudioFrame::from_ndarray(c.samples)), c.level);
}

TEST(ConvertTimebaseTest, Rescales) {
  // One second at 48000 is 16000 ticks at 16000; below, 320 ticks of 1/16000 are 20 ms, which is
  // 1800 ticks at 90000.
  EXPECT_EQ(convert_timebase(48000, {1, 48000}, {1, 16000}), 16000);
  EXPECT_EQ(convert_timebase(320, {1, 16000}, {1, 90000}), 1800);
  EXPECT_EQ(convert_timebase(7, {1, 1000}, {1, 1000}), 7);
}

TEST(AudioResamplerTest, RateConversionLengthsAndTimestamps) {
  struct Case {
    int in_rate, out_rate;
    std::string in_layout, out_layout;
  };
  for (const auto& c : std::vector<Case>{{48000, 16000, "stereo", "mono"},
                                         {16000, 48000, "mono", "stereo"},
                                         {44100, 16000, "mono", "mono"},
                                         {8000, 48000, "mono", "mono"}}) {
    AudioResampler r("s16", c.out_layout, c.out_rate);
    int in_per_frame = c.in_rate / 50;  // 20 ms
    long total_in = 0, total_out = 0;
    // Empty until the first output frame, whose start is not checked; from then on each frame must
    // begin where the last one ended, without gap or overlap.
    std::optional<std::int64_t> expect_pts;
    for (int i = 0; i < 50; ++i) {
      AudioFrame f("s16", c.in_layout, in_per_frame);
      f.sample_rate = c.in_rate;
      f.time_base = {1, c.in_rate};
      f.pts = total_in;
      total_in += in_per_frame;
      for (auto& o : r.resample(f)) {
        EXPECT_EQ(o.sample_rate, c.out_rate);
        EXPECT_EQ(o.layout, c.out_layout);
        EXPECT_EQ(o.time_base, (Fraction{1, c.out_rate}));
        if (expect_pts) {
          EXPECT_EQ(o.pts, *expect_pts);
        }
        expect_pts = *o.pts + o.samples();
        total_out += o.samples();
      }
    }
    double expected = double(total_in) * c.out_rate / c.in_rate;
    // Only the filter's delay may be missing.
    EXPECT_LE(total_out, expected + 1) << c.in_rate << "->" << c.out_rate;
    // One percent of the output rate is 10 ms of audio, 160 samples at 16000.
    EXPECT_GE(total_out, expected - 0.01 * c.out_rate) << c.in_rate << "->" << c.out_rate;
  }
}

TEST(AudioResamplerTest, SameFormatPassesThrough) {
  AudioResampler r("s16", "mono", 16000);
  auto f = AudioFrame::from_ndarray({5, 6, 7});
  f.sample_rate = 16000;
  f.time_base = {1, 16000};
  f.pts = 100;
  auto out = r.resample(f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, f.data);
  EXPECT_EQ(out[0].pts, 100);
}

TEST(VideoFrameTest, PlaneSizes) {
  VideoFrame f(33, 17);
  EXPECT_EQ(f.planes[0].size(), 33u * 17u);
  // Chroma is halved in both directions and rounded up, so 33x17 gives 17x9.
  EXPECT_EQ(f.planes[1].size(), 17u * 9u);
  EXPECT_THROW(VideoFrame(0, 4), ValueError);
}

}  // namespace
}  // namespace quorvel::rtc
