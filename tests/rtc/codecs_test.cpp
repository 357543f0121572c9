/*
 * Pins the codec tables and the lookups that work from them. The first tests compare payload
 * types, feedback, parameters and header extension ids entry by entry, because these values and
 * their order end up in what is negotiated with a peer. The others build a codec description from
 * a bare MIME type and check which encoder, decoder or depayloader it selects. Letter case matters
 * for the media kind and for depayloading, but not for finding an encoder or decoder.
 */
#include "rtc/codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/errors.h"
#include "rtc/g711_codec.h"
#include "rtc/h264_codec.h"
#include "rtc/opus_codec.h"
#include "rtc/vpx_codec.h"

using namespace quorvel::rtc;

namespace {

// Order counts, since the vectors are compared element by element. A plain nack and a nack with
// "pli" are separate entries.
const std::vector<RTCRtcpFeedback> kVideoFeedback = {
    {"nack", std::nullopt}, {"nack", std::string("pli")}, {"goog-remb", std::nullopt}};

// The clock rate is 90000 even for audio names; the lookups below still succeed, so they go by the
// name alone.
RTCRtpCodecParameters with_mime(const std::string& mime) {
  RTCRtpCodecParameters c;
  c.mimeType = mime;
  c.clockRate = 90000;
  return c;
}

}  // namespace

TEST(Codecs, AudioTable) {
  ASSERT_EQ(CODECS.size(), 2u);
  EXPECT_EQ(CODECS.begin()->first, "audio");
  const auto& audio = CODECS.at("audio");
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(audio[0].mimeType, "audio/opus");
  EXPECT_EQ(audio[0].clockRate, 48000);
  EXPECT_EQ(audio[0].channels, 2);
  // Opus takes the first dynamic payload type and video goes on from 97, so no number is used
  // twice across the two kinds. PCMU and PCMA keep their static numbers 0 and 8.
  EXPECT_EQ(audio[0].payloadType, 96);
  EXPECT_EQ(audio[0].rtcpFeedback, (std::vector<RTCRtcpFeedback>{{"nack", std::nullopt}}));
  EXPECT_TRUE(audio[0].parameters.empty());
  EXPECT_EQ(audio[1], PCMU_CODEC);
  EXPECT_EQ(audio[2], PCMA_CODEC);
  EXPECT_EQ(PCMU_CODEC.payloadType, 0);
  EXPECT_EQ(PCMA_CODEC.payloadType, 8);
  EXPECT_TRUE(PCMU_CODEC.rtcpFeedback.empty());
  EXPECT_EQ(PCMA_CODEC.mimeType, "audio/PCMA");
}

TEST(Codecs, VideoTableHasConsecutivePayloadTypesWithRtxAfterEachCodec) {
  const auto& video = CODECS.at("video");
  ASSERT_EQ(video.size(), 6u);
  const std::vector<std::string> mimes = {"video/VP8", "video/rtx",  "video/H264",
                                          "video/rtx", "video/H264", "video/rtx"};
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(video[i].mimeType, mimes[i]);
    // VP8 gets 97, its rtx 98, the first H264 99, and so on up to 102.
    EXPECT_EQ(video[i].payloadType, 97 + static_cast<int>(i));
    EXPECT_EQ(video[i].clockRate, 90000);
    EXPECT_FALSE(video[i].channels);
    if (is_rtx(video[i])) {
      // The apt parameter ties a retransmission entry to the codec just before it: entry 3,
      // payload type 100, must name 99. Reordering the table without updating apt breaks this.
      EXPECT_EQ(video[i].parameters.get_int("apt"), video[i - 1].payloadType);
      EXPECT_TRUE(video[i].rtcpFeedback.empty());
    } else {
      EXPECT_EQ(video[i].rtcpFeedback, kVideoFeedback);
    }
  }
  EXPECT_TRUE(video[0].parameters.empty());
  // Copied into a vector so that the order of the parameters is compared along with their values.
  std::vector<std::pair<std::string, ParameterValue>> h264(video[4].parameters.begin(),
                                                           video[4].parameters.end());
  EXPECT_EQ(h264, (std::vector<std::pair<std::string, ParameterValue>>{
                      {"level-asymmetry-allowed", std::string("1")},
                      {"packetization-mode", std::string("1")},
                      {"profile-level-id", std::string("42e01f")}}));
  EXPECT_EQ(video[2].parameters.get_text("profile-level-id"), "42001f");
}

TEST(Codecs, HeaderExtensions) {
  const auto& audio = HEADER_EXTENSIONS.at("audio");
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0], (RTCRtpHeaderExtensionParameters{1, "urn:ietf:params:rtp-hdrext:sdes:mid"}));
  EXPECT_EQ(audio[1], (RTCRtpHeaderExtensionParameters{2, "urn:ietf:params:rtp-hdrext:ssrc-audio-level"}));
  const auto& video = HEADER_EXTENSIONS.at("video");
  ASSERT_EQ(video.size(), 2u);
  // Id 3 rather than 2, which audio uses for its level extension: one id never stands for two URIs
  // across the kinds.
  EXPECT_EQ(video[1], (RTCRtpHeaderExtensionParameters{
                          3, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"}));
}

TEST(Codecs, Capabilities) {
  auto audio = get_capabilities("audio");
  ASSERT_EQ(audio.codecs.size(), 3u);
  EXPECT_EQ(audio.codecs[0].mimeType, "audio/opus");
  EXPECT_EQ(audio.codecs[0].channels, 2);
  EXPECT_EQ(audio.codecs[2].clockRate, 8000);
  ASSERT_EQ(audio.headerExtensions.size(), 2u);
  EXPECT_EQ(audio.headerExtensions[1].uri, "urn:ietf:params:rtp-hdrext:ssrc-audio-level");

  auto video = get_capabilities("video");
  // Six table entries shrink to four because the three rtx entries are merged into one. It carries
  // no apt, as a capability has no payload type to point at.
  ASSERT_EQ(video.codecs.size(), 4u);
  EXPECT_EQ(video.codecs[1].mimeType, "video/rtx");
  EXPECT_TRUE(video.codecs[1].parameters.empty());
  EXPECT_EQ(video.codecs[2].parameters.get_text("profile-level-id"), "42001f");
  EXPECT_EQ(video.codecs[3].parameters.get_text("profile-level-id"), "42e01f");
  EXPECT_EQ(std::count_if(video.codecs.begin(), video.codecs.end(), [](const auto& c) { return is_rtx(c); }),
            1);
}

TEST(Codecs, CapabilitiesOfAnUnknownKindFail) {
  try {
    get_capabilities("Audio");
    // Without this line a call that returns normally would let the test pass.
    FAIL();
  } catch (const quorvel::ValueError& e) {
    EXPECT_STREQ(e.what(), "cannot get capabilities for unknown media Audio");
  }
}

template <class D, class E>
void expect_codec(const std::string& mime) {
  SCOPED_TRACE(mime);
  // The temporary returned by the lookup lives to the end of the full expression, so the raw
  // pointer is still valid for the cast.
  EXPECT_NE(dynamic_cast<D*>(get_decoder(with_mime(mime)).get()), nullptr);
  EXPECT_NE(dynamic_cast<E*>(get_encoder(with_mime(mime)).get()), nullptr);
}

TEST(Codecs, DecoderAndEncoderLookupIgnoresCase) {
  expect_codec<quorvel::rtc::OpusDecoder, quorvel::rtc::OpusEncoder>("AUDIO/Opus");
  expect_codec<PcmaDecoder, PcmaEncoder>("audio/PCMA");
  expect_codec<PcmuDecoder, PcmuEncoder>("audio/pcmu");
  expect_codec<H264Decoder, H264Encoder>("video/H264");
  expect_codec<Vp8Decoder, Vp8Encoder>("video/VP8");
  // A fresh instance every time.
  auto a = get_decoder(with_mime("audio/opus"));
  auto b = get_decoder(with_mime("audio/opus"));
  // Both objects are alive here, so different addresses cannot come from, or be hidden by, reused
  // memory.
  EXPECT_NE(a.get(), b.get());
}

struct MissingCodecCase {
  std::string mime;
  std::string decoder_error;
  std::string encoder_error;
};

TEST(Codecs, LookupFailuresNameTheLowerCasedMimeType) {
  for (const auto& c :
       std::vector<MissingCodecCase>{{"video/RTX", "No decoder found for MIME type `video/rtx`",
                                      "No encoder found for MIME type `video/rtx`"},
                                     {"audio/G722", "No decoder found for MIME type `audio/g722`",
                                      "No encoder found for MIME type `audio/g722`"}}) {
    SCOPED_TRACE(c.mime);
    try {
      get_decoder(with_mime(c.mime));
      // Non-fatal on purpose: the encoder half and the remaining cases still run after a missing
      // exception.
      ADD_FAILURE();
    } catch (const quorvel::ValueError& e) {
      EXPECT_EQ(e.what(), c.decoder_error);
    }
    try {
      get_encoder(with_mime(c.mime));
      ADD_FAILURE();
    } catch (const quorvel::ValueError& e) {
      EXPECT_EQ(e.what(), c.encoder_error);
    }
  }
}

TEST(Codecs, DepayloadByExactName) {
  const Bytes payload = {0x10, 0x12, 0x34};  // VP8 descriptor: start of partition 0
  // The one-byte descriptor is stripped and the two bytes of frame data remain.
  EXPECT_EQ(depayload(with_mime("video/VP8"), payload), (Bytes{0x12, 0x34}));
  EXPECT_EQ(depayload(with_mime("video/vp8"), payload), payload);  // case-sensitive name
  // Opus has no payload header to strip, so the bytes come back as they were.
  EXPECT_EQ(depayload(with_mime("audio/opus"), payload), payload);
  // The depayloaders' errors reach the caller.
  EXPECT_THROW(depayload(with_mime("video/H264"), Bytes{0x00}), quorvel::ValueError);
}

TEST(Codecs, IsRtx) {
  EXPECT_TRUE(is_rtx(with_mime("video/rtx")));
  // The name is compared without regard to case here, unlike in depayload.
  EXPECT_TRUE(is_rtx(with_mime("VIDEO/RTX")));
  EXPECT_FALSE(is_rtx(with_mime("video/VP8")));
}
