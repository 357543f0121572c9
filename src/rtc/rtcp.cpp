/*
 * Turns RTCP datagrams into typed packet structs and back, with text forms for logs. On input,
 * RtcpPacket::parse walks the headers, strips padding and hands each payload with its 5-bit count
 * field to one of the parse_ functions, which throw ValueError on a bad length. On output, each
 * packet's serialize() writes the body and lets pack_rtcp_packet add the header and padding. NACK
 * lists are coded and decoded on the way through, while a REMB body stays raw in fci until a
 * caller runs unpack_remb_fci. No state is kept between calls.
 */
#include "rtc/rtcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "foundation/errors.h"
#include "rtc/byte_io.h"
#include "rtc/rtp_utils.h"

namespace quorvel::rtc {

namespace {

constexpr size_t REPORT_BLOCK_LENGTH = 24;
constexpr size_t SENDER_INFO_LENGTH = 20;

// The header has only 5 bits for the number of entries, so one packet can carry 31 at most.
void check_count(size_t n, const char* what) {
  if (n > 31) throw ValueError(fmt::format("RTCP {} has more than 31 entries", what));
}

// Writes REPORT_BLOCK_LENGTH bytes in the order read_report expects. The loss count is clamped and
// then masked to 24 bits, which leaves its two's complement form: -1 goes out as 0xFFFFFF.
void write_report(ByteWriter& w, const RtcpReceiverInfo& r) {
  w.u32(r.ssrc);
  w.u8(r.fraction_lost);
  w.u24(static_cast<uint32_t>(clamp_packets_lost(r.packets_lost)) & 0xFFFFFF);
  w.u32(r.highest_sequence);
  w.u32(r.jitter);
  w.u32(r.lsr);
  w.u32(r.dlsr);
}

RtcpReceiverInfo read_report(ByteReader& r) {
  RtcpReceiverInfo info;
  info.ssrc = r.u32();
  info.fraction_lost = r.u8();
  uint32_t lost = (uint32_t{r.u8()} << 16);
  lost |= r.u16();
  // Bit 23 is the sign of the 24-bit loss count, so subtracting 2^24 extends it to 32 bits:
  // 0xFFFFFF gives 16777215 - 16777216 = -1, while 0x000005 stays 5.
  info.packets_lost = (lost & 0x800000) ? static_cast<int32_t>(lost) - 0x1000000 : static_cast<int32_t>(lost);
  info.highest_sequence = r.u32();
  info.jitter = r.u32();
  info.lsr = r.u32();
  info.dlsr = r.u32();
  return info;
}

void write_sender_info(ByteWriter& w, const RtcpSenderInfo& s) {
  w.u64(s.ntp_timestamp);
  w.u32(s.rtp_timestamp);
  w.u32(s.packet_count);
  w.u32(s.octet_count);
}

std::vector<RtcpReceiverInfo> read_reports(ByteReader& r, int count) {
  std::vector<RtcpReceiverInfo> reports;
  reports.reserve(count);
  for (int i = 0; i < count; ++i) reports.push_back(read_report(r));
  return reports;
}

// The length must match exactly: 4 bytes of SSRC, 20 of sender info and 24 per report, so count 2
// needs 72 bytes. Extra bytes after the reports are refused as well.
RtcpSrPacket parse_sr(std::span<const uint8_t> data, int count) {
  if (data.size() != 4 + SENDER_INFO_LENGTH + REPORT_BLOCK_LENGTH * count) {
    throw ValueError("RTCP sender report length is invalid");
  }
  ByteReader r(data);
  RtcpSrPacket p;
  p.ssrc = r.u32();
  p.sender_info.ntp_timestamp = r.u64();
  p.sender_info.rtp_timestamp = r.u32();
  p.sender_info.packet_count = r.u32();
  p.sender_info.octet_count = r.u32();
  p.reports = read_reports(r, count);
  return p;
}

RtcpRrPacket parse_rr(std::span<const uint8_t> data, int count) {
  if (data.size() != 4 + REPORT_BLOCK_LENGTH * count)
    throw ValueError("RTCP receiver report length is invalid");
  ByteReader r(data);
  RtcpRrPacket p;
  p.ssrc = r.u32();
  p.reports = read_reports(r, count);
  return p;
}

// Reads count chunks one after the other. pos stays at or below data.size(), so the size
// differences below can't wrap around.
RtcpSdesPacket parse_sdes(std::span<const uint8_t> data, int count) {
  RtcpSdesPacket p;
  size_t pos = 0;
  for (int c = 0; c < count; ++c) {
    if (data.size() - pos < 4) throw ValueError("RTCP SDES source is truncated");
    ByteReader r(data.subspan(pos, 4));
    RtcpSourceInfo chunk;
    chunk.ssrc = r.u32();
    pos += 4;
    // Items until a null type byte; the chunk then pads to a 32-bit boundary.
    while (pos < data.size()) {
      const uint8_t type = data[pos];
      if (type == 0) {
        ++pos;
        break;
      }
      if (data.size() - pos < 2) throw ValueError("RTCP SDES item is truncated");
      const size_t length = data[pos + 1];
      pos += 2;
      if (data.size() - pos < length) throw ValueError("RTCP SDES item is truncated");
      chunk.items.emplace_back(type, Bytes(data.begin() + pos, data.begin() + pos + length));
      pos += length;
    }
    // Rounds up to the next multiple of 4: an item of 6 bytes ends at 4 + 2 + 6 = 12, its null
    // byte moves pos to 13 and the next chunk starts at 16. The min keeps pos inside the payload
    // when the final padding is cut short.
    pos = std::min(data.size(), (pos + 3) & ~size_t{3});
    p.chunks.push_back(std::move(chunk));
  }
  return p;
}

RtcpByePacket parse_bye(std::span<const uint8_t> data, int count) {
  if (data.size() < 4 * size_t(count)) throw ValueError("RTCP bye length is invalid");
  ByteReader r(data);
  RtcpByePacket p;
  for (int i = 0; i < count; ++i) p.sources.push_back(r.u32());
  return p;  // an optional reason text may follow; it is not kept
}

RtcpRtpfbPacket parse_rtpfb(std::span<const uint8_t> data, int fmt) {
  // Two SSRCs take 8 bytes, and what follows must be whole 32-bit words, the size of one NACK
  // entry.
  if (data.size() < 8 || data.size() % 4) throw ValueError("RTCP RTP feedback length is invalid");
  ByteReader r(data);
  RtcpRtpfbPacket p;
  p.fmt = fmt;
  p.ssrc = r.u32();
  p.media_ssrc = r.u32();
  auto fci = r.bytes(r.remaining());
  if (fmt == RTCP_RTPFB_NACK) {
    p.lost = unpack_nack_entries(fci);
  } else {
    p.fci.assign(fci.begin(), fci.end());
  }
  return p;
}

RtcpPsfbPacket parse_psfb(std::span<const uint8_t> data, int fmt) {
  if (data.size() < 8) throw ValueError("RTCP payload-specific feedback length is invalid");
  ByteReader r(data);
  RtcpPsfbPacket p;
  p.fmt = fmt;
  p.ssrc = r.u32();
  p.media_ssrc = r.u32();
  auto fci = r.bytes(r.remaining());
  p.fci.assign(fci.begin(), fci.end());
  return p;
}

std::string hex_bytes(const Bytes& b) {
  std::string s = "b'";
  for (uint8_t c : b) s += fmt::format("\\x{:02x}", c);
  return s + "'";
}

// Integers go through std::to_string; other element types need their own to_string overload, which
// the header declares ahead of this template.
template <class T>
std::string list_of(const std::vector<T>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    if constexpr (std::is_integral_v<T>) {
      s += std::to_string(items[i]);
    } else {
      s += to_string(items[i]);
    }
  }
  return s + "]";
}

}  // namespace

Bytes pack_rtcp_packet(int packet_type, int count, std::span<const uint8_t> payload) {
  // A payload that does not end on a 32-bit boundary (an FCI received that way) goes out with
  // RTCP padding, so it reads back unchanged.
  const size_t padding = (4 - payload.size() % 4) % 4;
  // The length field has 16 bits and counts 32-bit words after the 4-byte header. A 5-byte payload
  // gets 3 bytes of padding and the length 2.
  if ((payload.size() + padding) / 4 > 0xFFFF) throw ValueError("RTCP payload is too long");
  if (count < 0 || count > 31) throw ValueError(fmt::format("RTCP count {} is invalid", count));
  ByteWriter w;
  w.reserve(4 + payload.size() + padding);
  w.u8(static_cast<uint8_t>((2 << 6) | (padding ? 0x20 : 0) | count));
  w.u8(static_cast<uint8_t>(packet_type));
  w.u16(static_cast<uint16_t>((payload.size() + padding) / 4));
  w.bytes(payload);
  // The last padding byte holds the padding size and counts itself, so the loop writes one zero
  // fewer: 3 bytes of padding are 0, 0, 3.
  for (size_t i = 1; i < padding; ++i) w.u8(0);
  if (padding) w.u8(static_cast<uint8_t>(padding));
  return w.take();
}

Bytes RtcpSrPacket::serialize() const {
  check_count(reports.size(), "sender report");
  ByteWriter w;
  w.u32(ssrc);
  write_sender_info(w, sender_info);
  for (const auto& r : reports) write_report(w, r);
  return pack_rtcp_packet(RTCP_SR, static_cast<int>(reports.size()), w.buffer());
}

Bytes RtcpRrPacket::serialize() const {
  check_count(reports.size(), "receiver report");
  ByteWriter w;
  w.u32(ssrc);
  for (const auto& r : reports) write_report(w, r);
  return pack_rtcp_packet(RTCP_RR, static_cast<int>(reports.size()), w.buffer());
}

Bytes RtcpSdesPacket::serialize() const {
  check_count(chunks.size(), "SDES");
  ByteWriter w;
  for (const auto& chunk : chunks) {
    w.u32(chunk.ssrc);
    for (const auto& [type, value] : chunk.items) {
      // A zero type would be read back as the end of the chunk, and the length has a single byte,
      // hence both limits.
      if (type == 0) throw ValueError("RTCP SDES item type 0 is the end marker");
      if (value.size() > 255) throw ValueError("RTCP SDES item is longer than 255 bytes");
      w.u8(type);
      w.u8(static_cast<uint8_t>(value.size()));
      w.bytes(value);
    }
    // At least one null octet ends the item list, then pad the chunk to 32 bits.
    w.u8(0);
    while (w.size() % 4) w.u8(0);
  }
  return pack_rtcp_packet(RTCP_SDES, static_cast<int>(chunks.size()), w.buffer());
}

Bytes RtcpByePacket::serialize() const {
  check_count(sources.size(), "bye");
  ByteWriter w;
  for (uint32_t s : sources) w.u32(s);
  return pack_rtcp_packet(RTCP_BYE, static_cast<int>(sources.size()), w.buffer());
}

Bytes RtcpRtpfbPacket::serialize() const {
  ByteWriter w;
  w.u32(ssrc);
  w.u32(media_ssrc);
  // fmt decides which of lost and fci is written; the other is ignored. fmt travels in the
  // header's count field, so pack_rtcp_packet refuses values outside 0..31.
  if (fmt == RTCP_RTPFB_NACK) {
    for (auto [pid, blp] : pack_nack_entries(lost)) {
      w.u16(pid);
      w.u16(blp);
    }
  } else {
    w.bytes(fci);
  }
  return pack_rtcp_packet(RTCP_RTPFB, fmt, w.buffer());
}

Bytes RtcpPsfbPacket::serialize() const {
  ByteWriter w;
  w.u32(ssrc);
  w.u32(media_ssrc);
  w.bytes(fci);
  return pack_rtcp_packet(RTCP_PSFB, fmt, w.buffer());
}

// Walks the datagram packet by packet. pos passes the whole packet before the payload is decoded,
// so a type without a case is skipped without losing the start of the next one, though its
// version, length and padding have been checked by then. An empty datagram gives an empty list.
std::vector<AnyRtcpPacket> RtcpPacket::parse(std::span<const uint8_t> data) {
  std::vector<AnyRtcpPacket> packets;
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < RTCP_HEADER_LENGTH) {
      throw ValueError(fmt::format("RTCP packet length is less than {} bytes", RTCP_HEADER_LENGTH));
    }
    const uint8_t v_p_count = data[pos];
    const int packet_type = data[pos + 1];
    // The field counts words without the header: 7 means 28 bytes, a receiver report with one
    // block.
    const size_t length = ((size_t{data[pos + 2]} << 8) | data[pos + 3]) * 4;
    if ((v_p_count >> 6) != 2) throw ValueError("RTCP packet has invalid version");
    const bool padding = (v_p_count >> 5) & 1;
    const int count = v_p_count & 0x1F;
    pos += RTCP_HEADER_LENGTH;
    if (data.size() - pos < length) throw ValueError("RTCP packet is truncated");
    std::span<const uint8_t> payload = data.subspan(pos, length);
    pos += length;
    if (padding) {
      // The last byte gives the number of padding bytes including itself, so zero is invalid and
      // it can't exceed the payload. The empty test comes first because back() needs an element.
      if (payload.empty() || payload.back() == 0 || payload.back() > payload.size()) {
        throw ValueError("RTCP packet padding length is invalid");
      }
      payload = payload.first(payload.size() - payload.back());
    }
    switch (packet_type) {
      case RTCP_BYE:
        packets.emplace_back(parse_bye(payload, count));
        break;
      case RTCP_SDES:
        packets.emplace_back(parse_sdes(payload, count));
        break;
      case RTCP_SR:
        packets.emplace_back(parse_sr(payload, count));
        break;
      case RTCP_RR:
        packets.emplace_back(parse_rr(payload, count));
        break;
      case RTCP_RTPFB:
        // For the two feedback types the count bits hold the format number, not a number of
        // entries.
        packets.emplace_back(parse_rtpfb(payload, count));
        break;
      case RTCP_PSFB:
        packets.emplace_back(parse_psfb(payload, count));
        break;
      default:
        break;
    }
  }
  return packets;
}

Bytes serialize(const AnyRtcpPacket& packet) {
  return std::visit([](const auto& p) { return p.serialize(); }, packet);
}

Bytes serialize(const std::vector<AnyRtcpPacket>& packets) {
  Bytes out;
  for (const auto& p : packets) {
    Bytes b = serialize(p);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Greedy packing in list order: each number either sets a bit in the open entry or closes it and
// becomes the next PID. {10, 11, 26, 27} gives (10, 0x8001) and (27, 0), as 26 lies 16 after 10
// and takes bit 15, while 27 is out of reach. A number just below the PID wraps to a large
// distance and opens a new entry.
std::vector<std::pair<uint16_t, uint16_t>> pack_nack_entries(const std::vector<uint16_t>& lost) {
  std::vector<std::pair<uint16_t, uint16_t>> entries;
  if (lost.empty()) return entries;
  uint16_t pid = lost[0];
  uint16_t blp = 0;
  for (size_t i = 1; i < lost.size(); ++i) {
    // Distance after the PID with 16-bit wrap, so 65535 then 0 share one entry.
    const uint16_t d = uint16_add(int64_t{lost[i]} - pid, -1);
    if (d < 16) {
      blp = static_cast<uint16_t>(blp | (1u << d));
    } else {
      entries.emplace_back(pid, blp);
      pid = lost[i];
      blp = 0;
    }
  }
  entries.emplace_back(pid, blp);
  return entries;
}

std::vector<uint16_t> unpack_nack_entries(std::span<const uint8_t> fci) {
  ByteReader r(fci);
  std::vector<uint16_t> lost;
  while (r.remaining() >= 4) {
    const uint16_t pid = r.u16();
    const uint16_t blp = r.u16();
    lost.push_back(pid);
    for (int d = 0; d < 16; ++d) {
      if ((blp >> d) & 1) lost.push_back(uint16_add(pid, d + 1));
    }
  }
  if (r.remaining()) throw ValueError("RTCP generic NACK FCI length is invalid");
  return lost;
}

Bytes pack_remb_fci(uint64_t bitrate, const std::vector<uint32_t>& ssrcs) {
  if (ssrcs.size() > 255) throw ValueError("REMB lists more than 255 SSRCs");
  uint32_t exponent = 0;
  uint64_t mantissa = bitrate;
  // Halves until the value fits 18 bits: 1000000 becomes 250000 with exponent 2. Bits shifted out
  // are lost, so 262145 reads back as 262144. A 64-bit value needs an exponent of at most 46,
  // which fits the 6-bit field.
  while (mantissa > 0x3FFFF) {
    mantissa >>= 1;
    ++exponent;
  }
  ByteWriter w;
  w.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("REMB"), 4));
  w.u8(static_cast<uint8_t>(ssrcs.size()));
  // One byte holds the 6 exponent bits and the top 2 mantissa bits: for 250000 (0x3D090) and
  // exponent 2 it is 11, followed by 0xD090.
  w.u8(static_cast<uint8_t>((exponent << 2) | (mantissa >> 16)));
  w.u16(static_cast<uint16_t>(mantissa & 0xFFFF));
  for (uint32_t s : ssrcs) w.u32(s);
  return w.take();
}

std::pair<uint64_t, std::vector<uint32_t>> unpack_remb_fci(std::span<const uint8_t> fci) {
  if (fci.size() < 8 || fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B') {
    throw ValueError("Invalid REMB prefix");
  }
  const size_t count = fci[4];
  const int exponent = (fci[5] & 0xFC) >> 2;
  const uint64_t mantissa = ((uint64_t{fci[5]} & 0x03) << 16) | (uint64_t{fci[6]} << 8) | fci[7];
  // Refuses a value whose set bits would leave 64 bits in the final shift. A shift by 64 is
  // undefined, so exponent 0 is ruled out first.
  if (mantissa != 0 && exponent > 0 && (mantissa >> (64 - exponent)) != 0) {
    throw ValueError("REMB bitrate is out of range");
  }
  // The size is at least 8 here, so the subtraction can't wrap; bytes after the listed SSRCs are
  // ignored.
  if (fci.size() - 8 < 4 * count) throw ValueError("REMB SSRC list is truncated");
  ByteReader r(fci.subspan(8));
  std::vector<uint32_t> ssrcs;
  ssrcs.reserve(count);
  for (size_t i = 0; i < count; ++i) ssrcs.push_back(r.u32());
  return {mantissa << exponent, std::move(ssrcs)};
}

std::string to_string(const RtcpReceiverInfo& i) {
  return fmt::format(
      "RtcpReceiverInfo(ssrc={}, fraction_lost={}, packets_lost={}, highest_sequence={}, jitter={}, lsr={}, "
      "dlsr={})",
      i.ssrc, i.fraction_lost, i.packets_lost, i.highest_sequence, i.jitter, i.lsr, i.dlsr);
}

std::string to_string(const RtcpSenderInfo& s) {
  return fmt::format("RtcpSenderInfo(ntp_timestamp={}, rtp_timestamp={}, packet_count={}, octet_count={})",
                     s.ntp_timestamp, s.rtp_timestamp, s.packet_count, s.octet_count);
}

std::string to_string(const RtcpSourceInfo& c) {
  std::string items = "[";
  for (size_t i = 0; i < c.items.size(); ++i) {
    if (i) items += ", ";
    items += fmt::format("({}, {})", c.items[i].first, hex_bytes(c.items[i].second));
  }
  return fmt::format("RtcpSourceInfo(ssrc={}, items={}])", c.ssrc, items);
}

std::string to_string(const RtcpSrPacket& p) {
  return fmt::format("RtcpSrPacket(ssrc={}, sender_info={}, reports={})", p.ssrc, to_string(p.sender_info),
                     list_of(p.reports));
}

std::string to_string(const RtcpRrPacket& p) {
  return fmt::format("RtcpRrPacket(ssrc={}, reports={})", p.ssrc, list_of(p.reports));
}

std::string to_string(const RtcpSdesPacket& p) {
  return fmt::format("RtcpSdesPacket(chunks={})", list_of(p.chunks));
}

std::string to_string(const RtcpByePacket& p) {
  return fmt::format("RtcpByePacket(sources={})", list_of(p.sources));
}

std::string to_string(const RtcpRtpfbPacket& p) {
  if (p.fmt == RTCP_RTPFB_NACK) {
    return fmt::format("RtcpRtpfbPacket(fmt={}, ssrc={}, media_ssrc={}, lost={})", p.fmt, p.ssrc,
                       p.media_ssrc, list_of(p.lost));
  }
  return fmt::format("RtcpRtpfbPacket(fmt={}, ssrc={}, media_ssrc={}, fci={})", p.fmt, p.ssrc, p.media_ssrc,
                     hex_bytes(p.fci));
}

std::string to_string(const RtcpPsfbPacket& p) {
  return fmt::format("RtcpPsfbPacket(fmt={}, ssrc={}, media_ssrc={}, fci={})", p.fmt, p.ssrc, p.media_ssrc,
                     hex_bytes(p.fci));
}

std::string to_string(const AnyRtcpPacket& packet) {
  // Each alternative has an overload of its own, which matches better than converting back to the
  // variant. An alternative added without one would call this function again without end.
  return std::visit([](const auto& p) { return to_string(p); }, packet);
}

}  // namespace quorvel::rtc
