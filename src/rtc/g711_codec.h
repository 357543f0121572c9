// G.711 mu-law (PCMU) and A-law (PCMA) at 8000 Hz mono. Encoders take s16 frames of any rate,
// mono or stereo, convert them to 8 kHz mono and give one payload per frame.
#pragma once

#include <cstdint>
#include <vector>

#include "rtc/av.h"
#include "rtc/codec_base.h"

namespace quorvel::rtc {

namespace g711 {
inline constexpr int SAMPLE_RATE = 8000;
inline constexpr Fraction TIME_BASE{1, 8000};
}  // namespace g711

std::uint8_t lin2ulaw(std::int16_t sample);
std::int16_t ulaw2lin(std::uint8_t code);
std::uint8_t lin2alaw(std::int16_t sample);
std::int16_t alaw2lin(std::uint8_t code);

class PcmEncoder : public Encoder {
 public:
  EncodeResult encode(const MediaFrame& frame, bool force_keyframe = false) override;
  EncodeResult pack(const Packet& packet) override;

 protected:
  virtual std::uint8_t convert(std::int16_t sample) const = 0;

 private:
  AudioResampler _resampler{"s16", "mono", g711::SAMPLE_RATE};
};

class PcmDecoder : public Decoder {
 public:
  // One mono frame of as many samples as the payload has bytes; pts = the frame's timestamp.
  std::vector<MediaFrame> decode(const EncodedFrame& frame) override;

 protected:
  virtual std::int16_t convert(std::uint8_t code) const = 0;
};

class PcmuEncoder : public PcmEncoder {
 protected:
  std::uint8_t convert(std::int16_t s) const override { return lin2ulaw(s); }
};
class PcmuDecoder : public PcmDecoder {
 protected:
  std::int16_t convert(std::uint8_t c) const override { return ulaw2lin(c); }
};
class PcmaEncoder : public PcmEncoder {
 protected:
  std::uint8_t convert(std::int16_t s) const override { return lin2alaw(s); }
};
class PcmaDecoder : public PcmDecoder {
 protected:
  std::int16_t convert(std::uint8_t c) const override { return alaw2lin(c); }
};

}  // namespace quorvel::rtc
