/*
 * Checks the H.264 path from picture to RTP payloads and back. Encoded pictures are split into
 * packets, depayloaded, joined into an Annex B stream and decoded; the packetiser and depayloader
 * are also tested alone on hand-made NAL units, where exact bytes and sizes can be stated. The
 * last tests feed in malformed payloads and broken streams, for which ValueError is the only
 * exception accepted.
 */
#include "rtc/h264_codec.h"

#include <gtest/gtest.h>

#include "rtc/video_support.h"

namespace quorvel::rtc {
namespace {

using testing_support::luma_difference;
using testing_support::test_picture;

// Reassembles RTP payloads the way a receiver's jitter buffer does: depayload each, concatenate.
std::vector<std::uint8_t> reassemble(const std::vector<Payload>& payloads) {
  // Depends on payload order: only the first fragment of a unit brings a start code and header, so
  // swapped fragments would give a corrupt stream.
  std::vector<std::uint8_t> out;
  for (const auto& p : payloads) {
    auto part = h264_depayload(p);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TEST(H264Test, EncodePacketiseDepayloadDecodeRoundTrip) {
  if (!H264Encoder::available()) GTEST_SKIP() << "libavcodec has no H.264 encoder here";
  H264Encoder enc;
  H264Decoder dec;
  int decoded = 0;
  for (int i = 0; i < 5; ++i) {
    VideoFrame in = test_picture(64, 48, i);
    auto [payloads, ts] = enc.encode(in, i == 0);
    // 3000 ticks per picture is 30 pictures a second on the 90 kHz RTP video clock, so the fifth
    // picture has timestamp 12000.
    EXPECT_EQ(ts, i * 3000);
    ASSERT_FALSE(payloads.empty());
    for (const auto& p : payloads) EXPECT_LE(p.size(), static_cast<std::size_t>(H264Encoder::PACKET_MAX));
    for (auto& frame : dec.decode(EncodedFrame{reassemble(payloads), ts})) {
      const auto& vf = std::get<VideoFrame>(frame);
      EXPECT_EQ(vf.width, 64);
      EXPECT_EQ(vf.height, 48);
      EXPECT_EQ(vf.pts, ts);
      // The codec is lossy, so the pictures are compared by luma difference and not for equality.
      EXPECT_LT(luma_difference(in, vf), 12.0);
      ++decoded;
    }
  }
  EXPECT_GE(decoded, 4);  // zerolatency: no frame held back beyond the first
}

TEST(H264Test, PacketiserSingleStapAndFuA) {
  std::vector<std::uint8_t> sps = {0x67, 0x42, 0x00, 0x1f}, pps = {0x68, 0xce, 0x3c, 0x80};
  std::vector<std::uint8_t> big(4000, 0x11);
  big[0] = 0x65;  // IDR slice, NRI 3
  // The slice's header byte moves into the two FU bytes, leaving 3999 bytes to send. A 1300-byte
  // packet holds 1298 of them, so three packets (3894) are too few and four are needed.
  auto payloads = h264_packetize({sps, pps, big});
  // SPS and PPS aggregated, the slice cut into 4 fragments.
  ASSERT_EQ(payloads.size(), 5u);
  // 0x78 is NRI 3 with type 24, STAP-A. Each unit follows its two-byte big-endian length: 1 + 2 +
  // 4 + 2 + 4 = 13 bytes.
  EXPECT_EQ(payloads[0], (Payload{0x78, 0, 4, 0x67, 0x42, 0x00, 0x1f, 0, 4, 0x68, 0xce, 0x3c, 0x80}));
  EXPECT_EQ(payloads[1][0], 0x7C);  // FU indicator: NRI 3, type 28
  EXPECT_EQ(payloads[1][1], 0x85);  // start bit, type 5
  EXPECT_EQ(payloads[2][1], 0x05);
  EXPECT_EQ(payloads[4][1], 0x45);  // end bit
  for (const auto& p : payloads) EXPECT_LE(p.size(), 1300u);
  std::vector<std::uint8_t> annexb = {0, 0, 0, 1};
  annexb.insert(annexb.end(), sps.begin(), sps.end());
  annexb.insert(annexb.end(), {0, 0, 0, 1});
  annexb.insert(annexb.end(), pps.begin(), pps.end());
  annexb.insert(annexb.end(), {0, 0, 0, 1});
  annexb.insert(annexb.end(), big.begin(), big.end());
  EXPECT_EQ(reassemble(payloads), annexb);
  // Splitting finds both start code lengths.
  std::vector<std::uint8_t> stream = {0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};
  EXPECT_EQ(h264_split_bitstream(stream), (std::vector<std::vector<std::uint8_t>>{{0x67, 1}, {0x68, 2}}));
  // A lone small unit goes out as a single NAL unit packet.
  EXPECT_EQ(h264_packetize({sps}), (std::vector<Payload>{sps}));
}

struct AggregationCase {
  const char* name;
  std::vector<std::size_t> unit_sizes;
  std::vector<std::size_t> payload_sizes;
};

// Lets GoogleTest print the case by name in failure messages; without it the parameter would be
// dumped as raw bytes.
std::ostream& operator<<(std::ostream& os, const AggregationCase& c) { return os << c.name; }

class AggregationTable : public ::testing::TestWithParam<AggregationCase> {};

// Small units share a STAP-A only while the packet, length fields included, stays within
// PACKET_MAX; each unit arrives whole and in order.
TEST_P(AggregationTable, PacketsNeverExceedTheLimit) {
  const auto& c = GetParam();
  std::vector<std::vector<std::uint8_t>> units;
  std::vector<std::uint8_t> annexb;
  // Sizes include the header byte written to unit[0], so a size of zero is not allowed here.
  for (std::size_t size : c.unit_sizes) {
    std::vector<std::uint8_t> unit(size, 0x11);
    unit[0] = 0x61;  // non-IDR slice, NRI 3
    annexb.insert(annexb.end(), {0, 0, 0, 1});
    annexb.insert(annexb.end(), unit.begin(), unit.end());
    units.push_back(std::move(unit));
  }
  auto payloads = h264_packetize(units);
  std::vector<std::size_t> sizes;
  for (const auto& p : payloads) sizes.push_back(p.size());
  EXPECT_EQ(sizes, c.payload_sizes);
  for (const auto& p : payloads) EXPECT_LE(p.size(), static_cast<std::size_t>(H264Encoder::PACKET_MAX));
  EXPECT_EQ(reassemble(payloads), annexb);
}

// A STAP-A costs 1 byte plus 2 per unit. With 756 aggregated, 1300 - 759 = 541 bytes remain, but a
// 541-byte unit needs 543, so 756 goes out alone and the next two share 1 + 543 + 206 = 750. The
// pair 647 and 648 makes exactly 1300. Names become part of the test names, so they may hold only
// letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Units, AggregationTable,
    ::testing::Values(
        // The second unit exactly fills what is left without its length field.
        AggregationCase{"unit_fills_the_rest_without_its_length", {756, 541, 204}, {756, 750}},
        AggregationCase{"exact_fit", {647, 648}, {1300}},
        AggregationCase{"one_byte_over", {648, 648}, {648, 648}},
        AggregationCase{"unit_of_packet_max_alone", {1300, 5}, {1300, 5}},
        AggregationCase{"first_unit_leaves_no_room_for_its_length", {1298, 10}, {1298, 10}},
        AggregationCase{"at_most_nine_units", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, {1 + 9 * 12, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(H264Test, DepayloadRejectsMalformedPayloads) {
  struct Case {
    std::vector<std::uint8_t> payload;
    const char* message;
  };
  // The low five bits of the first byte select the type: 0x78 is 24, 0x19 is 25, 0x1F is 31. In
  // the fifth row the first STAP-A unit is complete and a single byte is left where a two-byte
  // length is due.
  for (const auto& c : std::vector<Case>{{{}, "NAL unit is too short"},
                                         {{0x65}, "NAL unit is too short"},
                                         {{0x78, 0x00}, "STAP-A length field is truncated"},
                                         {{0x78, 0x00, 0x05, 0x67}, "STAP-A data is truncated"},
                                         {{0x78, 0x00, 0x01, 0x67, 0x00}, "STAP-A length field is truncated"},
                                         {{0x00, 0x01}, "NAL unit type 0 is not supported"},
                                         {{0x19, 0x01}, "NAL unit type 25 is not supported"},
                                         {{0x1F, 0x01}, "NAL unit type 31 is not supported"}}) {
    try {
      h264_depayload(c.payload);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // FU-A middle fragment: data only; first fragment: start code and rebuilt header.
  EXPECT_EQ(h264_depayload({0x7C, 0x05, 0xAA}), (std::vector<std::uint8_t>{0xAA}));
  // The rebuilt header takes its top three bits from the indicator and its type from the FU
  // header: (0x7C & 0xE0) | 5 = 0x65.
  EXPECT_EQ(h264_depayload({0x7C, 0x85, 0xAA}), (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0xAA}));
}

TEST(H264Test, DecoderFailsCleanlyOnGarbage) {
  H264Decoder dec;
  EXPECT_THROW(dec.decode(EncodedFrame{{}, 0}), ValueError);
  std::vector<std::vector<std::uint8_t>> garbage = {
      {0, 0, 0, 1, 0x65, 0xFF, 0xFF}, {0, 0, 1, 0x67, 0xFF}, std::vector<std::uint8_t>(200, 0xFF)};
  // The decoder may accept or refuse these inputs, but any exception other than ValueError escapes
  // and fails the test. One decoder takes them all, so each input also meets the state left by the
  // one before.
  for (const auto& g : garbage) {
    try {
      dec.decode(EncodedFrame{g, 0});
    } catch (const ValueError&) {
    }
  }
  EXPECT_THROW(H264Encoder().encode(MediaFrame{AudioFrame("s16", "mono", 4)}), ValueError);
}

}  // namespace
}  // namespace quorvel::rtc
