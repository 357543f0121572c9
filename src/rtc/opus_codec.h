// Opus over libopus. The rate, channel count and frame length are read from the settings below
// each time an encoder or decoder is made (and each time a frame is built), so a program that
// runs Opus at another rate sets them once, before it makes any codec.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/av.h"
#include "rtc/codec_base.h"

namespace quorvel::rtc {

namespace opus {
// Defaults: 48000 Hz, 2 channels, 960 samples (20 ms), 1/48000, "stereo".
extern int SAMPLE_RATE;
extern int CHANNELS;
extern int SAMPLES_PER_FRAME;
extern Fraction TIME_BASE;
extern std::string LAYOUT;
}  // namespace opus

// Encodes audio frames of any rate and of mono or stereo layout: they are converted to the
// configured rate and layout and cut into frames of SAMPLES_PER_FRAME samples, one payload each;
// the timestamp is that of the first payload, in 1/SAMPLE_RATE.
class OpusEncoder : public Encoder {
 public:
  OpusEncoder();
  ~OpusEncoder() override;
  EncodeResult encode(const MediaFrame& frame, bool force_keyframe = false) override;
  EncodeResult pack(const Packet& packet) override;

 private:
  void* _encoder = nullptr;  // libopus encoder state
  int _rate, _channels, _samples_per_frame;
  Fraction _time_base;
  AudioResampler _resampler;
  std::vector<std::int16_t> _pending;  // interleaved samples not yet encoded
  std::int64_t _pending_ts = 0;        // timestamp of the first pending sample
  std::vector<unsigned char> _out;
};

// Decodes one packet into one frame of SAMPLES_PER_FRAME samples at the configured rate and
// layout, pts = the frame's timestamp. A packet that does not decode to exactly that many samples
// fails with ValueError. An empty packet gives a concealment frame.
class OpusDecoder : public Decoder {
 public:
  OpusDecoder();
  ~OpusDecoder() override;
  std::vector<MediaFrame> decode(const EncodedFrame& frame) override;
  // Packet-loss concealment for one frame, or the in-band FEC of the following packet when
  // frame.data holds it (libopus conceals by itself when that packet carries none).
  std::vector<MediaFrame> conceal(const EncodedFrame& frame) override;

 private:
  std::vector<MediaFrame> _decode(const EncodedFrame& frame, int decode_fec);
  void* _decoder = nullptr;  // libopus decoder state
  int _rate, _channels, _samples_per_frame;
  Fraction _time_base;
  std::string _layout;
};

}  // namespace quorvel::rtc
