// bench-deps: rtc
// A full-duplex 16 kHz mono Opus call over loopback through a real coturn (relay candidates
// only), 10 s of audio each way:
//   ours_vs_ours        two of our peer connections in this process: CPU seconds per second of
//                       audio for both sides together, one-way latency (tone frame handed to
//                       the sender -> decoded frame out of the receiving track), median and p95;
//   ours_vs_aiortc_echo our offerer against the aiortc echo peer (tools/standins/webrtc_peer.py):
//                       CPU seconds per second of audio of each side, and the round trip through
//                       the echo (its decode, relay and encode included), median and p95.
// bench/webrtc_aiortc_bench.py makes the same ours_vs_ours call with two aiortc peers.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "rtc/rtcpeerconnection.h"

// The source tree, for the peer script.
static const std::string kSourceDir = std::filesystem::path(__FILE__).parent_path().parent_path().string();
#ifndef QUORVEL_SOURCE_DIR
// A definition given by the build wins; otherwise the macro names the string above, two
// directories up from this source. It has to come before the support header so that the header can
// see it.
#define QUORVEL_SOURCE_DIR kSourceDir
#endif
#include "../tests/rtc/peer_test_support.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace quorvel;
using namespace quorvel::rtc;

namespace {

// Serves both as the length of the measured wait and as the divisor of the CPU time, so the
// figures stay per second of audio when it changes.
constexpr double kAudioSeconds = 10.0;

// User plus system time of the whole process, all threads included. The absolute value means
// little here: callers take the difference of two readings.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The same figure for another process, read from Linux's /proc. It gives 0 when the stat file
// cannot be read, for instance once the process is gone, so both readings must be taken while it
// runs.
double child_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or ')', so the numbered
  // fields are counted from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // The text after ") " starts at field 3, hence the first index. Fields 14 and 15 are user and
  // system time in clock ticks: 250 and 50 ticks at 100 ticks per second give 3.0 s.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Delay of each frame that came back, matched by its position in the stream (pts relative to
// the first frame received, in 320-sample frames).
std::vector<double> delays_ms(const test::ToneTrack& sent, const test::Received& received) {
  std::vector<double> out;
  if (received.arrivals.empty()) return out;
  // The first arrival is taken as the first frame sent, so every index below is relative to it.
  const int64_t base = received.arrivals.front().first;
  for (const auto& [pts, at] : received.arrivals) {
    // With a base of 960, a pts of 1600 gives (1600 - 960) / 320 = 2, the third entry of sent_at.
    const int64_t index = (pts - base) / 320;
    // A frame with no matching send time is left out, which also keeps the index inside sent_at.
    if (index < 0 || index >= static_cast<int64_t>(sent.sent_at.size())) continue;
    out.push_back((at - sent.sent_at[static_cast<std::size_t>(index)]) * 1000.0);
  }
  return out;
}

// Takes its own copy, so sorting leaves the caller's order alone. The rank is rounded down without
// interpolation: for 500 values and p = 0.95, 0.95 * 499 = 474.05 picks index 474. An empty list
// gives -1, which no real delay would show.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

RTCConfiguration configuration(const test::TurnServer& turn) {
  RTCConfiguration c;
  c.iceServers.push_back(
      RTCIceServer{{turn.url()}, test::TurnServer::kUsername, test::TurnServer::kPassword});
  // Without this the two ends could connect directly over loopback and the relay would drop out of
  // the measurement.
  c.iceTransportPolicy = "relay";
  return c;
}

RTCPeerConnectionOptions options(Loop& loop) {
  RTCPeerConnectionOptions o;
  // Only a pointer is handed over, so the loop must outlive the connection made with these
  // options.
  o.loop = &loop;
  o.local_addresses = {"127.0.0.1"};
  return o;
}

// Filled in by one call and read by report. cpu_peer stays 0 when both ends live in this process,
// and ok is set last, so a call that stops early is reported as an error and not as zeros.
struct Outcome {
  double cpu_ours = 0;
  double cpu_peer = 0;
  std::vector<double> delays;
  bool ok = false;
};

// Negotiates directly between two connections on one loop, waits until audio flows both ways, then
// measures. The caller's loop, relay and outcome are held by reference and must stay alive until
// the coroutine ends.
Awaitable<void> call_ours_vs_ours(Loop& loop, test::TurnServer& turn, Outcome& outcome) {
  RTCPeerConnection a(configuration(turn), options(loop));
  RTCPeerConnection b(configuration(turn), options(loop));
  auto a_tone = std::make_shared<test::ToneTrack>(440.0);
  auto b_tone = std::make_shared<test::ToneTrack>(660.0);
  auto a_in = std::make_shared<test::Received>();
  auto b_in = std::make_shared<test::Received>();
  std::vector<Task<void>> readers;
  // The handlers are connected before any description is exchanged, so a track announced during
  // negotiation is not missed.
  a.on_track.connect([&](std::shared_ptr<MediaStreamTrack> t) {
    readers.push_back(create_task(test::read_track(t, a_in)));
  });
  b.on_track.connect([&](std::shared_ptr<MediaStreamTrack> t) {
    readers.push_back(create_task(test::read_track(t, b_in)));
  });
  a.addTransceiver(a_tone, "sendrecv");
  auto offer = co_await a.createOffer();
  co_await a.setLocalDescription(offer);
  // The description is read back after it was set, not taken from createOffer: no candidates are
  // passed separately in this call, so the description has to carry them.
  auto local_offer = *a.localDescription();
  co_await b.setRemoteDescription(local_offer);
  // Added once the offer is applied and before the answer is made, so that the answer can cover
  // b's sending direction too.
  b.addTrack(b_tone);
  auto answer = co_await b.createAnswer();
  co_await b.setLocalDescription(answer);
  auto local_answer = *b.localDescription();
  co_await a.setRemoteDescription(local_answer);
  const bool connected = co_await test::wait_until(
      [&] { return a.connectionState() == "connected" && b.connectionState() == "connected"; }, 30);
  // The CPU window opens only after a frame has arrived on each side, which keeps gathering,
  // handshakes and connection set-up out of the figure.
  if (connected && co_await test::wait_until([&] { return a_in->frames > 0 && b_in->frames > 0; }, 10)) {
    const double cpu0 = process_cpu_seconds();
    co_await sleep(kAudioSeconds);
    outcome.cpu_ours = (process_cpu_seconds() - cpu0) / kAudioSeconds;
    // The delays cover every matched frame since the first arrival, including those from before
    // the CPU window opened. Both directions go into one list.
    outcome.delays = delays_ms(*a_tone, *b_in);
    auto back = delays_ms(*b_tone, *a_in);
    outcome.delays.insert(outcome.delays.end(), back.begin(), back.end());
    outcome.ok = true;
  }
  co_await a.close();
  co_await b.close();
}

// Signalling goes through files in a temporary directory: our offer is written there, the peer
// process is started on it, and its answer is polled for. Any step that times out leaves ok false
// and falls through to the log and the close.
Awaitable<void> call_ours_vs_aiortc(Loop& loop, test::TurnServer& turn, Outcome& outcome) {
  test::TempDir dir;
  RTCPeerConnection pc(configuration(turn), options(loop));
  auto tone = std::make_shared<test::ToneTrack>(440.0);
  auto back = std::make_shared<test::Received>();
  std::vector<Task<void>> readers;
  pc.on_track.connect([&](std::shared_ptr<MediaStreamTrack> t) {
    readers.push_back(create_task(test::read_track(t, back)));
  });
  pc.addTransceiver(tone, "sendrecv");
  auto offer = co_await pc.createOffer();
  co_await pc.setLocalDescription(offer);
  const auto local = *pc.localDescription();
  {
    // The inner scope closes the stream, so the offer is flushed to disk before the peer process
    // starts.
    std::ofstream out(dir.path() + "/offer.json");
    out << nlohmann::json{{"sdp", test::without_candidates(local.sdp, "host")}, {"type", local.type}}.dump();
  }
  test::AiortcPeer peer(turn, dir.path());
  const auto answer_path = peer.answer_path();
  if (co_await test::wait_until([&] { return std::filesystem::exists(answer_path); }, 30)) {
    auto answer = nlohmann::json::parse(test::read_text(answer_path));
    co_await pc.setRemoteDescription(
        RTCSessionDescription(test::without_candidates(answer.at("sdp").get<std::string>(), "srflx"),
                              answer.at("type").get<std::string>()));
    const bool connected = co_await test::wait_until([&] { return pc.connectionState() == "connected"; }, 30);
    if (connected && co_await test::wait_until([&] { return back->frames > 0; }, 10)) {
      const double cpu0 = process_cpu_seconds();
      const double peer0 = child_cpu_seconds(peer.pid());
      co_await sleep(kAudioSeconds);
      outcome.cpu_ours = (process_cpu_seconds() - cpu0) / kAudioSeconds;
      // Read before our side closes, while the peer's /proc entry should still be there.
      outcome.cpu_peer = (child_cpu_seconds(peer.pid()) - peer0) / kAudioSeconds;
      // Our own tone is matched with what came back, so both times are taken in this process and
      // the peer's clock plays no part.
      outcome.delays = delays_ms(*tone, *back);
      outcome.ok = true;
    }
  }
  if (!outcome.ok) std::fprintf(stderr, "peer log:\n%s\n", peer.log().c_str());
  co_await pc.close();
}

void report(benchmark::State& state, const Outcome& o, bool echo) {
  if (!o.ok) {
    state.SkipWithError("the call did not connect");
    return;
  }
  // In the echo case the CPU time is split per process and the delays are round trips; otherwise
  // one process holds both sides, so its CPU time cannot be split.
  if (echo) {
    state.counters["cpu_s_per_audio_s_ours"] = o.cpu_ours;
    state.counters["cpu_s_per_audio_s_aiortc"] = o.cpu_peer;
    state.counters["echo_rtt_median_ms"] = percentile(o.delays, 0.5);
    state.counters["echo_rtt_p95_ms"] = percentile(o.delays, 0.95);
  } else {
    state.counters["cpu_s_per_audio_s_both_sides"] = o.cpu_ours;
    state.counters["one_way_median_ms"] = percentile(o.delays, 0.5);
    state.counters["one_way_p95_ms"] = percentile(o.delays, 0.95);
  }
  state.counters["frames_matched"] = static_cast<double>(o.delays.size());
}

void BM_Call_OursVsOurs(benchmark::State& state) {
  test::use_session_opus_settings();
  for (auto _ : state) {
    // Each iteration gets a fresh relay and loop. They are declared before the outcome and outlive
    // the coroutine, which run_until_complete drives to its end before anything is reported.
    test::TurnServer turn;
    Loop loop;
    Outcome outcome;
    loop.run_until_complete(call_ours_vs_ours(loop, turn, outcome));
    report(state, outcome, false);
  }
}

void BM_Call_OursVsAiortcEcho(benchmark::State& state) {
  test::use_session_opus_settings();
  for (auto _ : state) {
    test::TurnServer turn;
    Loop loop;
    Outcome outcome;
    loop.run_until_complete(call_ours_vs_aiortc(loop, turn, outcome));
    report(state, outcome, true);
  }
}

}  // namespace

// One iteration already lasts over ten seconds of mostly waiting, so wall time is used. That time
// includes set-up; the results to compare are the counters.
BENCHMARK(BM_Call_OursVsOurs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Call_OursVsAiortcEcho)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
