/*
 * Checks and fills raw s16 audio and yuv420p video frames, measures loudness, and converts audio
 * through libswresample. layout_channels is the one place that turns a layout name into a channel
 * count, and the buffer sizes and sample counts here rest on it. An AudioResampler carries its
 * conversion context and time stamp state from call to call, so the frames of one stream must go
 * through the same object in order.
 */
#include "rtc/av.h"

#include <cmath>
#include <limits>

#include "foundation/errors.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace quorvel::rtc {

// Halves round away from zero, and the PASS_MINMAX flag lets INT64_MIN and INT64_MAX through
// unscaled. Example: 960 in 1/48000 becomes 1800 in 1/90000.
std::int64_t convert_timebase(std::int64_t pts, Fraction from, Fraction to) {
  if (from == to) return pts;
  AVRational a{static_cast<int>(from.num), static_cast<int>(from.den)};
  AVRational b{static_cast<int>(to.num), static_cast<int>(to.den)};
  return av_rescale_q_rnd(pts, a, b, static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

int layout_channels(const std::string& layout) {
  if (layout == "mono") return 1;
  if (layout == "stereo") return 2;
  throw ValueError("unsupported audio layout " + layout);
}

namespace {
void check_format(const std::string& format) {
  if (format != "s16") throw ValueError("unsupported audio format " + format);
}
}  // namespace

AudioFrame::AudioFrame(std::string format_, std::string layout_, int samples_)
    : format(std::move(format_)), layout(std::move(layout_)) {
  check_format(format);
  if (samples_ < 0) throw ValueError("negative sample count");
  data.assign(static_cast<std::size_t>(samples_) * layout_channels(layout), 0);
}

AudioFrame AudioFrame::from_ndarray(std::vector<std::int16_t> samples_, std::string format_,
                                    std::string layout_) {
  check_format(format_);
  int ch = layout_channels(layout_);
  if (samples_.size() % ch != 0) throw ValueError("sample count is not a multiple of the channel count");
  // Only format, layout and data are filled: rate and time base keep the 48000 defaults and pts
  // stays unset until the caller assigns them.
  AudioFrame f;
  f.format = std::move(format_);
  f.layout = std::move(layout_);
  f.data = std::move(samples_);
  return f;
}

int AudioFrame::channels() const { return layout_channels(layout); }
int AudioFrame::samples() const { return static_cast<int>(data.size()) / channels(); }

VideoFrame::VideoFrame(int width_, int height_) : width(width_), height(height_) {
  if (width_ <= 0 || height_ <= 0) throw ValueError("video frame size must be positive");
  // Luma 16 and chroma 128 are black in limited-range YUV. Chroma sizes round up, so a 5x3 frame
  // gets 3x2 chroma planes.
  planes[0].assign(static_cast<std::size_t>(width) * height, 16);
  planes[1].assign(static_cast<std::size_t>(chroma_width()) * chroma_height(), 128);
  planes[2].assign(static_cast<std::size_t>(chroma_width()) * chroma_height(), 128);
}

int compute_audio_level_dbov(const AudioFrame& frame) {
  constexpr double kMaxSample = 32767.0;
  constexpr int kMin = -127, kMax = 0;
  if (frame.data.empty()) return kMin;
  double sum = 0;
  for (std::int16_t v : frame.data) sum += static_cast<double>(v) * v;
  double rms = std::sqrt(sum / static_cast<double>(frame.data.size()));
  // Zero RMS is caught first because log10(0) is minus infinity. An RMS of 16384 gives about
  // -6.02, returned as -6; a frame full of -32768 lands just above 0 and is clamped.
  double db = rms > 0 ? 20.0 * std::log10(rms / kMaxSample) : kMin;
  if (db < kMin) db = kMin;
  if (db > kMax) db = kMax;
  return static_cast<int>(std::nearbyint(db));
}

// ---------------------------------------------------------------------------------------------

struct AudioResampler::Impl {
  SwrContext* swr = nullptr;
  int in_rate = 0;
  std::string in_layout;
  bool passthrough = false;
  std::optional<std::int64_t> next_pts;  // in 1/out rate
  // In the input's time base, unlike next_pts: the stamp the next frame carries if there is no
  // gap.
  std::optional<std::int64_t> expected_in_pts;

  ~Impl() { swr_free(&swr); }
};

AudioResampler::AudioResampler(std::string format, std::string layout, int rate)
    : _format(std::move(format)), _layout(std::move(layout)), _rate(rate), _impl(std::make_unique<Impl>()) {
  check_format(_format);
  // Called only for its exception, so a bad layout fails at construction.
  layout_channels(_layout);
  if (rate <= 0) throw ValueError("sample rate must be positive");
}

AudioResampler::~AudioResampler() = default;

std::vector<AudioFrame> AudioResampler::resample(const AudioFrame& frame) {
  check_format(frame.format);
  const int in_ch = frame.channels();
  const int out_ch = layout_channels(_layout);
  if (frame.sample_rate <= 0) throw ValueError("sample rate must be positive");
  Impl& im = *_impl;

  if (im.in_rate != frame.sample_rate || im.in_layout != frame.layout) {
    // Freeing the old context drops samples it still held back; swr_free also resets the pointer
    // to null.
    swr_free(&im.swr);
    im.in_rate = frame.sample_rate;
    im.in_layout = frame.layout;
    im.passthrough = (frame.sample_rate == _rate && frame.layout == _layout);
    if (!im.passthrough) {
      AVChannelLayout in_l, out_l;
      av_channel_layout_default(&in_l, in_ch);
      av_channel_layout_default(&out_l, out_ch);
      int rc = swr_alloc_set_opts2(&im.swr, &out_l, AV_SAMPLE_FMT_S16, _rate, &in_l, AV_SAMPLE_FMT_S16,
                                   frame.sample_rate, 0, nullptr);
      if (rc < 0 || !im.swr || swr_init(im.swr) < 0) {
        swr_free(&im.swr);
        throw ValueError("cannot set up the audio resampler");
      }
    }
  }

  // Output time stamps continue sample by sample; a gap in the input restarts them.
  if (frame.pts) {
    // Example: input with pts 320 in 1/16000 starts a 48 kHz output at 960, and its 320 samples
    // per channel make 640 the expected next stamp. A frame without pts skips this, and its output
    // continues from next_pts if that is set.
    if (!im.next_pts || !im.expected_in_pts || *im.expected_in_pts != *frame.pts)
      im.next_pts = convert_timebase(*frame.pts, frame.time_base, Fraction{1, _rate});
    im.expected_in_pts =
        *frame.pts + convert_timebase(frame.samples(), Fraction{1, frame.sample_rate}, frame.time_base);
  }

  AudioFrame out;
  out.format = _format;
  out.layout = _layout;
  out.sample_rate = _rate;
  out.time_base = Fraction{1, _rate};

  if (im.passthrough) {
    out.data = frame.data;
  } else {
    int in_samples = frame.samples();
    // Upper bound per channel, counting samples buffered from earlier calls; the vector is trimmed
    // to the real count n afterwards.
    int cap = swr_get_out_samples(im.swr, in_samples);
    if (cap < 0) throw ValueError("audio resampler failed");
    out.data.resize(static_cast<std::size_t>(cap) * out_ch);
    std::uint8_t* out_planes[1] = {reinterpret_cast<std::uint8_t*>(out.data.data())};
    const std::uint8_t* in_planes[1] = {reinterpret_cast<const std::uint8_t*>(frame.data.data())};
    int n = swr_convert(im.swr, out_planes, cap, in_planes, in_samples);
    if (n < 0) throw ValueError("audio resampler failed");
    out.data.resize(static_cast<std::size_t>(n) * out_ch);
  }

  std::vector<AudioFrame> result;
  // The resampler may hold back a short input entirely for its filter; no frame is returned then
  // and next_pts does not move.
  if (out.data.empty()) return result;
  if (im.next_pts) {
    out.pts = *im.next_pts;
    *im.next_pts += out.samples();
  }
  result.push_back(std::move(out));
  return result;
}

}  // namespace quorvel::rtc
