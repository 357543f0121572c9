// bench-deps:rtc
// Per-packet costs on the receive path: RTP parse and serialise, jitter buffer add and release.
#include <benchmark/benchmark.h>

#include "rtc/jitterbuffer.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

using namespace quorvel::rtc;

namespace {

HeaderExtensionsMap audio_map() {
  HeaderExtensionsMap m;
  m.configure({{1, URI_MID}, {2, URI_AUDIO_LEVEL}});
  return m;
}

// An Opus packet as the sender makes it: mid and audio level, 80 bytes of payload.
RtpPacket opus_packet(uint16_t seq) {
  RtpPacket p(96, seq, seq * 320u);
  p.ssrc = 0x12345678;
  p.marker = 1;
  p.extensions.mid = "0";
  p.extensions.audio_level = AudioLevel{false, 40};
  p.payload.assign(80, 0xAB);
  return p;
}

void BM_RtpParse(benchmark::State& state) {
  const auto map = audio_map();
  const Bytes data = opus_packet(1).serialize(map);
  for (auto _ : state) {
    auto p = RtpPacket::parse(data, map);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_RtpParse);

void BM_RtpSerialize(benchmark::State& state) {
  const auto map = audio_map();
  const RtpPacket p = opus_packet(1);
  for (auto _ : state) {
    auto data = p.serialize(map);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_RtpSerialize);

void BM_RtcpReceiverReport(benchmark::State& state) {
  const RtcpRrPacket rr{1, {{2, 3, -4, 70000, 12, 98304, 16384}}};
  for (auto _ : state) {
    auto packets = RtcpPacket::parse(rr.serialize());
    benchmark::DoNotOptimize(packets);
  }
}
BENCHMARK(BM_RtcpReceiverReport);

// One add per packet; with audio settings every add after the first releases a frame.
void BM_JitterBufferAudio(benchmark::State& state) {
  JitterBuffer jb(16, 0);
  RtpPacket p = opus_packet(0);
  p._data = p.payload;
  uint16_t seq = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    p.sequence_number = seq;
    p.timestamp = seq * 320u;
    ++seq;
    auto [pli, frame] = jb.add(p);
    frames += frame.has_value();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_JitterBufferAudio);

// Video: 4 packets per frame into a 128-slot buffer.
void BM_JitterBufferVideo(benchmark::State& state) {
  JitterBuffer jb(128, 0, true);
  RtpPacket p(97, 0, 0);
  p._data.assign(1100, 0x5A);
  uint16_t seq = 0;
  for (auto _ : state) {
    p.sequence_number = seq;
    p.timestamp = (seq / 4u) * 3000u;
    ++seq;
    auto r = jb.add(p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_JitterBufferVideo);

}  // namespace
