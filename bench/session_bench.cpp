// bench-deps: session audio net
// One client against the conversion-service stand-in through a real coturn on the CI devices
// (run inside scripts/test-env: it needs the JACK server and the ALSA devices):
//   - mouth-to-ear latency: a click a second fed into "ci_mic", heard at "QuorvelAudioDevice",
//     both recorded by one JACK recorder on one clock; the stand-in's own delay (arrival of a
//     packet to the departure of its converted frame) is measured by it and subtracted;
//   - Start -> "connected" and Stop -> the conversion thread joined, over several runs;
//   - CPU seconds of the whole client process per second of call.
// The call runs twice: on a clean link, and through tools/bench/lossy_relay.py losing 5 % of the
// RTP towards the client (no resends) for its first half, so that the delay left after the
// losses shows beside the clean one. The click's offset in its frame (from the stand-in's record)
// is added back to each latency. Beside the latency it prints the floor computed from the blocks
// on the path, the latencies PortAudio measured for the streams and Opus's delay.
// QUORVEL_BENCH_CALL_SECONDS sets each call's length (default 12).
#include <benchmark/benchmark.h>
#include <opus.h>
#include <portaudio.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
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
std::vector<std::size_t> onsets(const std::vector<int16_t>& interleaved, int channels, int channel,
                                int threshold, std::size_t quiet) {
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

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Opus's algorithmic delay at the session's rate, one encode-decode pass.
double opus_delay_ms() {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  if (!enc) return 0;
  opus_int32 lookahead = 0;
  opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
  opus_encoder_destroy(enc);
  return 1000.0 * lookahead / 16000;
}

// The lossy hop in front of the stand-in's relay: 5 % of the RTP towards the client dropped,
// resends too; the client's relay setting points at it while it lives.
class LossyHop {
 public:
  LossyHop(const ConversionStandin& standin, double loss_seconds) {
    const std::string turn = standin.turn_host();
    _relay = std::make_unique<Subprocess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(QUORVEL_SOURCE_DIR) + "/tools/bench/lossy_relay.py", "--listen-port",
        "0", "--server-port", turn.substr(turn.rfind(':') + 1), "--loss", "0.05", "--no-resend",
        "--direction", "down", "--loss-seconds", std::to_string(loss_seconds)});
    auto line = _relay->read_line(std::chrono::seconds(15));
    if (!line || line->rfind("listening ", 0) != 0) throw std::runtime_error("the lossy relay did not start");
    setenv("QUORVEL_TURN_HOST", ("127.0.0.1:" + line->substr(10)).c_str(), 1);
  }
  ~LossyHop() { _relay->stop(); }

 private:
  std::unique_ptr<Subprocess> _relay;
};

struct CallResult {
  bool ok = false;
  double call_seconds = 0;
  double cpu_per_s = 0;
  std::vector<double> measured_ms;    // ear onset minus mouth onset
  std::vector<double> corrected_ms;   // plus the click's offset in its frame
  std::vector<double> after_loss_ms;  // corrected, clicks 3 s or more after the loss ended
  double own_median = 0, own_p95 = 0;
  std::vector<double> connect_ms, stop_ms;
  double capture_ms = 0, chunker_ms = 0, deferred_ms = 0, phase_ms = 0, streams_ms = 0;
};

// With loss_s > 0 the link towards the client loses 5 % of the RTP for the first loss_s seconds.
CallResult one_call(double call_s, double loss_s, int cycles) {
  CallResult r;
  ConversionStandin standin;
  std::unique_ptr<LossyHop> hop;
  if (loss_s > 0) hop = std::make_unique<LossyHop>(standin, loss_s);
  ToneWorld world(1000, 60, 20, true);  // a 20 ms click of 1000 Hz every second
  world.start_recording(call_s + 60);
  const double recording_wall0 = wall_seconds();
  auto fe = real_frontend(false);
  const int in_block = fe->in_blocksize().value_or(320), in_rate = fe->in_samplerate().value_or(16000);
  const int out_block = fe->out_blocksize().value_or(320), out_rate = fe->out_samplerate().value_or(16000);
  session::WebRTCCLient client(fe.get(), standin.host(), "https", test_options(15.0));
  client.set_token(ConversionStandin::kToken);
  client.set_voice("emma");
  Reports reports;
  reports.install(client);

  auto t0 = std::chrono::steady_clock::now();
  auto run = std::make_unique<ProcessThread>(client);
  if (!reports.wait_connected(1, 20s)) return r;
  const double connected_wall = wall_seconds();
  r.connect_ms.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  const double cpu0 = cpu_seconds();
  const auto call0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(call_s * 1000)));
  auto recorded = world.stop_recording();
  r.call_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - call0).count();
  r.cpu_per_s = (cpu_seconds() - cpu0) / r.call_seconds;
  // What PortAudio measured for the two streams of the path, while they are open.
  if (fe->istream() && fe->dstream())
    r.streams_ms = 1000.0 * (fe->istream()->latency_s().value_or(0) + fe->dstream()->latency_s().value_or(0));
  auto record = standin.connections().at(0);
  t0 = std::chrono::steady_clock::now();
  client.stop();
  run->join(10s);
  r.stop_ms.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  run.reset();

  // More Start/Stop cycles on the same client.
  for (int i = 0; i < cycles; ++i) {
    t0 = std::chrono::steady_clock::now();
    ProcessThread cycle(client);
    if (!reports.wait_connected(i + 2, 20s)) break;
    r.connect_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(300ms);
    t0 = std::chrono::steady_clock::now();
    client.stop();
    cycle.join(10s);
    r.stop_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }

  // Click at the microphone -> its converted burst at the virtual device. The stand-in answers
  // each frame with a whole frame at its level, so the burst starts where the frame holding the
  // click starts: the click's offset in that frame (from the stand-in's record of the frame)
  // is added back.
  const int rate = 48000;
  const int ear_threshold = 1500;
  auto mic = onsets(recorded, 2, 0, 3000, rate / 4);
  auto ear = onsets(recorded, 2, 1, ear_threshold, rate / 4);
  const auto standin_onsets = record.value("onsets", nlohmann::json::array());
  for (auto m : mic) {
    auto it = std::lower_bound(ear.begin(), ear.end(), m);
    if (it == ear.end()) break;
    double ms = static_cast<double>(*it - m) * 1000.0 / rate;
    if (ms >= 900) continue;
    r.measured_ms.push_back(ms);
    // The stand-in's frame for this click: handled within the latency after the click.
    const double click_wall = recording_wall0 + static_cast<double>(m) / rate;
    for (const auto& o : standin_onsets) {
      const double at = o.at("at").get<double>();
      if (at < click_wall - 0.25 || at > click_wall + 0.9) continue;
      double offset_ms = 1000.0 * o.at("offset_samples").get<double>() / 16000;
      // The ear hears the first reply loud enough: the frame before (the click's first samples
      // under the stand-in's threshold) or the one after (too little of the click in it). A
      // reply near the ear's threshold may go either way: that click is left out.
      const double frame_ms = 1000.0 * in_block / in_rate;
      auto heard = [&](double peak) {
        return peak >= 1.3 * ear_threshold ? 1 : peak <= 0.7 * ear_threshold ? 0 : -1;
      };
      const int before = heard(o.value("previous_reply_peak", 0.0));
      const int here = heard(o.at("reply_peak").get<double>());
      if (before < 0 || (before == 0 && here < 0)) break;
      if (before == 1)
        offset_ms += frame_ms;
      else if (here == 0)
        offset_ms -= frame_ms;
      r.corrected_ms.push_back(ms + offset_ms);
      // The loss starts with the media, about when the connection is up.
      if (loss_s > 0 && click_wall > connected_wall + loss_s + 3.0) r.after_loss_ms.push_back(ms + offset_ms);
      break;
    }
  }
  if (record.contains("own_delay_ms") && record["own_delay_ms"].is_object()) {
    r.own_median = record["own_delay_ms"]["median"];
    r.own_p95 = record["own_delay_ms"]["p95"];
  }
  r.capture_ms = 1000.0 * in_block / in_rate;
  r.chunker_ms = 1000.0 * in_block / in_rate;
  r.deferred_ms = 1000.0 * out_block / out_rate;
  r.phase_ms = 1000.0 * out_block / out_rate;  // the playback callback's phase: 0 up to one block
  r.ok = true;
  return r;
}

void BM_SessionCall(benchmark::State& state) {
  const char* env = std::getenv("QUORVEL_BENCH_CALL_SECONDS");
  const double call_s = env ? std::atof(env) : 12.0;
  for (auto _ : state) {
    CallResult clean = one_call(call_s, 0, 5);
    if (!clean.ok) {
      state.SkipWithError("no connection");
      return;
    }
    // Loss for the first part of the call, then a clean link: the delay the losses added must go.
    const double loss_s = std::max(3.0, call_s / 2);
    CallResult lossy = one_call(call_s + 6, loss_s, 0);
    if (!lossy.ok) {
      state.SkipWithError("no connection through the lossy relay");
      return;
    }
    // The floor: the capture block, the chunker's wait for one more block, nothing in the
    // receive buffer (frames released on arrival), the output block held until the next one is
    // taken, the latencies PortAudio measured for the microphone and the virtual device, and
    // Opus's algorithmic delay on both passes (to the service and back). The playback
    // callback's phase against the arriving blocks (0 up to one block) is not known from here:
    // the floor takes none of it, and is printed with it in full beside.
    const double codec_ms = 2 * opus_delay_ms();
    const double receive_ms = 0;
    const double floor_ms =
        clean.capture_ms + clean.chunker_ms + receive_ms + clean.deferred_ms + clean.streams_ms + codec_ms;

    std::printf(
        "\nsession call through the stand-in and coturn: %.1f s clean; %.1f s with 5 %% loss towards the "
        "client "
        "(no resends) for its first %.1f s\n",
        clean.call_seconds, lossy.call_seconds, loss_s);
    std::printf("%-48s %9s %9s %9s %9s %9s\n", "figure (ms)", "clean", "p95", "lossy", "p95", "floor");
    auto row = [](const char* name, const std::vector<double>& a, const std::vector<double>& b, double sub,
                  const char* floor_text) {
      std::printf("%-48s %9.1f %9.1f %9.1f %9.1f %9s\n", name, median(a) - sub, percentile(a, 0.95) - sub,
                  median(b) - sub, percentile(b, 0.95) - sub, floor_text);
    };
    row("mouth-to-ear, ear onset minus click onset", clean.measured_ms, lossy.measured_ms, 0, "");
    row("mouth-to-ear, plus the click's offset in its frame", clean.corrected_ms, lossy.corrected_ms, 0, "");
    std::printf("%-48s %9.1f %9.1f %9.1f %9.1f\n", "stand-in's own delay", clean.own_median, clean.own_p95,
                lossy.own_median, lossy.own_p95);
    char floor_text[32];
    std::snprintf(floor_text, sizeof floor_text, "%.1f", floor_ms);
    std::printf("%-48s %9.1f %9.1f %9.1f %9.1f %9s\n", "mouth-to-ear, client (corrected - own delay)",
                median(clean.corrected_ms) - clean.own_median,
                percentile(clean.corrected_ms, 0.95) - clean.own_median,
                median(lossy.corrected_ms) - lossy.own_median,
                percentile(lossy.corrected_ms, 0.95) - lossy.own_median, floor_text);
    std::printf("%-48s %9.1f %9.1f %9.1f %9.1f %9s\n", "  lossy call, 3 s or more after the loss ended",
                median(clean.corrected_ms) - clean.own_median,
                percentile(clean.corrected_ms, 0.95) - clean.own_median,
                median(lossy.after_loss_ms) - lossy.own_median,
                percentile(lossy.after_loss_ms, 0.95) - lossy.own_median, floor_text);
    std::printf("%-48s capture %.0f + chunker %.0f + receive %.0f + deferred block %.0f\n", "  floor from",
                clean.capture_ms, clean.chunker_ms, receive_ms, clean.deferred_ms);
    std::printf("%-48s + streams (PortAudio's measured latencies) %.1f + Opus delay (two passes) %.1f\n", "",
                clean.streams_ms, codec_ms);
    std::printf("%-48s playback callback phase 0 to %.0f (floor with all of it: %.1f), network, relay,\n",
                "  between floor and client figure", clean.phase_ms, floor_ms + clean.phase_ms);
    std::printf("%-48s jitter waits, resampling (the stand-in's encode is in its own delay)\n", "");
    std::printf("%-48s %zu clean, %zu lossy (%zu, %zu with their offset; %zu after the loss)\n",
                "clicks matched", clean.measured_ms.size(), lossy.measured_ms.size(),
                clean.corrected_ms.size(), lossy.corrected_ms.size(), lossy.after_loss_ms.size());
    std::printf("%-48s %9.1f %9.1f\n", "Start -> connected (ms)", median(clean.connect_ms),
                percentile(clean.connect_ms, 0.95));
    std::printf("%-48s %9.1f %9.1f\n", "Stop -> thread joined (ms)", median(clean.stop_ms),
                percentile(clean.stop_ms, 0.95));
    std::printf("%-48s %9.3f\n", "client CPU s per call s (all threads)", clean.cpu_per_s);
    std::fflush(stdout);

    const double client_median = median(clean.corrected_ms) - clean.own_median;
    state.counters["latency_median_ms"] = median(clean.corrected_ms);
    state.counters["client_latency_median_ms"] = client_median;
    state.counters["lossy_client_latency_median_ms"] = median(lossy.corrected_ms) - lossy.own_median;
    state.counters["after_loss_client_latency_median_ms"] = median(lossy.after_loss_ms) - lossy.own_median;
    state.counters["floor_ms"] = floor_ms;
    state.counters["connect_median_ms"] = median(clean.connect_ms);
    state.counters["stop_median_ms"] = median(clean.stop_ms);
    state.counters["cpu_s_per_call_s"] = clean.cpu_per_s;
  }
}

BENCHMARK(BM_SessionCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
