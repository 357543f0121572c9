// bench-deps: rtc
// One full-duplex call between two of our peer connections in this process, through a TURN
// relay (relay candidates only): 16 kHz mono Opus in 20 ms frames both ways for a fixed time.
// Reports the process CPU time (all threads) per second of call and the one-way latency from
// handing a frame to the sender until the other peer has decoded it.
//
// The relay comes from the environment (tools/bench/run_call_bench.sh starts one and sets them):
//   QUORVEL_BENCH_TURN_URL="turn:127.0.0.1:<port>", QUORVEL_BENCH_TURN_USERNAME,
//   QUORVEL_BENCH_TURN_CREDENTIAL; QUORVEL_BENCH_CALL_SECONDS (default 10). QUORVEL_BENCH_MODE
// labels the run ("clean", or a lossy one when the URL leads through tools/bench/lossy_relay.py).
//
// It also reports the packets the receivers took in, the frames delivered per packet sent, and
// the delay that losses added: the latency above the median, summed over all frames (the runner
// divides it by the losses the relay made).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "rtc/loop.h"
#include "rtc/mediastreams.h"
#include "rtc/opus_codec.h"
#include "rtc/rtcpeerconnection.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace quorvel;
using namespace quorvel::rtc;

constexpr int kRate = 16000;
constexpr int kFrameSamples = 320;
constexpr double kFrameS = static_cast<double>(kFrameSamples) / kRate;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

// One second of two tones (440 Hz and 1250 Hz: whole periods, so it loops without a click), the
// signal the aiortc side sends too.
std::vector<int16_t> voice_like_second() {
  std::vector<int16_t> s(kRate);
  for (int i = 0; i < kRate; ++i) {
    const double t = static_cast<double>(i) / kRate;
    s[static_cast<std::size_t>(i)] = static_cast<int16_t>(8000.0 * std::sin(2 * std::numbers::pi * 440 * t) +
                                                          2000.0 * std::sin(2 * std::numbers::pi * 1250 * t));
  }
  return s;
}

// Paced 20 ms frames with increasing pts; notes when each is handed to the sender. Waits for
// `go` before the first frame and ends after `count` frames.
class StampedTone : public MediaStreamTrack {
 public:
  StampedTone(std::shared_ptr<Event> go, int count, const std::vector<int16_t>& signal)
      : MediaStreamTrack("audio"), _go(std::move(go)), _count(count), _signal(signal) {}

  Awaitable<MediaFrame> recv() override {
    if (readyState() != "live") throw MediaStreamError();
    if (frames >= _count) {
      stop();
      throw MediaStreamError();
    }
    if (_start < 0) {
      co_await _go->wait();
      _start = now_s();
    }
    const double wait = _start + kFrameS * frames - now_s();
    if (wait > 0) co_await sleep(wait);
    const auto offset = static_cast<std::size_t>((frames * kFrameSamples) % kRate);
    std::vector<int16_t> samples(_signal.begin() + static_cast<std::ptrdiff_t>(offset),
                                 _signal.begin() + static_cast<std::ptrdiff_t>(offset + kFrameSamples));
    auto frame = AudioFrame::from_ndarray(std::move(samples), "s16", "mono");
    frame.sample_rate = kRate;
    frame.time_base = Fraction{1, kRate};
    frame.pts = static_cast<int64_t>(frames) * kFrameSamples;
    ++frames;
    sent[*frame.pts] = now_s();
    co_return frame;
  }

  int frames = 0;
  std::map<int64_t, double> sent;  // pts -> time handed to the sender

 private:
  std::shared_ptr<Event> _go;
  int _count;
  const std::vector<int16_t>& _signal;
  double _start = -1;
};

// Notes when each decoded frame comes out of the remote track, by pts.
Awaitable<void> read_track(std::shared_ptr<MediaStreamTrack> track,
                           std::shared_ptr<std::map<int64_t, double>> out) {
  while (true) {
    try {
      auto next = track->recv();
      auto frame = co_await std::move(next);
      if (auto* audio = std::get_if<AudioFrame>(&frame); audio && audio->pts) (*out)[*audio->pts] = now_s();
    } catch (const MediaStreamError&) {
      co_return;
    }
  }
}

// The receiver counts pts from its first packet, so the pts match when the first frame sent is
// the first one received; the senders start only once both ends are connected, so on loopback
// it is.
void add_latencies(const std::map<int64_t, double>& sent, const std::map<int64_t, double>& received,
                   std::vector<double>& out_ms) {
  for (const auto& [pts, t] : received)
    if (auto it = sent.find(pts); it != sent.end()) out_ms.push_back((t - it->second) * 1000.0);
}

// Linear interpolation between closest ranks (numpy's default), as the Python side computes it.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const double pos = static_cast<double>(v.size() - 1) * q;
  const auto lo = static_cast<std::size_t>(pos);
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

bool relay_only(const RTCPeerConnection& pc) {
  const auto d = pc.localDescription();
  return d && d->sdp.find(" typ relay") != std::string::npos &&
         d->sdp.find(" typ host") == std::string::npos && d->sdp.find(" typ srflx") == std::string::npos;
}

std::string env(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Sum of the latencies above the median.
double added_delay_ms(const std::vector<double>& latencies_ms) {
  if (latencies_ms.empty()) return 0;
  const double median = percentile(latencies_ms, 0.5);
  double added = 0;
  for (double l : latencies_ms) added += std::max(0.0, l - median);
  return added;
}

// RTP packets the connection's receivers took in (retransmitted copies included).
Awaitable<int64_t> packets_received(RTCPeerConnection& pc) {
  int64_t total = 0;
  const RTCStatsReport report = co_await pc.getStats();
  for (const auto& r : report.of_kind<RTCInboundRtpStreamStats>()) total += r->packetsReceived;
  co_return total;
}

struct CallFigures {
  double call_s = 0, cpu_s = 0, wall_s = 0;
  std::vector<double> latencies_ms;
  int sent = 0, received = 0;
  int64_t packets_received = 0;
  bool relayed = false;
  std::string failure;
};

Awaitable<void> run_call(RTCConfiguration config, double seconds, CallFigures& fig) {
  RTCPeerConnectionOptions options;
  options.local_addresses = {"127.0.0.1"};
  options.ice_checking_timeout = std::chrono::seconds(20);
  RTCPeerConnection a(config, options);
  RTCPeerConnection b(config, options);

  const auto signal = voice_like_second();
  const int count = static_cast<int>(std::lround(seconds / kFrameS));
  auto go = std::make_shared<Event>();
  auto a_tone = std::make_shared<StampedTone>(go, count, signal);
  auto b_tone = std::make_shared<StampedTone>(go, count, signal);
  auto a_in = std::make_shared<std::map<int64_t, double>>();  // received by a
  auto b_in = std::make_shared<std::map<int64_t, double>>();
  std::vector<Task<void>> readers;
  a.on_track.connect(
      [&](std::shared_ptr<MediaStreamTrack> t) { readers.push_back(create_task(read_track(t, a_in))); });
  b.on_track.connect(
      [&](std::shared_ptr<MediaStreamTrack> t) { readers.push_back(create_task(read_track(t, b_in))); });

  try {
    a.addTransceiver(a_tone, "sendrecv");
    auto offer = co_await a.createOffer();
    co_await a.setLocalDescription(offer);
    co_await b.setRemoteDescription(*a.localDescription());
    b.addTrack(b_tone);
    auto answer = co_await b.createAnswer();
    co_await b.setLocalDescription(answer);
    co_await a.setRemoteDescription(*b.localDescription());

    const double deadline = now_s() + 20;
    while (a.connectionState() != "connected" || b.connectionState() != "connected") {
      if (now_s() > deadline || a.connectionState() == "failed" || b.connectionState() == "failed")
        throw Error("connection " + a.connectionState() + "/" + b.connectionState());
      co_await sleep(0.01);
    }
    fig.relayed = relay_only(a) && relay_only(b);

    const double cpu0 = process_cpu_s(), wall0 = now_s();
    go->set();
    // Both senders end after their last frame; a little time for the last ones to arrive.
    while (a_tone->frames < count || b_tone->frames < count) co_await sleep(0.05);
    co_await sleep(0.5);
    fig.cpu_s = process_cpu_s() - cpu0;
    fig.wall_s = now_s() - wall0;
    fig.packets_received = co_await packets_received(a) + co_await packets_received(b);
  } catch (const std::exception& e) {
    fig.failure = e.what();
  }
  co_await a.close();
  co_await b.close();
  for (auto& r : readers) r.cancel();
  co_await sleep(0.05);

  fig.call_s = count * kFrameS;
  add_latencies(a_tone->sent, *b_in, fig.latencies_ms);
  add_latencies(b_tone->sent, *a_in, fig.latencies_ms);
  fig.sent = static_cast<int>(a_tone->sent.size() + b_tone->sent.size());
  fig.received = static_cast<int>(a_in->size() + b_in->size());
}

void BM_FullDuplexCall(benchmark::State& state) {
  const std::string url = env("QUORVEL_BENCH_TURN_URL");
  if (url.empty()) {
    state.SkipWithError(
        "no relay: run tools/bench/run_call_bench.sh (or set QUORVEL_BENCH_TURN_URL, "
        "QUORVEL_BENCH_TURN_USERNAME, QUORVEL_BENCH_TURN_CREDENTIAL)");
    for (auto _ : state) {
    }
    return;
  }
  const double seconds = std::clamp(std::atof(env("QUORVEL_BENCH_CALL_SECONDS", "10").c_str()), 0.2, 600.0);

  // The application's Opus set-up: 16 kHz mono in 20 ms frames.
  opus::SAMPLE_RATE = kRate;
  opus::CHANNELS = 1;
  opus::SAMPLES_PER_FRAME = kFrameSamples;
  opus::TIME_BASE = Fraction{1, kRate};
  opus::LAYOUT = "mono";

  RTCConfiguration config;
  config.iceServers.push_back(
      RTCIceServer{{url}, env("QUORVEL_BENCH_TURN_USERNAME"), env("QUORVEL_BENCH_TURN_CREDENTIAL")});
  config.iceTransportPolicy = "relay";

  CallFigures fig;
  for (auto _ : state) {
    Loop loop;
    loop.run_until_complete(run_call(config, seconds, fig));
    state.SetIterationTime(fig.wall_s);
  }
  if (!fig.failure.empty()) {
    state.SkipWithError(fig.failure.c_str());
    return;
  }
  state.counters["call_s"] = fig.call_s;
  state.counters["cpu_s"] = fig.cpu_s;
  state.counters["wall_s"] = fig.wall_s;
  state.counters["cpu_per_audio_s"] = fig.cpu_s / fig.call_s;
  state.counters["latency_median_ms"] = percentile(fig.latencies_ms, 0.5);
  state.counters["latency_p95_ms"] = percentile(fig.latencies_ms, 0.95);
  state.counters["latency_p99_ms"] = percentile(fig.latencies_ms, 0.99);
  state.counters["latency_count"] = static_cast<double>(fig.latencies_ms.size());
  state.counters["frames_sent"] = fig.sent;
  state.counters["frames_received"] = fig.received;
  state.counters["packets_received"] = static_cast<double>(fig.packets_received);
  state.counters["frames_per_packet_sent"] = fig.sent > 0 ? static_cast<double>(fig.received) / fig.sent : 0;
  state.counters["added_delay_ms"] = added_delay_ms(fig.latencies_ms);
  state.SetLabel(env("QUORVEL_BENCH_MODE", "clean"));
  state.counters["relay_only"] = fig.relayed ? 1 : 0;
}

// One call per run: it lasts as long as the audio it carries.
BENCHMARK(BM_FullDuplexCall)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
