/*
 * Checks the RTCP encoder and decoder against fixed byte strings and by round trips. Packets are
 * built as plain structs, serialised, compared with the expected bytes and parsed back to an equal
 * value, while the NACK and REMB payload helpers are also tested on their own. Input that breaks
 * the format, and values too large for their wire fields, must raise ValueError. The tests share
 * no state, so their order does not matter.
 */
#include "rtc/rtcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.h"
#include "foundation/errors.h"

namespace quorvel::rtc {
namespace {

using quorvel::testing::hex;

// Unwraps data that should hold one packet of type T. The size check does not stop the test, so
// at(0) is what turns an empty result into an exception, and std::get throws when the packet is of
// another type.
template <class T>
T parse_one(const Bytes& data) {
  auto packets = RtcpPacket::parse(data);
  EXPECT_EQ(packets.size(), 1u);
  return std::get<T>(packets.at(0));
}

TEST(RtcpNack, PublishedVector) {
  // RFC 4585 generic NACK: PID 0, bits for 1, 3, 8 and 16.
  EXPECT_EQ(pack_nack_entries({0, 1, 3, 8, 16}), (std::vector<std::pair<uint16_t, uint16_t>>{{0, 0x8085}}));
  RtcpRtpfbPacket nack{RTCP_RTPFB_NACK, 1, 2, {0, 1, 3, 8, 16}, {}};
  // Bit n of the mask stands for PID + n + 1, so 1, 3, 8 and 16 set bits 0, 2, 7 and 15: 0x8085.
  // The header's length field counts 32-bit words less one: 16 bytes give 3.
  EXPECT_EQ(nack.serialize(), hex("81cd0003"
                                  "00000001"
                                  "00000002"
                                  "00008085"));
  EXPECT_EQ(parse_one<RtcpRtpfbPacket>(nack.serialize()).lost, (std::vector<uint16_t>{0, 1, 3, 8, 16}));
}

// Lost sequence numbers in the order given to the packer, and the (PID, bitmask) pairs expected
// from it.
struct NackCase {
  std::vector<uint16_t> lost;
  std::vector<std::pair<uint16_t, uint16_t>> entries;
};

TEST(RtcpNack, PackingTable) {
  // One entry reaches 16 numbers past its PID. With PID 1, 17 still fits as bit 15, but 18 is 17
  // away and opens a second entry.
  const std::vector<NackCase> cases = {
      {{}, {}},
      {{5}, {{5, 0}}},
      {{5, 6, 9}, {{5, 0x0009}}},
      {{1, 17}, {{1, 0x8000}}},
      {{1, 18}, {{1, 0}, {18, 0}}},
      // Across the wrap: 65535 then 0 and 1 share one entry.
      {{65535, 0, 1}, {{65535, 0x0003}}},
      // Sorted numerically after a wrap (as the receiver lists them): two entries.
      {{0, 65535}, {{0, 0}, {65535, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pack_nack_entries(c.lost), c.entries);
}

TEST(RtcpNack, DecoderWrapsToSixteenBits) {
  // PID 65534 with bits 0 and 2: 65535 and 1, not 65537.
  const auto lost = unpack_nack_entries(hex("fffe0005"));
  EXPECT_EQ(lost, (std::vector<uint16_t>{65534, 65535, 1}));
  // An entry takes four bytes; a trailing partial one is an error, not silently dropped.
  EXPECT_THROW(unpack_nack_entries(hex("fffe00")), ValueError);
}

TEST(Rtcp, SenderReportRoundTrip) {
  RtcpSrPacket sr;
  sr.ssrc = 0x11223344;
  // The NTP value has its top bit set, so the text form below would show a negative number if it
  // were handled as signed 64-bit. Its low half, 0x80000000, is half a second.
  sr.sender_info = {0xE0000001'80000000ull, 160, 10, 1000};
  sr.reports.push_back({5, 64, -3, 70000, 12, 98304, 16384});
  const Bytes data = sr.serialize();
  // Header 4, then SSRC and sender info 4 + 20, then 24 for the one report block.
  EXPECT_EQ(data.size(), 4 + 24 + 24u);
  EXPECT_EQ(data[0], 0x81);
  EXPECT_EQ(data[1], 200);
  EXPECT_EQ(parse_one<RtcpSrPacket>(data), sr);
  EXPECT_EQ(to_string(AnyRtcpPacket(sr)),
            "RtcpSrPacket(ssrc=287454020, sender_info=RtcpSenderInfo(ntp_timestamp=16140901070938308608, "
            "rtp_timestamp=160, packet_count=10, octet_count=1000), reports=[RtcpReceiverInfo(ssrc=5, "
            "fraction_lost=64, packets_lost=-3, highest_sequence=70000, jitter=12, lsr=98304, dlsr=16384)])");
}

TEST(Rtcp, ReceiverReportPacketsLostIsSigned24Bit) {
  RtcpRrPacket rr{9, {{1, 0, -8388608, 0, 0, 0, 0}, {2, 255, 8388607, 0xFFFFFFFF, 0, 0, 0}}};
  const Bytes data = rr.serialize();
  // The count follows the header (4), the sender's SSRC (4), the reported SSRC (4) and the
  // fraction lost (1), hence offset 13.
  EXPECT_EQ(Bytes(data.begin() + 13, data.begin() + 16), hex("800000"));
  EXPECT_EQ(parse_one<RtcpRrPacket>(data), rr);
  // Out-of-range counts are clamped to the field rather than wrapped into another number.
  RtcpRrPacket big{9, {{1, 0, 20000000, 0, 0, 0, 0}}};
  // Keeping just the low 24 bits of 20000000 would have read back as 3222784, a plausible but
  // false loss count.
  EXPECT_EQ(parse_one<RtcpRrPacket>(big.serialize()).reports[0].packets_lost, 8388607);
  // An empty receiver report.
  EXPECT_EQ((RtcpRrPacket{9, {}}.serialize()), hex("80c9000100000009"));
}

TEST(Rtcp, SdesChunksArePaddedEach) {
  RtcpSdesPacket sdes;
  sdes.chunks.push_back({1, {{RTCP_SDES_CNAME, Bytes{'a', 'b', 'c'}}}});
  // This item ends on a word boundary (4 + 2 + 14 = 20), yet the chunk still grows by a whole
  // word, because an item list must end with a null.
  sdes.chunks.push_back({2, {{RTCP_SDES_CNAME, Bytes(14, 'x')}}});
  const Bytes data = sdes.serialize();
  // Chunk 1: ssrc, 01 03 "abc", one null -> 12 bytes. Chunk 2: ssrc, 01 0e + 14, 4 nulls -> 24.
  EXPECT_EQ(data.size(), 4 + 12 + 24u);
  EXPECT_EQ(Bytes(data.begin() + 4, data.begin() + 16), hex("00000001"
                                                            "0103616263"
                                                            "000000"));
  EXPECT_EQ(parse_one<RtcpSdesPacket>(data), sdes);
}

TEST(Rtcp, ByePliAndRemb) {
  RtcpByePacket bye{{1, 2}};
  EXPECT_EQ(bye.serialize(), hex("82cb00020000000100000002"));
  EXPECT_EQ(parse_one<RtcpByePacket>(bye.serialize()), bye);

  RtcpPsfbPacket pli{RTCP_PSFB_PLI, 1, 2, {}};
  EXPECT_EQ(pli.serialize(), hex("81ce00020000000100000002"));
  EXPECT_EQ(parse_one<RtcpPsfbPacket>(pli.serialize()), pli);

  // 4160000 exceeds the 18-bit mantissa, but 260000 * 2^4 gives it exactly, so the round trip can
  // demand equality.
  RtcpPsfbPacket remb{RTCP_PSFB_APP, 1, 0, pack_remb_fci(4160000, {1234, 5678})};
  const auto back = parse_one<RtcpPsfbPacket>(remb.serialize());
  EXPECT_EQ(back.fmt, 15);
  auto [bitrate, ssrcs] = unpack_remb_fci(back.fci);
  EXPECT_EQ(bitrate, 4160000u);
  EXPECT_EQ(ssrcs, (std::vector<uint32_t>{1234, 5678}));
}

TEST(Remb, MantissaAndExponent) {
  // 0x3FFFF fits the mantissa exactly; one more needs an exponent and loses the low bit.
  EXPECT_EQ(pack_remb_fci(0x3FFFF, {}), hex("52454d4200"
                                            "03ffff"));
  EXPECT_EQ(unpack_remb_fci(pack_remb_fci(0x40001, {})).first, 0x40000u);
  const auto one =
      unpack_remb_fci(hex("52454d4201"
                          "000001"
                          "00000007"));
  EXPECT_EQ(one.first, 1u);
  EXPECT_EQ(one.second, std::vector<uint32_t>{7});
  // The fixed part is eight bytes, so the second input is one short. The fourth announces one SSRC
  // but carries a single byte of it.
  const std::vector<std::string> bad = {
      "",
      "52454d42000000",
      "52454d4300000000",
      "52454d420100000100",  // short, wrong prefix, short list
      "52454d4200ff0001",    // 2^63 * 0x30001: beyond 64 bits
  };
  for (const auto& b : bad) EXPECT_THROW(unpack_remb_fci(hex(b)), ValueError) << b;
  // The largest exponent with a one-bit mantissa still fits.
  EXPECT_EQ(unpack_remb_fci(hex("52454d4200fc0001")).first, uint64_t{1} << 63);
}

TEST(Rtcp, CompoundParseAndSerialise) {
  std::vector<AnyRtcpPacket> compound = {
      RtcpSrPacket{7, {1, 2, 3, 4}, {}},
      RtcpSdesPacket{{{7, {{RTCP_SDES_CNAME, Bytes{'c', 'n'}}}}}},
  };
  const Bytes data = serialize(compound);
  EXPECT_EQ(RtcpPacket::parse(data), compound);
  // Unknown packet types (here XR, 207) are skipped.
  Bytes with_xr = data;
  const Bytes xr = hex("80cf000100000007");
  // Placed in front, the unknown packet must be stepped over by its own length field for the
  // sender report to be found.
  with_xr.insert(with_xr.begin(), xr.begin(), xr.end());
  EXPECT_EQ(RtcpPacket::parse(with_xr), compound);
}

// The first byte, a1, is version 2 with the padding bit and count 1. The length field covers the
// padding too: 12 bytes in all, leaving just source 5 once the last four are gone.
TEST(Rtcp, PaddingIsRemoved) {
  // BYE with count 1 and 4 padding bytes (last says 4).
  EXPECT_EQ(parse_one<RtcpByePacket>(hex("a1cb00020000000500000004")).sources, (std::vector<uint32_t>{5}));
}

TEST(Rtcp, UnalignedFeedbackIsWrittenWithPadding) {
  // Found by fuzzing: padding may leave an FCI that is not a whole number of words; writing it
  // again pads the packet rather than failing, and it reads back unchanged.
  const auto p =
      parse_one<RtcpPsfbPacket>(hex("a1ce0004"
                                    "00000001"
                                    "00000002"
                                    "aabbcc"
                                    "00000000"
                                    "05"));
  EXPECT_EQ(p.fci, hex("aabbcc"));
  // Header, two SSRCs and three FCI bytes make 15, so one padding byte is added, with the value 1
  // because padding counts itself. The five bytes of padding read earlier are not kept.
  const Bytes again = p.serialize();
  EXPECT_EQ(again, hex("a1ce0003"
                       "00000001"
                       "00000002"
                       "aabbcc01"));
  EXPECT_EQ(parse_one<RtcpPsfbPacket>(again), p);
}

// A malformed input as hex, a label for failure output, and text that the error message must
// contain.
struct MalformedRtcp {
  const char* name;
  std::string hex;
  const char* message;
};

TEST(Rtcp, MalformedInputsFailWithValueError) {
  // Lengths are checked at several levels. A padding count of 0 is invalid since it includes its
  // own byte, and 5 is more than the four payload bytes present. An SDES item claiming 255 bytes
  // with two left must fail, not read on.
  const std::vector<MalformedRtcp> cases = {
      {"short header", "80c8", "RTCP packet length is less than 4 bytes"},
      {"bad version", "40c80000", "RTCP packet has invalid version"},
      {"truncated", "80c9000100", "RTCP packet is truncated"},
      {"padding without payload", "a0cb0000", "RTCP packet padding length is invalid"},
      {"padding zero", "a1cb00010000000000", "RTCP packet padding length is invalid"},
      {"padding past payload", "a1cb000100000005", "RTCP packet padding length is invalid"},
      {"SR too short", "80c800010000000a", "RTCP sender report length is invalid"},
      {"RR count beyond payload", "81c9000100000001", "RTCP receiver report length is invalid"},
      {"RR with extra words", "80c900020000000100000000", "RTCP receiver report length is invalid"},
      {"BYE count beyond payload", "82cb000100000001", "RTCP bye length is invalid"},
      {"SDES chunk missing", "81ca0000", "RTCP SDES source is truncated"},
      {"SDES item past payload", "81ca00020000000101ff6162", "RTCP SDES item is truncated"},
      {"RTPFB short", "81cd000100000001", "RTCP RTP feedback length is invalid"},
      {"PSFB short", "81ce000100000001", "RTCP payload-specific feedback length is invalid"},
      {"second packet truncated",
       "80c9000100000001"
       "80c9",
       "RTCP packet length is less than 4 bytes"},
  };
  for (const auto& c : cases) {
    try {
      RtcpPacket::parse(hex(c.hex));
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": parsed";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(Rtcp, SerialiseRefusesWhatDoesNotFit) {
  RtcpRrPacket rr;
  // The report count has five bits in the header, so 31 is the most a packet can hold.
  rr.reports.resize(32);
  EXPECT_THROW(rr.serialize(), ValueError);
  // An SDES item's length is one byte, so 255 is the longest value.
  RtcpSdesPacket sdes{{{1, {{RTCP_SDES_CNAME, Bytes(256, 'a')}}}}};
  EXPECT_THROW(sdes.serialize(), ValueError);
  // The REMB source count is also one byte; 256 would be written as 0.
  EXPECT_THROW(pack_remb_fci(1, std::vector<uint32_t>(256, 1)), ValueError);
}

TEST(Rtcp, TextForms) {
  EXPECT_EQ(to_string(AnyRtcpPacket(RtcpRtpfbPacket{1, 1, 2, {3, 4}, {}})),
            "RtcpRtpfbPacket(fmt=1, ssrc=1, media_ssrc=2, lost=[3, 4])");
  EXPECT_EQ(to_string(AnyRtcpPacket(RtcpByePacket{{9}})), "RtcpByePacket(sources=[9])");
  EXPECT_EQ(to_string(AnyRtcpPacket(RtcpPsfbPacket{1, 1, 2, {0xab}})),
            "RtcpPsfbPacket(fmt=1, ssrc=1, media_ssrc=2, fci=b'\\xab')");
  // Bytes print as hex escapes even when printable: 0x41 appears as \x41, not as A.
  EXPECT_EQ(to_string(AnyRtcpPacket(RtcpSdesPacket{{{7, {{1, Bytes{0x41}}}}}})),
            "RtcpSdesPacket(chunks=[RtcpSourceInfo(ssrc=7, items=[(1, b'\\x41')])])");
}

}  // namespace
}  // namespace quorvel::rtc
