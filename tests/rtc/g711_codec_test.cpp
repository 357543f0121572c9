/*
 * Checks G.711 at two levels: the per-sample mu-law and A-law conversions against fixed tables,
 * then the PCMU and PCMA encoder and decoder classes built on frames and timestamps. The class
 * tests reuse table values, so a broken conversion shows up in both places.
 */
#include "rtc/g711_codec.h"

#include <gtest/gtest.h>

namespace quorvel::rtc {
namespace {

// Reference values from an independent G.711 implementation (Python's audioop).
TEST(G711Test, EncodeVectors) {
  struct Case {
    std::int16_t pcm;
    int ulaw, alaw;
  };
  // Neither law is lossless, so nearby inputs share a code. A-law has no zero level: 0 encodes to
  // 213, which decodes to 8 in the table below. 32767 and -32768 cover both ends of the range.
  for (const auto& c : std::vector<Case>{{0, 255, 213},
                                         {1, 255, 213},
                                         {-1, 126, 85},
                                         {8, 254, 213},
                                         {-8, 126, 85},
                                         {100, 242, 211},
                                         {-100, 114, 83},
                                         {1000, 206, 250},
                                         {-1000, 78, 122},
                                         {32767, 128, 170},
                                         {-32768, 0, 42},
                                         {12345, 151, 189},
                                         {-12345, 23, 61}}) {
    EXPECT_EQ(lin2ulaw(c.pcm), c.ulaw) << c.pcm;
    EXPECT_EQ(lin2alaw(c.pcm), c.alaw) << c.pcm;
  }
}

TEST(G711Test, DecodeVectors) {
  struct Case {
    std::uint8_t code;
    std::int16_t ulaw, alaw;
  };
  for (const auto& c : std::vector<Case>{{0, -32124, -5504},
                                         {127, 0, -848},
                                         {128, 32124, 5504},
                                         {255, 0, 848},
                                         {85, -716, -8},
                                         {213, 716, 8},
                                         {42, -5372, -32256},
                                         {170, 5372, 32256},
                                         {16, -15996, -2752},
                                         {156, 9852, 3264}}) {
    // The code is cast to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(ulaw2lin(c.code), c.ulaw) << int(c.code);
    EXPECT_EQ(alaw2lin(c.code), c.alaw) << int(c.code);
  }
}

TEST(G711Test, EncoderResamplesToEightKiloHertzMono) {
  PcmuEncoder enc;
  AudioFrame f("s16", "stereo", 960);
  f.sample_rate = 48000;
  f.time_base = {1, 48000};
  // 9600 ticks at 48 kHz are 0.2 s, which is 1600 ticks at 8 kHz. The 960 samples last 20 ms and
  // make at most 160 output bytes; the lower bound tolerates a resampler that holds back a few
  // samples.
  f.pts = 9600;
  auto r = enc.encode(f);
  ASSERT_EQ(r.payloads.size(), 1u);
  EXPECT_EQ(r.timestamp, 1600);
  EXPECT_LE(r.payloads[0].size(), 160u);
  EXPECT_GE(r.payloads[0].size(), 140u);

  PcmaEncoder a;
  // Already 8 kHz mono, so the result is exact: each 1000 becomes 250, as in the encode table.
  auto mono = AudioFrame::from_ndarray(std::vector<std::int16_t>(160, 1000));
  mono.sample_rate = 8000;
  mono.time_base = {1, 8000};
  mono.pts = 160;
  auto ra = a.encode(mono);
  EXPECT_EQ(ra.timestamp, 160);
  EXPECT_EQ(ra.payloads[0], Payload(160, 250));
  EXPECT_THROW(a.encode(MediaFrame{VideoFrame(2, 2)}), ValueError);
}

TEST(G711Test, DecoderGivesOneSamplePerByte) {
  PcmaDecoder d;
  auto frames = d.decode(EncodedFrame{{213, 85, 170}, 480});
  ASSERT_EQ(frames.size(), 1u);
  const auto& f = std::get<AudioFrame>(frames[0]);
  EXPECT_EQ(f.data, (std::vector<std::int16_t>{8, -8, 32256}));
  EXPECT_EQ(f.sample_rate, 8000);
  EXPECT_EQ(f.pts, 480);
  // An empty payload still yields one frame, with no samples, so indexing [0] is valid.
  EXPECT_EQ(std::get<AudioFrame>(PcmuDecoder().decode(EncodedFrame{{}, 0})[0]).samples(), 0);
}

}  // namespace
}  // namespace quorvel::rtc
