// bench-deps: session audio net
// One client against the conversion-service stand-in through a real coturn on the CI devices
// (run inside scripts/test-env: it needs the JACK server and the ALSA devices):
//   - mouth-to-ear latency: a click a second fed into "ci_mic", heard at "QuorvelAudioDevice",
//     both recorded by one JACK recorder on one clock; the stand-in's own delay (arrival of a
//     packet to the departure of its converted frame) is measured by it and subtracted;
//   - Start -> "connected" and Stop -> the conversion thread joined, over several runs;
//   - CPU seconds of the whole client process per second of call.
// Beside each latency figure it prints the design floor computed from the blocks and buffers on
// the path. QUORVEL_BENCH_CALL_SECONDS sets the call length (default 12).
#include <benchmark/benchmark.h>
#include <portaudio.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "session/webrtc_client.h"
#include "session_support.h"
#include "support/conversion_standin.h"

namespace {

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Sample indices where the channel rises above the threshold after at least `quiet` samples
// below it.
std::vector<std::size_t> onsets(const std::vector<int16_t>& interleaved, int channels, int channel, int threshold,
                                std::size_t quiet) {
  std::vector<std::size_t> out;
  std::size_t below = quiet;
  for (std::size_t i = 0; i * channels + channel < interleaved.size(); ++i) {
    int v = std::abs(interleaved[i * channels + channel]);
    if (v >= threshold) {
      if (below >= quiet) out.push_back(i);
      below = 0;
    } else {
      ++below;
    }
  }
  return out;
}

void BM_SessionCall(benchmark::State& state) {
  const char* env = std::getenv("QUORVEL_BENCH_CALL_SECONDS");
  const double call_s = env ? std::atof(env) : 12.0;
  for (auto _ : state) {
    ConversionStandin standin;
    ToneWorld world(1000, 60, 20, true);  // a 20 ms click of 1000 Hz every second
    world.start_recording(call_s + 60);
    auto fe = real_frontend(false);
    const int in_block = fe->in_blocksize().value_or(320), in_rate = fe->in_samplerate().value_or(16000);
    const int out_block = fe->out_blocksize().value_or(320), out_rate = fe->out_samplerate().value_or(16000);
    session::WebRTCCLient client(fe.get(), standin.host(), "https", test_options(15.0));
    client.set_token(ConversionStandin::kToken);
    client.set_voice("emma");
    Reports reports;
    reports.install(client);

    std::vector<double> connect_ms, stop_ms;
    // The measured call.
    auto t0 = std::chrono::steady_clock::now();
    auto run = std::make_unique<ProcessThread>(client);
    if (!reports.wait_connected(1, 20s)) {
      state.SkipWithError("no connection");
      return;
    }
    connect_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    const double cpu0 = cpu_seconds();
    const auto call0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(call_s * 1000)));
    auto recorded = world.stop_recording();
    const double call_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - call0).count();
    const double cpu_per_s = (cpu_seconds() - cpu0) / call_seconds;
    auto record = standin.connections().at(0);
    t0 = std::chrono::steady_clock::now();
    client.stop();
    run->join(10s);
    stop_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    run.reset();

    // More Start/Stop cycles on the same client.
    for (int i = 0; i < 5; ++i) {
      t0 = std::chrono::steady_clock::now();
      ProcessThread cycle(client);
      if (!reports.wait_connected(i + 2, 20s)) break;
      connect_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(300ms);
      t0 = std::chrono::steady_clock::now();
      client.stop();
      cycle.join(10s);
      stop_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }

    // Click at the microphone -> its converted burst at the virtual device.
    const int rate = 48000;
    auto mic = onsets(recorded, 2, 0, 3000, rate / 4);
    auto ear = onsets(recorded, 2, 1, 1500, rate / 4);
    std::vector<double> latency_ms;
    for (auto m : mic) {
      auto it = std::lower_bound(ear.begin(), ear.end(), m);
      if (it == ear.end()) break;
      double ms = static_cast<double>(*it - m) * 1000.0 / rate;
      if (ms < 900) latency_ms.push_back(ms);
    }
    double own_median = 0, own_p95 = 0;
    if (record.contains("own_delay_ms") && record["own_delay_ms"].is_object()) {
      own_median = record["own_delay_ms"]["median"];
      own_p95 = record["own_delay_ms"]["p95"];
    }
    const double client_median = median(latency_ms) - own_median;
    const double client_p95 = percentile(latency_ms, 0.95) - own_median;

    // The design floor: the capture block, the chunker's wait for one more block, nothing in the
    // receive buffer (frames released on arrival), the output block held until the next one is
    // taken, half a playback block of callback phase on average, and the JACK periods of the
    // devices (512 frames at 48 kHz each way).
    const double capture_ms = 1000.0 * in_block / in_rate;
    const double chunker_ms = 1000.0 * in_block / in_rate;
    const double receive_ms = 0;
    const double deferred_ms = 1000.0 * out_block / out_rate;
    const double phase_ms = 0.5 * 1000.0 * out_block / out_rate;
    // The devices: one JACK period each way, plus the latency PortAudio is asked for on the
    // microphone and on the virtual device (their high latency).
    double devices_ms = 2 * 1000.0 * 512 / 48000;
    if (fe->istream() && fe->dstream()) {
      const PaDeviceInfo* in = Pa_GetDeviceInfo(fe->istream()->device_index());
      const PaDeviceInfo* out = Pa_GetDeviceInfo(fe->dstream()->device_index());
      if (in && out) devices_ms += 1000.0 * (in->defaultHighInputLatency + out->defaultHighOutputLatency);
    }
    const double floor_ms = capture_ms + chunker_ms + receive_ms + deferred_ms + phase_ms + devices_ms;

    std::printf("\nsession call through the stand-in and coturn, %.1f s, %zu clicks matched\n", call_seconds,
                latency_ms.size());
    std::printf("%-44s %10s %10s %10s\n", "figure", "median", "p95", "floor");
    std::printf("%-44s %10.1f %10.1f %10s\n", "mouth-to-ear, measured (ms)", median(latency_ms),
                percentile(latency_ms, 0.95), "");
    std::printf("%-44s %10.1f %10.1f %10s\n", "stand-in's own delay (ms)", own_median, own_p95, "");
    std::printf("%-44s %10.1f %10.1f %10.1f\n", "mouth-to-ear, client (ms)", client_median, client_p95, floor_ms);
    std::printf("%-44s capture %.0f + chunker %.0f + receive %.0f + deferred block %.0f + phase %.0f + devices %.1f\n",
                "  floor from", capture_ms, chunker_ms, receive_ms, deferred_ms, phase_ms, devices_ms);
    std::printf("%-44s %10.1f %10.1f\n", "Start -> connected (ms)", median(connect_ms), percentile(connect_ms, 0.95));
    std::printf("%-44s %10.1f %10.1f\n", "Stop -> thread joined (ms)", median(stop_ms), percentile(stop_ms, 0.95));
    std::printf("%-44s %10.3f\n", "client CPU s per call s (all threads)", cpu_per_s);
    std::fflush(stdout);

    state.counters["latency_median_ms"] = median(latency_ms);
    state.counters["client_latency_median_ms"] = client_median;
    state.counters["floor_ms"] = floor_ms;
    state.counters["connect_median_ms"] = median(connect_ms);
    state.counters["stop_median_ms"] = median(stop_ms);
    state.counters["cpu_s_per_call_s"] = cpu_per_s;
  }
}

BENCHMARK(BM_SessionCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
