// RTCP packets (RFC 3550, RFC 4585) and the REMB feedback message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rtc/rtp.h"

namespace quorvel::rtc {

inline constexpr size_t RTCP_HEADER_LENGTH = 4;

inline constexpr int RTCP_SR = 200;
inline constexpr int RTCP_RR = 201;
inline constexpr int RTCP_SDES = 202;
inline constexpr int RTCP_BYE = 203;
inline constexpr int RTCP_RTPFB = 205;
inline constexpr int RTCP_PSFB = 206;

inline constexpr int RTCP_RTPFB_NACK = 1;
inline constexpr int RTCP_PSFB_PLI = 1;
inline constexpr int RTCP_PSFB_SLI = 2;
inline constexpr int RTCP_PSFB_RPSI = 3;
inline constexpr int RTCP_PSFB_APP = 15;

inline constexpr int RTCP_SDES_CNAME = 1;

// One report block.
struct RtcpReceiverInfo {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t packets_lost = 0;  // signed 24 bits; serialising clamps to that range
  uint32_t highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t lsr = 0;
  uint32_t dlsr = 0;
  bool operator==(const RtcpReceiverInfo&) const = default;
};

struct RtcpSenderInfo {
  uint64_t ntp_timestamp = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  bool operator==(const RtcpSenderInfo&) const = default;
};

// One SDES chunk: an SSRC and its items (type, value of at most 255 bytes).
struct RtcpSourceInfo {
  uint32_t ssrc = 0;
  std::vector<std::pair<uint8_t, Bytes>> items;
  bool operator==(const RtcpSourceInfo&) const = default;
};

struct RtcpSrPacket {
  uint32_t ssrc = 0;
  RtcpSenderInfo sender_info;
  std::vector<RtcpReceiverInfo> reports;  // at most 31
  Bytes serialize() const;
  bool operator==(const RtcpSrPacket&) const = default;
};

struct RtcpRrPacket {
  uint32_t ssrc = 0;
  std::vector<RtcpReceiverInfo> reports;  // at most 31
  Bytes serialize() const;
  bool operator==(const RtcpRrPacket&) const = default;
};

struct RtcpSdesPacket {
  std::vector<RtcpSourceInfo> chunks;  // at most 31
  Bytes serialize() const;
  bool operator==(const RtcpSdesPacket&) const = default;
};

struct RtcpByePacket {
  std::vector<uint32_t> sources;  // at most 31
  Bytes serialize() const;
  bool operator==(const RtcpByePacket&) const = default;
};

// Transport-layer feedback. For fmt RTCP_RTPFB_NACK the FCI is the Generic NACK list `lost`
// (16-bit sequence numbers); for other formats it is kept in fci unread.
struct RtcpRtpfbPacket {
  int fmt = RTCP_RTPFB_NACK;
  uint32_t ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> lost;
  Bytes fci;
  Bytes serialize() const;
  bool operator==(const RtcpRtpfbPacket&) const = default;
};

// Payload-specific feedback: PLI (fmt 1, no FCI) or application-layer (fmt 15, e.g. REMB).
struct RtcpPsfbPacket {
  int fmt = RTCP_PSFB_PLI;
  uint32_t ssrc = 0;
  uint32_t media_ssrc = 0;
  Bytes fci;
  Bytes serialize() const;
  bool operator==(const RtcpPsfbPacket&) const = default;
};

using AnyRtcpPacket =
    std::variant<RtcpByePacket, RtcpPsfbPacket, RtcpRrPacket, RtcpRtpfbPacket, RtcpSdesPacket, RtcpSrPacket>;

struct RtcpPacket {
  // Splits a compound datagram; packets of other types are skipped. Fails with ValueError on
  // anything malformed (the whole datagram is refused); never reads past data.
  static std::vector<AnyRtcpPacket> parse(std::span<const uint8_t> data);
};

Bytes serialize(const AnyRtcpPacket& packet);
// One compound datagram, packets in order.
Bytes serialize(const std::vector<AnyRtcpPacket>& packets);

// Text forms for debug logs, e.g. "RtcpRrPacket(ssrc=1, reports=[RtcpReceiverInfo(ssrc=2, ...)])".
std::string to_string(const RtcpReceiverInfo& info);
std::string to_string(const RtcpSenderInfo& info);
std::string to_string(const RtcpSourceInfo& info);
std::string to_string(const RtcpSrPacket& packet);
std::string to_string(const RtcpRrPacket& packet);
std::string to_string(const RtcpSdesPacket& packet);
std::string to_string(const RtcpByePacket& packet);
std::string to_string(const RtcpRtpfbPacket& packet);
std::string to_string(const RtcpPsfbPacket& packet);
std::string to_string(const AnyRtcpPacket& packet);

// The common header (version 2) in front of a payload; one that is not a multiple of 4 bytes
// is padded (padding bit set).
Bytes pack_rtcp_packet(int packet_type, int count, std::span<const uint8_t> payload);

// Generic NACK FCI entries (PID, BLP) for a list of sequence numbers, in list order; a number
// within 1..16 after the current PID goes into its bitmask.
std::vector<std::pair<uint16_t, uint16_t>> pack_nack_entries(const std::vector<uint16_t>& lost);
// Sequence numbers of (PID, BLP) entries: PID, then (PID + bit + 1) mod 2^16 for each set bit.
std::vector<uint16_t> unpack_nack_entries(std::span<const uint8_t> fci);

// Receiver Estimated Maximum Bitrate FCI: "REMB", SSRC count, 6-bit exponent and 18-bit
// mantissa, then the SSRCs. At most 255 SSRCs.
Bytes pack_remb_fci(uint64_t bitrate, const std::vector<uint32_t>& ssrcs);
// (bitrate, ssrcs); ValueError on a missing prefix, a short FCI or a bitrate beyond 64 bits.
std::pair<uint64_t, std::vector<uint32_t>> unpack_remb_fci(std::span<const uint8_t> fci);

}  // namespace quorvel::rtc
