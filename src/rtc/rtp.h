// RTP packets (RFC 3550) with header extensions (RFC 8285) and RTX wrapping (RFC 4588).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::rtc {

using Bytes = std::vector<uint8_t>;

// Retransmission window: the NACK generator's range and the sender's history slots.
inline constexpr int RTP_HISTORY_SIZE = 32;
inline constexpr size_t RTP_HEADER_LENGTH = 12;

inline constexpr const char* URI_MID = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr const char* URI_RTP_STREAM_ID = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr const char* URI_REPAIRED_RTP_STREAM_ID =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr const char* URI_ABS_SEND_TIME = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr const char* URI_TOFFSET = "urn:ietf:params:rtp-hdrext:toffset";
inline constexpr const char* URI_AUDIO_LEVEL = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr const char* URI_TRANSPORT_CC =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// RFC 6464 client-to-mixer audio level: voice-activity flag and level in -dBov (0 to 127).
struct AudioLevel {
  bool vad = false;
  int level = 0;
  bool operator==(const AudioLevel&) const = default;
};

// One header extension element as it appears on the wire.
struct RawHeaderExtension {
  int id = 0;
  Bytes value;
  bool operator==(const RawHeaderExtension&) const = default;
};

// The header-extension values of one packet. A value is written only when it is set and the
// map gives its URI an id. Elements whose id the map does not name are kept in raw.
struct HeaderExtensions {
  std::optional<uint32_t> abs_send_time;  // 24 bits: 6.18 fixed-point seconds
  std::optional<AudioLevel> audio_level;
  std::optional<std::string> mid;
  std::optional<std::string> repaired_rtp_stream_id;
  std::optional<std::string> rtp_stream_id;
  std::optional<int32_t> transmission_offset;  // signed 24 bits
  std::optional<uint16_t> transport_sequence_number;
  std::vector<RawHeaderExtension> raw;
  bool operator==(const HeaderExtensions&) const = default;
};

// Parses the extension block of a packet: profile 0xBEDE (one-byte) or 0x1000..0x100F
// (two-byte). Other profiles give no elements. Fails with ValueError on a truncated element.
std::vector<RawHeaderExtension> unpack_header_extensions(uint16_t profile, std::span<const uint8_t> value);
// Serialises elements, one-byte form when every id is 1..14 and every length 1..16, else the
// two-byte form; padded to 32 bits. Returns (0, {}) for no elements.
std::pair<uint16_t, Bytes> pack_header_extensions(const std::vector<RawHeaderExtension>& extensions);

// Maps extension URIs to their negotiated ids.
class HeaderExtensionsMap {
 public:
  // (id, uri) pairs; unknown URIs are ignored, a later pair for the same URI wins.
  void configure(const std::vector<std::pair<int, std::string>>& extensions);
  // Anything with a headerExtensions list whose entries have id and uri (the RTP parameters).
  template <class Parameters>
  requires requires(const Parameters& p) { p.headerExtensions.begin()->uri; }
  void configure(const Parameters& parameters) {
    std::vector<std::pair<int, std::string>> pairs;
    for (const auto& ext : parameters.headerExtensions) pairs.emplace_back(ext.id, ext.uri);
    configure(pairs);
  }

  // Decodes the extension block of a received packet.
  HeaderExtensions get(uint16_t profile, std::span<const uint8_t> value) const;
  // Encodes the values that have an id here; returns (profile, value) as for pack_header_extensions.
  std::pair<uint16_t, Bytes> set(const HeaderExtensions& values) const;

  // The id of a known URI, 0 when none.
  int id_of(const std::string& uri) const;

 private:
  int _abs_send_time = 0;
  int _audio_level = 0;
  int _mid = 0;
  int _repaired_rtp_stream_id = 0;
  int _rtp_stream_id = 0;
  int _transmission_offset = 0;
  int _transport_sequence_number = 0;
};

struct RtpPacket {
  RtpPacket() = default;
  RtpPacket(int payload_type_, uint16_t sequence_number_, uint32_t timestamp_)
      : payload_type(static_cast<uint8_t>(payload_type_)),
        sequence_number(sequence_number_),
        timestamp(timestamp_) {}

  int version = 2;
  uint8_t marker = 0;
  uint8_t payload_type = 0;  // 0..127
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;  // at most 15
  HeaderExtensions extensions;
  Bytes payload;
  uint8_t padding_size = 0;  // bytes of padding, including the count byte; 0 for none
  // Depayloaded frame data, set by the receiver and read by the jitter buffer.
  Bytes _data;

  // Fails with ValueError on anything malformed; never reads past data.
  static RtpPacket parse(std::span<const uint8_t> data, const HeaderExtensionsMap& extensions_map = {});
  // Fails with ValueError when a field does not fit its wire form.
  Bytes serialize(const HeaderExtensionsMap& extensions_map = {}) const;

  // "RtpPacket(seq=1, ts=2, marker=0, payload=96, 3 bytes)"
  std::string to_string() const;
};

// True when the datagram looks like RTCP rather than RTP (RFC 5761 demultiplexing).
bool is_rtcp(std::span<const uint8_t> data);

// The packet as first sent, from its RTX form: sequence number from the first two payload
// bytes, the rest as payload, the given payload type and SSRC. ValueError under 2 bytes.
RtpPacket unwrap_rtx(const RtpPacket& rtx, int payload_type, uint32_t ssrc);
// The RTX form of a packet: its sequence number in front of its payload, its marker,
// timestamp, CSRCs and extensions, and the given payload type, sequence number and SSRC.
RtpPacket wrap_rtx(const RtpPacket& packet, int payload_type, uint16_t sequence_number, uint32_t ssrc);

// RFC 6465 Appendix A level of 16-bit samples in dBov, -127 (silence) to 0. samples_per_channel
// is the frame's sample count (the mean is taken over it, as for a mono frame).
int compute_audio_level_dbov(std::span<const int16_t> samples, size_t samples_per_channel);
inline int compute_audio_level_dbov(std::span<const int16_t> samples) {
  return compute_audio_level_dbov(samples, samples.size());
}

}  // namespace quorvel::rtc
