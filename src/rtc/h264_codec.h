// H.264 over FFmpeg's libavcodec (encoding through libx264 when the library has it), with the
// RTP payload format of RFC 6184: single NAL units, STAP-A aggregates and FU-A fragments.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rtc/av.h"
#include "rtc/codec_base.h"

namespace quorvel::rtc {

// The Annex B byte stream of one H.264 frame (NAL units after 3- or 4-byte start codes), from
// the payloads of one RTP packet. ValueError when malformed or of an unsupported NAL type.
std::vector<std::uint8_t> h264_depayload(const std::vector<std::uint8_t>& payload);

// The NAL units of an Annex B byte stream, start codes removed.
std::vector<std::vector<std::uint8_t>> h264_split_bitstream(const std::vector<std::uint8_t>& buffer);

// RTP payloads of at most H264Encoder::PACKET_MAX bytes for a sequence of NAL units: small
// neighbours aggregated into STAP-A, large units cut into FU-A fragments.
std::vector<Payload> h264_packetize(const std::vector<std::vector<std::uint8_t>>& nal_units);

class H264Encoder : public Encoder {
 public:
  static constexpr int PACKET_MAX = 1300;
  static constexpr int DEFAULT_BITRATE = 1000000;
  static constexpr int MIN_BITRATE = 500000;
  static constexpr int MAX_BITRATE = 3000000;
  static constexpr int MAX_FRAME_RATE = 30;

  H264Encoder();
  ~H264Encoder() override;
  // A yuv420p frame. Fails with ValueError when this system's libavcodec has no usable H.264
  // encoder (the first encode opens it).
  EncodeResult encode(const MediaFrame& frame, bool force_keyframe = false) override;
  // An already-encoded Annex B frame.
  EncodeResult pack(const Packet& packet) override;
  bool has_target_bitrate() const override { return true; }
  int target_bitrate() const override { return _target_bitrate; }
  void set_target_bitrate(int bitrate) override;

  // True when an H.264 encoder can be opened here.
  static bool available();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
  int _target_bitrate = DEFAULT_BITRATE;
};

class H264Decoder : public Decoder {
 public:
  H264Decoder();
  ~H264Decoder() override;
  // Decoded frames (zero while the decoder waits for a key frame); ValueError on bad input.
  std::vector<MediaFrame> decode(const EncodedFrame& frame) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace quorvel::rtc
