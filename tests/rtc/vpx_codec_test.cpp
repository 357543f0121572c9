/*
 * Takes pictures through the whole VP8 path: encode, split into payloads, strip the descriptors,
 * join and decode. Because the codec is lossy, pictures are compared by mean luma difference and
 * not for equality. Separate cases pin the descriptor bytes, the errors for truncated or senseless
 * input and the limits of the target bitrate.
 */
#include "rtc/vpx_codec.h"

#include <gtest/gtest.h>

#include "rtc/video_support.h"

namespace quorvel::rtc {
namespace {

using testing_support::luma_difference;
using testing_support::test_picture;

TEST(Vp8Test, EncodePacketiseDepayloadDecodeRoundTrip) {
  Vp8Encoder enc;
  Vp8Decoder dec;
  for (int i = 0; i < 5; ++i) {
    VideoFrame in = test_picture(64, 48, i);
    // The flag is true for the first picture alone, where the new decoder has nothing to predict
    // from. Later pictures may depend on earlier ones, so encoder and decoder are kept across the
    // loop.
    auto [payloads, ts] = enc.encode(in, i == 0);
    EXPECT_EQ(ts, i * 3000);
    ASSERT_FALSE(payloads.empty());
    std::vector<std::uint8_t> frame;
    for (std::size_t p = 0; p < payloads.size(); ++p) {
      // The limit covers the descriptor as well as the VP8 data.
      EXPECT_LE(payloads[p].size(), static_cast<std::size_t>(Vp8Encoder::PACKET_MAX));
      auto [descr, offset] = VpxPayloadDescriptor::parse(payloads[p].data(), payloads[p].size());
      // Only the first payload of a frame carries the start mark, which lets a receiver find where
      // a frame begins.
      EXPECT_EQ(descr.partition_start, p == 0 ? 1 : 0);
      auto part = vp8_depayload(payloads[p]);
      frame.insert(frame.end(), part.begin(), part.end());
    }
    auto out = dec.decode(EncodedFrame{frame, ts});
    ASSERT_EQ(out.size(), 1u);
    const auto& vf = std::get<VideoFrame>(out[0]);
    EXPECT_EQ(vf.width, 64);
    EXPECT_EQ(vf.height, 48);
    EXPECT_EQ(vf.pts, ts);
    EXPECT_LT(luma_difference(in, vf), 12.0);
  }
}

TEST(Vp8Test, LargeFramesSplitAndPictureIdAdvances) {
  std::vector<std::uint8_t> buffer(3000, 0xAB);
  // Two packets of 1300 bytes hold at most 2600, so 3000 bytes need three. Picture id 200 is above
  // 127 and thus takes the long form; all packets of the frame share it.
  auto payloads = vp8_packetize(buffer, 200);
  ASSERT_EQ(payloads.size(), 3u);
  std::size_t total = 0;
  for (const auto& p : payloads) {
    EXPECT_LE(p.size(), 1300u);
    auto [d, off] = VpxPayloadDescriptor::parse(p.data(), p.size());
    EXPECT_EQ(d.picture_id, 200);
    total += p.size() - off;
  }
  EXPECT_EQ(total, buffer.size());
  // Descriptor forms: short and long picture id, and all the optional fields.
  VpxPayloadDescriptor full{1, 2, 300, 7, std::make_pair(2, 1), 5};
  auto bytes = full.serialize();
  // 0x92 is extension 0x80, start 0x10 and partition 2. 0xF0 announces all four optional fields.
  // 300 is 0x012C, written as 0x81 0x2C with the long-form bit set. 0x07 is tl0picidx, and 0xA5
  // packs 2 << 6, 1 << 5 and keyidx 5.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x92, 0xF0, 0x81, 0x2C, 0x07, 0xA5}));
  auto [back, off] = VpxPayloadDescriptor::parse(bytes.data(), bytes.size());
  EXPECT_EQ(off, bytes.size());
  EXPECT_EQ(back.picture_id, 300);
  EXPECT_EQ(back.tl0picidx, 7);
  EXPECT_EQ(back.tid, std::make_pair(2, 1));
  EXPECT_EQ(back.keyidx, 5);
  EXPECT_EQ((VpxPayloadDescriptor{0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}.serialize()),
            (std::vector<std::uint8_t>{0x00}));
}

TEST(Vp8Test, DepayloadRejectsTruncatedDescriptors) {
  struct Case {
    std::vector<std::uint8_t> payload;
    const char* message;
  };
  // Each payload ends just before a byte that its flags announce. The last two differ in flag but
  // share one byte, hence the same message.
  for (const auto& c : std::vector<Case>{{{}, "VPX descriptor is too short"},
                                         {{0x80}, "VPX descriptor has truncated extended bits"},
                                         {{0x80, 0x80}, "VPX descriptor has truncated PictureID"},
                                         {{0x80, 0x80, 0x81}, "VPX descriptor has truncated long PictureID"},
                                         {{0x80, 0x40}, "VPX descriptor has truncated TL0PICIDX"},
                                         {{0x80, 0x20}, "VPX descriptor has truncated T/K"},
                                         {{0x80, 0x10}, "VPX descriptor has truncated T/K"}}) {
    try {
      vp8_depayload(c.payload);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(vp8_depayload({0x10, 0x01, 0x02}), (std::vector<std::uint8_t>{0x01, 0x02}));
  // Short picture id 5 uses up the last byte. A complete descriptor with no data after it gives an
  // empty result, not an error.
  EXPECT_TRUE(vp8_depayload({0x80, 0x80, 0x05}).empty());
}

TEST(Vp8Test, DecoderFailsCleanlyOnGarbage) {
  Vp8Decoder dec;
  EXPECT_THROW(dec.decode(EncodedFrame{{}, 0}), ValueError);
  std::vector<std::vector<std::uint8_t>> garbage = {
      {0x00}, {0xFF, 0xFF, 0xFF}, std::vector<std::uint8_t>(100, 0x9D)};
  // Either outcome is accepted here, a normal return or a ValueError. Another exception type or a
  // crash fails the test.
  for (const auto& g : garbage) {
    try {
      dec.decode(EncodedFrame{g, 0});
    } catch (const ValueError&) {
    }
  }
  EXPECT_THROW(Vp8Encoder().encode(MediaFrame{AudioFrame("s16", "mono", 10)}), ValueError);
}

TEST(Vp8Test, TargetBitrateIsClamped) {
  Vp8Encoder enc;
  EXPECT_TRUE(enc.has_target_bitrate());
  EXPECT_EQ(enc.target_bitrate(), 500000);
  enc.set_target_bitrate(10);
  EXPECT_EQ(enc.target_bitrate(), Vp8Encoder::MIN_BITRATE);
  // 1 << 30 is far above the upper limit, and the clamped rate stays in force for the encode
  // below.
  enc.set_target_bitrate(1 << 30);
  EXPECT_EQ(enc.target_bitrate(), Vp8Encoder::MAX_BITRATE);
  // Odd sizes, with the new bitrate.
  auto in = testing_support::test_picture(33, 17, 0);
  auto [payloads, ts] = enc.encode(in);
  std::vector<std::uint8_t> frame;
  for (const auto& p : payloads) {
    auto part = vp8_depayload(p);
    frame.insert(frame.end(), part.begin(), part.end());
  }
  // With 33 by 17 the chroma planes cannot be exactly half the size. The decoded picture must
  // still report the odd size, not a rounded one.
  auto out = Vp8Decoder().decode(EncodedFrame{frame, ts});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<VideoFrame>(out[0]).width, 33);
  EXPECT_EQ(std::get<VideoFrame>(out[0]).height, 17);
  EXPECT_LT(luma_difference(in, std::get<VideoFrame>(out[0])), 16.0);
}

}  // namespace
}  // namespace quorvel::rtc
