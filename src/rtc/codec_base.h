// The shapes every codec of the layer has: an encoder that turns a raw frame (or an
// already-encoded packet) into RTP payloads with a timestamp, and a decoder that turns one
// depayloaded frame from the jitter buffer into raw frames.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/errors.h"
#include "rtc/av.h"

namespace quorvel::rtc {

using Payload = std::vector<std::uint8_t>;

// One encoded frame as the decoder takes it: the jitter buffer's frame (data, timestamp).
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::int64_t timestamp = 0;
};

// (payloads, timestamp): the RTP payloads of one frame and the frame's RTP timestamp in the
// codec's clock, before the sender adds its random origin.
struct EncodeResult {
  std::vector<Payload> payloads;
  std::int64_t timestamp = 0;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Encodes a raw frame. ValueError for a frame kind or format the encoder does not take.
  virtual EncodeResult encode(const MediaFrame& frame, bool force_keyframe = false) = 0;
  // Packetises an already-encoded packet.
  virtual EncodeResult pack(const Packet& packet) = 0;
  // Encoders with a bitrate target (video) say so and let it be read and set, in bits/s.
  virtual bool has_target_bitrate() const { return false; }
  virtual int target_bitrate() const { return 0; }
  virtual void set_target_bitrate(int /*bitrate*/) {}
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Zero or more decoded frames. Malformed input fails with ValueError.
  virtual std::vector<MediaFrame> decode(const EncodedFrame& frame) = 0;
  // Stands in for a lost frame at frame.timestamp; frame.data is the packet that follows the
  // loss when its redundancy may be used, else empty. Decoders that cannot conceal give nothing.
  virtual std::vector<MediaFrame> conceal(const EncodedFrame& /*frame*/) { return {}; }
};

// The frame a video encoder takes: a yuv420p picture whose planes match its size; anything
// else fails with ValueError naming the codec ("VP8", "H.264").
const VideoFrame& video_encoder_input(const MediaFrame& media, const char* codec);

}  // namespace quorvel::rtc
