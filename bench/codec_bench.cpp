// bench-deps: rtc
// Opus at the voice session's settings: encode and decode of one 20 ms 16 kHz mono frame.
#include <benchmark/benchmark.h>

#include <cmath>

#include "rtc/opus_codec.h"

namespace {

using namespace quorvel::rtc;

// Times Opus encoding and decoding, together and apart, on a synthetic two-tone frame. The
// settings are globals shared by the whole process, so each benchmark writes them before it builds
// its encoder or decoder. Input frames are made outside the timed loops, which leaves synthesis
// out of the figures.
void use_session_settings() {
  opus::CHANNELS = 1;
  opus::SAMPLE_RATE = 16000;
  opus::SAMPLES_PER_FRAME = 320;
  opus::TIME_BASE = Fraction{1, 16000};
  opus::LAYOUT = "mono";
}

// Here pts counts samples and also sets the phase, so frames at 0 and 320 join smoothly. The peaks
// add up to at most 10000, which fits 16 bits.
AudioFrame voice_frame(std::int64_t pts) {
  std::vector<std::int16_t> s(320);
  for (int i = 0; i < 320; ++i)
    s[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * (pts + i) / 16000.0) +
                                     2000 * std::sin(2 * M_PI * 1250 * (pts + i) / 16000.0));
  AudioFrame f = AudioFrame::from_ndarray(std::move(s));
  f.sample_rate = 16000;
  f.time_base = Fraction{1, 16000};
  f.pts = pts;
  return f;
}

void BM_OpusEncodeDecode20ms16kMono(benchmark::State& state) {
  use_session_settings();
  OpusEncoder enc;
  OpusDecoder dec;
  MediaFrame frame = voice_frame(0);
  std::int64_t pts = 0;
  for (auto _ : state) {
    // Only the pts advances; the samples stay those of frame 0.
    std::get<AudioFrame>(frame).pts = pts;
    auto encoded = enc.encode(frame);
    auto decoded = dec.decode(EncodedFrame{encoded.payloads.at(0), encoded.timestamp});
    benchmark::DoNotOptimize(decoded);
    pts += 320;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpusEncodeDecode20ms16kMono);

void BM_OpusEncode20ms16kMono(benchmark::State& state) {
  use_session_settings();
  OpusEncoder enc;
  MediaFrame frame = voice_frame(0);
  for (auto _ : state) benchmark::DoNotOptimize(enc.encode(frame));
}
BENCHMARK(BM_OpusEncode20ms16kMono);

void BM_OpusDecode20ms16kMono(benchmark::State& state) {
  use_session_settings();
  OpusEncoder enc;
  OpusDecoder dec;
  // Encoded once, ahead of the loop, so only decoding is timed.
  auto encoded = enc.encode(voice_frame(0));
  EncodedFrame input{encoded.payloads.at(0), 0};
  for (auto _ : state) benchmark::DoNotOptimize(dec.decode(input));
}
BENCHMARK(BM_OpusDecode20ms16kMono);

}  // namespace
