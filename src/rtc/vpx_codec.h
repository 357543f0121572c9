// VP8 over libvpx, with the RTP payload descriptor of RFC 7741.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rtc/av.h"
#include "rtc/codec_base.h"

namespace quorvel::rtc {

inline constexpr Fraction VIDEO_TIME_BASE{1, 90000};

// The VP8 payload descriptor at the start of each RTP payload.
struct VpxPayloadDescriptor {
  int partition_start = 0;
  int partition_id = 0;
  std::optional<int> picture_id;  // 7 or 15 bits
  std::optional<int> tl0picidx;
  std::optional<std::pair<int, int>> tid;  // (TID, Y)
  std::optional<int> keyidx;

  std::vector<std::uint8_t> serialize() const;
  // The descriptor and the offset of the VP8 data after it. ValueError when truncated.
  static std::pair<VpxPayloadDescriptor, std::size_t> parse(const std::uint8_t* data, std::size_t size);
};

// The VP8 data of one RTP payload, the descriptor removed. ValueError when malformed.
std::vector<std::uint8_t> vp8_depayload(const std::vector<std::uint8_t>& payload);

// Splits one encoded VP8 frame into payloads of at most PACKET_MAX bytes, each with a
// descriptor carrying picture_id; the first marks the partition start.
std::vector<Payload> vp8_packetize(const std::vector<std::uint8_t>& buffer, int picture_id);

class Vp8Encoder : public Encoder {
 public:
  static constexpr int PACKET_MAX = 1300;
  static constexpr int DEFAULT_BITRATE = 500000;
  static constexpr int MIN_BITRATE = 250000;
  static constexpr int MAX_BITRATE = 1500000;

  Vp8Encoder();
  ~Vp8Encoder() override;
  // A yuv420p video frame; timestamp in 1/90000.
  EncodeResult encode(const MediaFrame& frame, bool force_keyframe = false) override;
  // An already-encoded VP8 frame.
  EncodeResult pack(const Packet& packet) override;
  bool has_target_bitrate() const override { return true; }
  int target_bitrate() const override { return _target_bitrate; }
  // Clamped to MIN_BITRATE..MAX_BITRATE; applied at the next frame.
  void set_target_bitrate(int bitrate) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
  int _picture_id;
  int _target_bitrate = DEFAULT_BITRATE;
  bool _update_config_needed = false;
};

class Vp8Decoder : public Decoder {
 public:
  Vp8Decoder();
  ~Vp8Decoder() override;
  // The decoded yuv420p frames, pts = the frame's timestamp. ValueError when undecodable.
  std::vector<MediaFrame> decode(const EncodedFrame& frame) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace quorvel::rtc
