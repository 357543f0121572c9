/*
 * Pins RTP parsing and writing to exact bytes and field values, then covers RTX wrapping, telling
 * RTCP from RTP, and audio level in dBov. Most packet tests either parse a hex literal or build a
 * packet, serialise it and parse it back. The extension map ties the two directions together:
 * elements on the wire carry only an id, so writer and reader need the same ids for a value to
 * land in its named field. Each test builds its own maps and packets, so they can run in any
 * order.
 */
#include "rtc/rtp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/hex.h"
#include "foundation/errors.h"

namespace quorvel::rtc {
namespace {

using quorvel::testing::hex;

// The hex literals in the tests that use this map have these ids built in: 0x10 starts a mid, 0x2.
// an audio level and 0x3. an abs-send-time. Changing an id here means changing those bytes too.
HeaderExtensionsMap audio_video_map() {
  HeaderExtensionsMap m;
  m.configure({{1, URI_MID}, {2, URI_AUDIO_LEVEL}, {3, URI_ABS_SEND_TIME}});
  return m;
}

TEST(RtpPacket, ParsesPlainHeader) {
  // V=2, M=1, PT=96, seq 0x1234, ts 0x01020304, ssrc 0xdeadbeef, payload "abc".
  const Bytes data = hex("80e0123401020304deadbeef616263");
  // The second byte, 0xe0, holds the marker in its top bit and the payload type in the other
  // seven: 0x80 | 96.
  const auto p = RtpPacket::parse(data);
  EXPECT_EQ(p.version, 2);
  EXPECT_EQ(p.marker, 1);
  EXPECT_EQ(p.payload_type, 96);
  EXPECT_EQ(p.sequence_number, 0x1234);
  EXPECT_EQ(p.timestamp, 0x01020304u);
  EXPECT_EQ(p.ssrc, 0xdeadbeefu);
  EXPECT_TRUE(p.csrc.empty());
  EXPECT_EQ(p.payload, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(p.padding_size, 0);
  EXPECT_EQ(p.serialize(), data);
  // The text form is decimal: 0x1234 is 4660 and 0x01020304 is 16909060.
  EXPECT_EQ(p.to_string(), "RtpPacket(seq=4660, ts=16909060, marker=1, payload=96, 3 bytes)");
}

TEST(RtpPacket, CsrcAndPaddingRoundTrip) {
  RtpPacket p(111, 65535, 4000000000u);
  p.ssrc = 7;
  p.csrc = {1, 2, 3};
  p.payload = {9, 8, 7, 6, 5};
  p.padding_size = 3;
  const Bytes data = p.serialize();
  // Fixed header, three CSRCs of 4 bytes each, payload and padding: 32 bytes.
  ASSERT_EQ(data.size(), 12 + 12 + 5 + 3u);
  EXPECT_EQ(data[0], 0xA3);  // version 2, padding, 3 CSRCs
  // The padding count includes the byte that holds it.
  EXPECT_EQ(data.back(), 3);
  const auto q = RtpPacket::parse(data);
  EXPECT_EQ(q.csrc, p.csrc);
  EXPECT_EQ(q.payload, p.payload);
  EXPECT_EQ(q.padding_size, 3);
  EXPECT_EQ(q.sequence_number, 65535);
  EXPECT_EQ(q.timestamp, 4000000000u);
}

TEST(RtpPacket, KnownExtensionsOneByteForm) {
  const auto map = audio_video_map();
  RtpPacket p(96, 1, 2);
  p.extensions.mid = "0";
  p.extensions.audio_level = AudioLevel{true, 42};
  p.extensions.abs_send_time = 0x123456;
  p.payload = {1};
  // A one-byte element header is the id in the high nibble and the length minus one in the low, so
  // 0x32 is id 3 with 3 bytes. The level byte is 0x80 for voice activity plus 42, giving 0xaa. The
  // elements take 2 + 4 + 2 = 8 bytes, so no padding is needed.
  const Bytes data = p.serialize(map);
  // 0xBEDE profile, 2 words: mid 10 30 | abs-send-time 32 12 34 56 | audio level 20 aa.
  EXPECT_EQ(Bytes(data.begin() + 12, data.begin() + 24), hex("bede0002103032123456"
                                                             "20aa"));
  const auto q = RtpPacket::parse(data, map);
  EXPECT_EQ(q.extensions.mid, "0");
  EXPECT_EQ(q.extensions.audio_level, (AudioLevel{true, 42}));
  EXPECT_EQ(q.extensions.abs_send_time, 0x123456u);
  // A recognised element goes to its own field and is not kept in `raw` as well.
  EXPECT_TRUE(q.extensions.raw.empty());
  EXPECT_EQ(q.payload, Bytes{1});
}

TEST(RtpPacket, ValuesWithoutAnIdAreNotWritten) {
  HeaderExtensionsMap audio;
  audio.configure({{1, URI_MID}, {2, URI_AUDIO_LEVEL}});
  RtpPacket p(96, 1, 2);
  p.extensions.abs_send_time = 5;
  const Bytes plain = p.serialize(audio);
  // With nothing to write, even the 4-byte extension header is left out.
  EXPECT_EQ(plain.size(), 12u);
  EXPECT_EQ(plain[0] & 0x10, 0);  // no extension bit
  p.extensions.mid = "audio";
  const auto q = RtpPacket::parse(p.serialize(audio), audio);
  EXPECT_EQ(q.extensions.mid, "audio");
  EXPECT_FALSE(q.extensions.abs_send_time);
}

TEST(HeaderExtensionsMapTest, ConfiguresFromParameters) {
  // Any parameters record with a headerExtensions list of (id, uri) entries will do.
  struct Ext {
    int id;
    std::string uri;
  };
  struct Params {
    std::vector<Ext> headerExtensions;
  };
  HeaderExtensionsMap m;
  // An entry with an unknown URI is accepted, and the entries after it still take effect.
  m.configure(Params{{{4, URI_AUDIO_LEVEL}, {9, "urn:example:unknown"}, {7, URI_MID}}});
  EXPECT_EQ(m.id_of(URI_AUDIO_LEVEL), 4);
  EXPECT_EQ(m.id_of(URI_MID), 7);
  // Zero means that the URI has no id.
  EXPECT_EQ(m.id_of(URI_ABS_SEND_TIME), 0);
  // Reconfiguring replaces an id; a packet written under the old ids reads its element as raw.
  RtpPacket p(96, 1, 2);
  p.extensions.mid = "m";
  const Bytes data = p.serialize(m);
  m.configure({{8, URI_MID}});
  const auto q = RtpPacket::parse(data, m);
  EXPECT_FALSE(q.extensions.mid);
  ASSERT_EQ(q.extensions.raw.size(), 1u);
  EXPECT_EQ(q.extensions.raw[0].id, 7);
}

TEST(RtpPacket, TwoByteFormForLongValuesAndHighIds) {
  HeaderExtensionsMap map;
  map.configure({{20, URI_MID}});
  RtpPacket p(96, 1, 2);
  // Id 20 would also rule out the one-byte form, which has only four bits for the id.
  p.extensions.mid = std::string(20, 'm');  // longer than 16: two-byte form
  const Bytes data = p.serialize(map);
  EXPECT_EQ(data[12], 0x10);
  EXPECT_EQ(data[13], 0x00);
  const auto q = RtpPacket::parse(data, map);
  EXPECT_EQ(q.extensions.mid, std::string(20, 'm'));
}

TEST(RtpPacket, UnknownElementsAreKeptRaw) {
  // One-byte block with id 5 (2 bytes) and id 1 (mid "x"), padding between.
  const Bytes data = hex("906000010000000200000003bede00025101020010780000");
  HeaderExtensionsMap map;
  map.configure({{1, URI_MID}});
  // The block reads 51 01 02, then a zero, then 10 78 and two more zeros. Zero bytes between
  // elements are skipped one at a time, which is how the mid after the gap is found.
  const auto p = RtpPacket::parse(data, map);
  ASSERT_EQ(p.extensions.raw.size(), 1u);
  EXPECT_EQ(p.extensions.raw[0].id, 5);
  EXPECT_EQ(p.extensions.raw[0].value, (Bytes{1, 2}));
  EXPECT_EQ(p.extensions.mid, "x");
  // Serialised again, both come back.
  const auto q = RtpPacket::parse(p.serialize(map), map);
  // Comparing the whole struct covers `raw` too, so the unknown element has to be written back
  // with its id and value unchanged.
  EXPECT_EQ(q.extensions, p.extensions);
}

TEST(RtpPacket, HeaderExtensionPacking) {
  // No elements gives profile 0 and an empty value.
  EXPECT_EQ(pack_header_extensions({}), (std::pair<uint16_t, Bytes>{0, {}}));
  // The one-byte form stores the length minus one and so can't express zero. One such element
  // moves the whole block to the two-byte form.
  auto [profile, value] = pack_header_extensions({{1, {0xAA}}, {2, {}}});  // empty value: two-byte form
  EXPECT_EQ(profile, 0x1000);
  // The elements 01 01 aa and 02 00 take 5 bytes, and three zeros fill the block to a multiple of
  // 4. Unpacking must skip those zeros without producing elements.
  EXPECT_EQ(value, hex("0101aa0200000000"));
  EXPECT_EQ(unpack_header_extensions(0x1000, value), (std::vector<RawHeaderExtension>{{1, {0xAA}}, {2, {}}}));
  // Profiles other than the two forms carry no elements.
  EXPECT_TRUE(unpack_header_extensions(0x1234, hex("11223344")).empty());
  // The reserved one-byte id 15 ends the block.
  EXPECT_EQ(unpack_header_extensions(0xBEDE, hex("10aaf0ff21bb")),
            (std::vector<RawHeaderExtension>{{1, {0xAA}}}));
}

TEST(RtpPacket, OneByteElementWithIdZeroIsSkipped) {
  // Found by fuzzing: an id-0 element (reserved for padding) with a length must not be kept,
  // or the packet could not be written again.
  const auto v = unpack_header_extensions(0xBEDE, hex("01aabb"
                                                      "10cc"));
  EXPECT_EQ(v, (std::vector<RawHeaderExtension>{{1, {0xCC}}}));
}

// `message` is a part of the expected error text, and `name` labels the case when it fails.
struct Malformed {
  const char* name;
  std::string hex;
  const char* message;
};

TEST(RtpPacket, MalformedInputsFailWithValueError) {
  // The last three cases depend on this map. Without ids for abs-send-time, audio level and mid,
  // their elements would be unknown and their contents not checked.
  const auto map = audio_video_map();
  // Each input breaks one rule. For example, 0x13 announces 4 bytes where 3 are left in the block,
  // and a padding count of 5 exceeds the 2 bytes after the header. A count of 0 is invalid because
  // the count includes itself.
  const std::vector<Malformed> cases = {
      {"empty", "", "RTP packet length is less than 12 bytes"},
      {"short header", "80e01234010203", "RTP packet length is less than 12 bytes"},
      {"version 1", "40e0123401020304deadbeef", "RTP packet has invalid version"},
      {"truncated CSRC", "82e0123401020304deadbeef00000001", "RTP packet has truncated CSRC"},
      {"truncated extension header", "90e0123401020304deadbeefbede",
       "RTP packet has truncated extension profile / length"},
      {"truncated extension value", "90e0123401020304deadbeefbede000210",
       "RTP packet has truncated extension value"},
      {"one-byte element past block", "90e0123401020304deadbeefbede000113aabb00",
       "RTP one-byte header extension value is truncated"},
      {"two-byte element header cut", "90e0123401020304deadbeef10000001000000ff",
       "RTP two-byte header extension is truncated"},
      {"two-byte value past block", "90e0123401020304deadbeef1000000101050000",
       "RTP two-byte header extension value is truncated"},
      {"padding zero", "a0e0123401020304deadbeef616200", "RTP packet padding length is invalid"},
      {"padding too long", "a0e0123401020304deadbeef6105", "RTP packet padding length is invalid"},
      {"padding with no room", "a0e0123401020304deadbeef", "RTP packet padding length is invalid"},
      {"abs-send-time of 2 bytes", "90e0123401020304deadbeefbede00013112340000", "abs-send-time"},
      {"audio level of 2 bytes", "90e0123401020304deadbeefbede00012112340000", "audio-level"},
      {"mid not UTF-8", "90e0123401020304deadbeefbede000110ff0000", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const Bytes data = hex(c.hex);
    // A try block is used because the message is checked as well as the type. Both kinds of
    // failure are recorded without stopping, so the remaining cases still run.
    try {
      RtpPacket::parse(data, map);
      ADD_FAILURE() << c.name << ": parsed";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(RtpPacket, SerialiseRefusesFieldsThatDoNotFit) {
  RtpPacket p(96, 1, 2);
  // The CSRC count has four bits, so 15 is the most a header can state.
  p.csrc.assign(16, 1);
  EXPECT_THROW(p.serialize(), ValueError);
  // Payload types have seven bits. Written unchecked, 200 would set the marker bit and read back
  // as 72.
  RtpPacket q(200, 1, 2);
  EXPECT_THROW(q.serialize(), ValueError);
}

TEST(Rtx, WrapAndUnwrap) {
  RtpPacket p(96, 0xABCD, 1234);
  p.ssrc = 1000;
  p.marker = 1;
  p.csrc = {5};
  p.extensions.mid = "1";
  p.payload = {1, 2, 3};
  // The new payload type, sequence number and SSRC are passed in; the timestamp, marker, CSRCs and
  // extensions come from the original packet.
  const auto rtx = wrap_rtx(p, 97, 7, 2000);
  EXPECT_EQ(rtx.payload_type, 97);
  EXPECT_EQ(rtx.sequence_number, 7);
  EXPECT_EQ(rtx.ssrc, 2000u);
  EXPECT_EQ(rtx.timestamp, 1234u);
  EXPECT_EQ(rtx.marker, 1);
  // The original sequence number goes in front of the payload, high byte first.
  EXPECT_EQ(rtx.payload, (Bytes{0xAB, 0xCD, 1, 2, 3}));
  EXPECT_EQ(rtx.extensions, p.extensions);
  // The sequence number is recovered from the payload, but the original payload type and SSRC are
  // not in the packet and must be supplied by the caller.
  const auto back = unwrap_rtx(rtx, 96, 1000);
  EXPECT_EQ(back.sequence_number, 0xABCD);
  EXPECT_EQ(back.payload, p.payload);
  EXPECT_EQ(back.ssrc, 1000u);
  EXPECT_EQ(back.payload_type, 96);
  EXPECT_EQ(back.csrc, p.csrc);
  EXPECT_EQ(back.marker, 1);
  // One byte is too short for the two-byte sequence number, so unwrapping must throw.
  RtpPacket tiny(97, 1, 1);
  tiny.payload = {1};
  EXPECT_THROW(unwrap_rtx(tiny, 96, 1), ValueError);
}

TEST(Rtcp, DemultiplexByPayloadTypeByte) {
  // The second byte decides: 0xc8 is 200, a sender report, and 0xcd is 205, transport feedback,
  // while 0x60 is an RTP payload type of 96. Input too short to have that byte is not RTCP.
  EXPECT_TRUE(is_rtcp(hex("80c8")));
  EXPECT_TRUE(is_rtcp(hex("81cd")));
  EXPECT_FALSE(is_rtcp(hex("8060")));
  EXPECT_FALSE(is_rtcp(hex("80")));
}

TEST(AudioLevel, Dbov) {
  std::vector<int16_t> zeros(320, 0);
  // Silence has no finite logarithm, so it gets the floor value of -127.
  EXPECT_EQ(compute_audio_level_dbov(zeros), -127);
  std::vector<int16_t> square(320);
  // Uses -32767 instead of -32768, so that every sample has the same magnitude and the RMS is
  // exactly full scale.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i % 2) ? 32767 : -32767;
  EXPECT_EQ(compute_audio_level_dbov(square), 0);
  // A square wave at a tenth of full scale is -20 dBov.
  for (auto& s : square) s = static_cast<int16_t>(s / 10);
  // Integer division turns 32767 into 3276, which is about -20.002 dB and still comes out as -20.
  EXPECT_EQ(compute_audio_level_dbov(square), -20);
  std::vector<int16_t> faint(320, 0);
  faint[0] = 1;
  EXPECT_EQ(compute_audio_level_dbov(faint), -115);  // 20*log10(1/32767/sqrt(320)) = -115.3
  // An empty block has no mean to take and counts as silence.
  EXPECT_EQ(compute_audio_level_dbov({}), -127);
}

}  // namespace
}  // namespace quorvel::rtc
