// Raw media frames of the WebRTC layer, shaped like FFmpeg's frames: audio as
// packed signed 16-bit samples, video as yuv420p planes, already-encoded packets, and audio
// resampling over libswresample.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::rtc {

// A rational number: the time base of frames and packets.
struct Fraction {
  std::int64_t num = 1;
  std::int64_t den = 1;
  double value() const { return static_cast<double>(num) / static_cast<double>(den); }
  bool operator==(const Fraction&) const = default;
};

// Rescales a time stamp from one time base to another, rounding to nearest.
std::int64_t convert_timebase(std::int64_t pts, Fraction from, Fraction to);

// Number of channels of a layout name: "mono" 1, "stereo" 2; ValueError otherwise.
int layout_channels(const std::string& layout);

// Audio frame: format "s16" (packed), layout "mono" or "stereo", samples interleaved.
class AudioFrame {
 public:
  AudioFrame() = default;
  // samples zero-filled samples per channel.
  AudioFrame(std::string format, std::string layout, int samples);

  // From interleaved samples (for mono simply the samples).
  static AudioFrame from_ndarray(std::vector<std::int16_t> data, std::string format = "s16",
                                 std::string layout = "mono");
  // The interleaved samples.
  const std::vector<std::int16_t>& to_ndarray() const { return data; }

  int channels() const;
  // Samples per channel.
  int samples() const;

  std::string format = "s16";
  std::string layout = "mono";
  int sample_rate = 48000;
  std::optional<std::int64_t> pts;
  Fraction time_base{1, 48000};
  std::vector<std::int16_t> data;
};

// Video frame: yuv420p, planes of width x height luma and half-size (rounded up) chroma.
class VideoFrame {
 public:
  VideoFrame() = default;
  // A black frame.
  VideoFrame(int width, int height);

  int width = 0;
  int height = 0;
  std::string format = "yuv420p";
  std::optional<std::int64_t> pts;
  Fraction time_base{1, 90000};
  // planes[0] Y (stride width), planes[1] U and planes[2] V (stride (width + 1) / 2).
  std::vector<std::uint8_t> planes[3];

  int chroma_width() const { return (width + 1) / 2; }
  int chroma_height() const { return (height + 1) / 2; }
};

// An already-encoded packet, handed to an encoder's pack().
struct Packet {
  std::vector<std::uint8_t> data;
  std::optional<std::int64_t> pts;
  Fraction time_base{1, 90000};
};

// What a track gives and a decoder returns; std::monostate stands for "none".
using MediaFrame = std::variant<std::monostate, AudioFrame, VideoFrame, Packet>;

// Audio level of a frame in dBov (RFC 6465 Appendix A): 20 log10 of the RMS relative to 32767,
// clamped to -127..0 and rounded (ties to even); -127 for silence.
int compute_audio_level_dbov(const AudioFrame& frame);

// Converts s16 audio frames to the given format, layout and rate. The conversion is set up from
// the first frame and again whenever the input rate or layout changes. Output time stamps are
// in 1/rate and continue sample by sample from the first input's time stamp.
class AudioResampler {
 public:
  AudioResampler(std::string format = "s16", std::string layout = "mono", int rate = 48000);
  ~AudioResampler();
  AudioResampler(const AudioResampler&) = delete;
  AudioResampler& operator=(const AudioResampler&) = delete;

  std::vector<AudioFrame> resample(const AudioFrame& frame);

  const std::string& format() const { return _format; }
  const std::string& layout() const { return _layout; }
  int rate() const { return _rate; }

 private:
  struct Impl;
  std::string _format;
  std::string _layout;
  int _rate;
  std::unique_ptr<Impl> _impl;
};

}  // namespace quorvel::rtc
