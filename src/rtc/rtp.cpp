/*
 * Converts RTP packets between wire bytes and RtpPacket values, wraps and unwraps their RTX form,
 * and measures audio levels. On the way in, RtpPacket::parse checks the fixed header and CSRCs and
 * hands the extension block to HeaderExtensionsMap::get, which splits it with
 * unpack_header_extensions and decodes each element by its configured id. On the way out,
 * serialize takes the reverse path through set and pack_header_extensions. The ids in the map are
 * the state that outlives a packet: until configure has run, received elements land in raw and
 * known values are not written. Input that fails a check ends in ValueError.
 */
#include "rtc/rtp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "foundation/errors.h"
#include "rtc/byte_io.h"

namespace quorvel::rtc {

namespace {

// Decodes each sequence to its code point so that the value itself can be checked, not just the
// byte pattern. The lead byte gives n, the number of continuation bytes. E2 82 AC has n = 2 and
// builds 0x2, 0x82, 0x20AC, which passes. A stray continuation byte or a lead byte of 0xF8 and
// above fails at once; empty input is valid.
bool valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and n continuation bytes must all be present, so more than n bytes have to
    // remain. This check keeps s[i + k] inside the span.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects code points written in more bytes than they need (C0 80 decodes to 0 with n = 1),
    // those above 0x10FFFF, and the surrogate range, which UTF-8 may not encode.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string utf8_text(std::span<const uint8_t> value, const char* what) {
  if (!valid_utf8(value)) throw ValueError(fmt::format("RTP {} header extension is not valid UTF-8", what));
  return std::string(value.begin(), value.end());
}

std::string ascii_text(std::span<const uint8_t> value, const char* what) {
  for (uint8_t c : value) {
    if (c >= 0x80) throw ValueError(fmt::format("RTP {} header extension is not ASCII", what));
  }
  return std::string(value.begin(), value.end());
}

// Guards the fixed-size decoders in get, which index v[0] to v[2] directly and so must call this
// first.
void expect_length(std::span<const uint8_t> value, size_t n, const char* what) {
  if (value.size() != n) {
    throw ValueError(
        fmt::format("RTP {} header extension has length {}, expected {}", what, value.size(), n));
  }
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// Element ids returned from here are never 0, because both forms skip a zero byte as padding and
// the one-byte form drops id 0. HeaderExtensionsMap::get depends on this, since 0 marks an
// extension without an id there.
std::vector<RawHeaderExtension> unpack_header_extensions(uint16_t profile, std::span<const uint8_t> value) {
  std::vector<RawHeaderExtension> out;
  size_t pos = 0;
  if (profile == 0xBEDE) {
    while (pos < value.size()) {
      if (value[pos] == 0) {  // padding
        ++pos;
        continue;
      }
      const int id = value[pos] >> 4;
      // The low four bits hold the length minus one, so 0x31 means id 3 with a 2-byte value.
      const size_t length = (value[pos] & 0x0F) + 1u;
      if (id == 15) break;  // reserved: ends the block
      ++pos;
      if (value.size() - pos < length) throw ValueError("RTP one-byte header extension value is truncated");
      // Id 0 is reserved for padding; an element that uses it is skipped.
      if (id != 0) out.push_back({id, Bytes(value.begin() + pos, value.begin() + pos + length)});
      pos += length;
    }
  } else if ((profile & 0xFFF0) == 0x1000) {
    while (pos < value.size()) {
      if (value[pos] == 0) {
        ++pos;
        continue;
      }
      // A nonzero id byte must be followed by a length byte. That length is stored as it is, so 0
      // is a legal, empty value here.
      if (value.size() - pos < 2) throw ValueError("RTP two-byte header extension is truncated");
      const int id = value[pos];
      const size_t length = value[pos + 1];
      pos += 2;
      if (value.size() - pos < length) throw ValueError("RTP two-byte header extension value is truncated");
      out.push_back({id, Bytes(value.begin() + pos, value.begin() + pos + length)});
      pos += length;
    }
  }
  return out;
}

// Makes two passes: the first validates every element and picks the form, the second writes. One
// element that does not fit the one-byte form moves the whole block to the two-byte form, as the
// profile applies to all elements.
std::pair<uint16_t, Bytes> pack_header_extensions(const std::vector<RawHeaderExtension>& extensions) {
  // The empty block tells serialize to leave the extension bit clear and write no profile or
  // length.
  if (extensions.empty()) return {0, {}};
  bool one_byte = true;
  for (const auto& x : extensions) {
    if (x.id <= 0 || x.id > 255) throw ValueError(fmt::format("RTP header extension id {} is invalid", x.id));
    if (x.value.size() > 255) throw ValueError("RTP header extension value is longer than 255 bytes");
    // Id 15 ends a one-byte block when read, and a length field holding size minus one can express
    // 1 to 16 but not 0.
    if (x.id > 14 || x.value.empty() || x.value.size() > 16) one_byte = false;
  }
  Bytes data;
  uint16_t profile = 0;
  if (one_byte) {
    profile = 0xBEDE;
    for (const auto& x : extensions) {
      data.push_back(static_cast<uint8_t>((x.id << 4) | (x.value.size() - 1)));
      data.insert(data.end(), x.value.begin(), x.value.end());
    }
  } else {
    profile = 0x1000;
    for (const auto& x : extensions) {
      data.push_back(static_cast<uint8_t>(x.id));
      data.push_back(static_cast<uint8_t>(x.value.size()));
      data.insert(data.end(), x.value.begin(), x.value.end());
    }
  }
  while (data.size() % 4) data.push_back(0);
  return {profile, std::move(data)};
}

// Overwrites only the ids whose URI appears in the list; the others keep what an earlier call gave
// them.
void HeaderExtensionsMap::configure(const std::vector<std::pair<int, std::string>>& extensions) {
  for (const auto& [id, uri] : extensions) {
    if (uri == URI_MID) {
      _mid = id;
    } else if (uri == URI_REPAIRED_RTP_STREAM_ID) {
      _repaired_rtp_stream_id = id;
    } else if (uri == URI_RTP_STREAM_ID) {
      _rtp_stream_id = id;
    } else if (uri == URI_ABS_SEND_TIME) {
      _abs_send_time = id;
    } else if (uri == URI_TOFFSET) {
      _transmission_offset = id;
    } else if (uri == URI_AUDIO_LEVEL) {
      _audio_level = id;
    } else if (uri == URI_TRANSPORT_CC) {
      _transport_sequence_number = id;
    }
  }
}

int HeaderExtensionsMap::id_of(const std::string& uri) const {
  if (uri == URI_MID) return _mid;
  if (uri == URI_REPAIRED_RTP_STREAM_ID) return _repaired_rtp_stream_id;
  if (uri == URI_RTP_STREAM_ID) return _rtp_stream_id;
  if (uri == URI_ABS_SEND_TIME) return _abs_send_time;
  if (uri == URI_TOFFSET) return _transmission_offset;
  if (uri == URI_AUDIO_LEVEL) return _audio_level;
  if (uri == URI_TRANSPORT_CC) return _transport_sequence_number;
  return 0;
}

// Extensions without a configured id have 0 in their field, which no unpacked element carries, so
// they never match. If an id occurs twice in the block, the later known value replaces the earlier
// one, while unknown elements are all kept in order.
HeaderExtensions HeaderExtensionsMap::get(uint16_t profile, std::span<const uint8_t> value) const {
  HeaderExtensions values;
  for (auto& x : unpack_header_extensions(profile, value)) {
    std::span<const uint8_t> v(x.value);
    if (x.id == _mid) {
      values.mid = utf8_text(v, "mid");
    } else if (x.id == _repaired_rtp_stream_id) {
      values.repaired_rtp_stream_id = ascii_text(v, "repaired-rtp-stream-id");
    } else if (x.id == _rtp_stream_id) {
      values.rtp_stream_id = ascii_text(v, "rtp-stream-id");
    } else if (x.id == _abs_send_time) {
      expect_length(v, 3, "abs-send-time");
      values.abs_send_time = (uint32_t{v[0]} << 16) | (uint32_t{v[1]} << 8) | v[2];
    } else if (x.id == _transmission_offset) {
      expect_length(v, 3, "toffset");
      uint32_t u = (uint32_t{v[0]} << 16) | (uint32_t{v[1]} << 8) | v[2];
      // Sign-extends 24 bits to 32. With bit 23 set, 2^24 is subtracted: FF FF FF is 16777215 and
      // becomes -1, while 00 00 05 stays 5.
      values.transmission_offset =
          (u & 0x800000) ? static_cast<int32_t>(u) - 0x1000000 : static_cast<int32_t>(u);
    } else if (x.id == _audio_level) {
      expect_length(v, 1, "audio-level");
      // The top bit is the voice flag and the low seven bits the level: 0x9E gives vad true and
      // level 30.
      values.audio_level = AudioLevel{(v[0] & 0x80) != 0, v[0] & 0x7F};
    } else if (x.id == _transport_sequence_number) {
      expect_length(v, 2, "transport-cc");
      values.transport_sequence_number = static_cast<uint16_t>((v[0] << 8) | v[1]);
    } else {
      values.raw.push_back(std::move(x));
    }
  }
  return values;
}

// A value needs both to be set and to have a nonzero id; otherwise it is left out without an
// error. Ids outside 1 to 255 are caught later by pack_header_extensions.
std::pair<uint16_t, Bytes> HeaderExtensionsMap::set(const HeaderExtensions& values) const {
  std::vector<RawHeaderExtension> ext;
  if (values.mid && _mid) ext.push_back({_mid, text_bytes(*values.mid)});
  if (values.repaired_rtp_stream_id && _repaired_rtp_stream_id) {
    ext.push_back({_repaired_rtp_stream_id, text_bytes(*values.repaired_rtp_stream_id)});
  }
  if (values.rtp_stream_id && _rtp_stream_id)
    ext.push_back({_rtp_stream_id, text_bytes(*values.rtp_stream_id)});
  if (values.abs_send_time && _abs_send_time) {
    const uint32_t t = *values.abs_send_time;
    ext.push_back({_abs_send_time, {uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)}});
  }
  if (values.transmission_offset && _transmission_offset) {
    // Converting to unsigned keeps the two's-complement bits, and the three low bytes are then the
    // 24-bit form: -1 is written as FF FF FF, which get reads back as -1.
    const uint32_t t = static_cast<uint32_t>(*values.transmission_offset);
    ext.push_back({_transmission_offset, {uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)}});
  }
  if (values.audio_level && _audio_level) {
    ext.push_back(
        {_audio_level,
         {static_cast<uint8_t>((values.audio_level->vad ? 0x80 : 0) | (values.audio_level->level & 0x7F))}});
  }
  if (values.transport_sequence_number && _transport_sequence_number) {
    const uint16_t t = *values.transport_sequence_number;
    ext.push_back({_transport_sequence_number, {uint8_t(t >> 8), uint8_t(t)}});
  }
  // Elements kept from a received packet go out unchanged, unless their id now names a known value.
  const size_t known = ext.size();
  // Compares with the first known entries only, so raw elements that share an id with each other
  // are all written again. Without the check, an id reassigned since reception could appear twice
  // with different meanings.
  for (const auto& x : values.raw) {
    bool taken = false;
    for (size_t i = 0; i < known; ++i) taken = taken || ext[i].id == x.id;
    if (!taken) ext.push_back(x);
  }
  return pack_header_extensions(ext);
}

// Reads strictly in wire order, since each part's position depends on the length of the ones
// before it. Every length is checked before the bytes it covers are taken.
RtpPacket RtpPacket::parse(std::span<const uint8_t> data, const HeaderExtensionsMap& extensions_map) {
  if (data.size() < RTP_HEADER_LENGTH) {
    throw ValueError(fmt::format("RTP packet length is less than {} bytes", RTP_HEADER_LENGTH));
  }
  ByteReader r(data);
  const uint8_t v_p_x_cc = r.u8();
  const uint8_t m_pt = r.u8();
  RtpPacket packet;
  packet.version = v_p_x_cc >> 6;
  const bool padding = (v_p_x_cc >> 5) & 1;
  const bool extension = (v_p_x_cc >> 4) & 1;
  const size_t cc = v_p_x_cc & 0x0F;
  if (packet.version != 2) throw ValueError("RTP packet has invalid version");
  // The 4-bit count cc is confirmed against the packet size here, so the CSRC loop below needs no
  // checks of its own.
  if (data.size() < RTP_HEADER_LENGTH + 4 * cc) throw ValueError("RTP packet has truncated CSRC");
  packet.marker = m_pt >> 7;
  packet.payload_type = m_pt & 0x7F;
  packet.sequence_number = r.u16();
  packet.timestamp = r.u32();
  packet.ssrc = r.u32();
  for (size_t i = 0; i < cc; ++i) packet.csrc.push_back(r.u32());

  if (extension) {
    if (r.remaining() < 4) throw ValueError("RTP packet has truncated extension profile / length");
    const uint16_t profile = r.u16();
    // The length field counts 32-bit words, without the 4 bytes of profile and length. The size_t
    // product reaches at most 262140, so it cannot wrap.
    const size_t length = size_t{r.u16()} * 4;
    if (r.remaining() < length) throw ValueError("RTP packet has truncated extension value");
    packet.extensions = extensions_map.get(profile, r.bytes(length));
  }

  std::span<const uint8_t> rest = r.bytes(r.remaining());
  if (padding) {
    // The last byte counts all padding including itself, hence 0 is invalid. Comparing with rest
    // rather than data stops padding from reaching into the header; when nothing follows the
    // header, any count fails.
    const uint8_t padding_len = data.back();
    if (padding_len == 0 || padding_len > rest.size())
      throw ValueError("RTP packet padding length is invalid");
    packet.padding_size = padding_len;
    rest = rest.first(rest.size() - padding_len);
  }
  packet.payload.assign(rest.begin(), rest.end());
  return packet;
}

Bytes RtpPacket::serialize(const HeaderExtensionsMap& extensions_map) const {
  if (csrc.size() > 15) throw ValueError("RTP packet has more than 15 CSRCs");
  if (payload_type > 127) throw ValueError(fmt::format("RTP payload type {} is invalid", payload_type));
  const auto [profile, ext] = extensions_map.set(extensions);
  // The block size is a multiple of 4 because pack_header_extensions pads it, so dividing by 4
  // loses nothing and the word count must fit 16 bits.
  if (ext.size() / 4 > 0xFFFF) throw ValueError("RTP header extensions are too long");
  const bool has_extension = !ext.empty();
  const bool padding = padding_size > 0;

  ByteWriter w;
  w.reserve(RTP_HEADER_LENGTH + 4 * csrc.size() + (has_extension ? 4 + ext.size() : 0) + payload.size() +
            padding_size);
  w.u8(static_cast<uint8_t>((version << 6) | (padding << 5) | (has_extension << 4) | csrc.size()));
  w.u8(static_cast<uint8_t>(((marker ? 1 : 0) << 7) | payload_type));
  w.u16(sequence_number);
  w.u32(timestamp);
  w.u32(ssrc);
  for (uint32_t c : csrc) w.u32(c);
  if (has_extension) {
    w.u16(profile);
    w.u16(static_cast<uint16_t>(ext.size() / 4));
    w.bytes(ext);
  }
  w.bytes(payload);
  if (padding) {
    // Zeros come first and the count byte last, where parse looks for it: a padding_size of 4
    // gives 00 00 00 04, and 1 gives just 01.
    for (int i = 0; i < padding_size - 1; ++i) w.u8(0);
    w.u8(padding_size);
  }
  return w.take();
}

std::string RtpPacket::to_string() const {
  return fmt::format("RtpPacket(seq={}, ts={}, marker={}, payload={}, {} bytes)", sequence_number, timestamp,
                     marker, payload_type, payload.size());
}

// Tests the whole second byte. An RTP packet with its marker set and payload type 64 to 80 has the
// same values there (0x80 + 64 = 192), so those payload types cannot be told from RTCP by this
// test.
bool is_rtcp(std::span<const uint8_t> data) { return data.size() >= 2 && data[1] >= 192 && data[1] <= 208; }

// Reverses wrap_rtx: a payload beginning 01 02 restores sequence number 258. A payload of exactly
// 2 bytes is accepted and gives an empty one. Padding is not carried over.
RtpPacket unwrap_rtx(const RtpPacket& rtx, int payload_type, uint32_t ssrc) {
  if (rtx.payload.size() < 2) throw ValueError("RTX payload is shorter than 2 bytes");
  RtpPacket packet(payload_type, static_cast<uint16_t>((rtx.payload[0] << 8) | rtx.payload[1]),
                   rtx.timestamp);
  packet.marker = rtx.marker;
  packet.ssrc = ssrc;
  packet.payload.assign(rtx.payload.begin() + 2, rtx.payload.end());
  packet.csrc = rtx.csrc;
  packet.extensions = rtx.extensions;
  return packet;
}

RtpPacket wrap_rtx(const RtpPacket& packet, int payload_type, uint16_t sequence_number, uint32_t ssrc) {
  RtpPacket rtx(payload_type, sequence_number, packet.timestamp);
  rtx.marker = packet.marker;
  rtx.ssrc = ssrc;
  rtx.payload.reserve(packet.payload.size() + 2);
  rtx.payload.push_back(static_cast<uint8_t>(packet.sequence_number >> 8));
  rtx.payload.push_back(static_cast<uint8_t>(packet.sequence_number));
  rtx.payload.insert(rtx.payload.end(), packet.payload.begin(), packet.payload.end());
  rtx.csrc = packet.csrc;
  rtx.extensions = packet.extensions;
  return rtx;
}

// Divides the RMS by full scale and converts it to decibels: constant samples of 3277 give a ratio
// of about 0.1, hence -20.
int compute_audio_level_dbov(std::span<const int16_t> samples, size_t samples_per_channel) {
  constexpr double max_sample = 32767.0;
  constexpr double min_level = -127.0;
  if (samples_per_channel == 0) return static_cast<int>(min_level);
  double sum = 0;
  for (int16_t s : samples) sum += double(s) * double(s);
  const double rms = std::sqrt(sum / (double(samples_per_channel) * max_sample * max_sample));
  double db = min_level;
  // log10(0) is minus infinity, so silence keeps the preset -127. The upper clamp matters for
  // samples of -32768, whose ratio is slightly above 1.
  if (rms > 0) db = std::clamp(20 * std::log10(rms), min_level, 0.0);
  return static_cast<int>(std::nearbyint(db));  // ties to even, as the reference rounds
}

}  // namespace quorvel::rtc
