// bench-deps: session audio net
// One client against the conversion-service stand-in through a real coturn on the CI devices
// (run inside scripts/test-env: it needs the JACK server and the ALSA devices):
//   - mouth-to-ear latency: a click a second fed into "ci_mic", heard at "QuorvelAudioDevice",
//     both recorded by one JACK recorder on one clock; the stand-in's own delay (arrival of a
//     packet to the departure of its converted frame) is measured by it and subtracted;
//   - the device path alone: a loop over the same devices (microphone to virtual device, the
//     newest captured block at each playback callback), its clicks recorded the same way;
//   - Start -> "connected" with its stages (signalling, ICE, DTLS, from the stack's log lines)
//     and Stop -> the conversion thread joined, over several runs;
//   - CPU seconds of the whole client process per second of call, and idle before the first
//     Start beside idle a few seconds after Stop.
// The call runs twice: on a clean link, and through tools/bench/lossy_relay.py losing 5 % of the
// RTP towards the client (no resends) for its first half, so that the delay left after the
// losses shows beside the clean one. The click's offset in its frame (from the stand-in's record)
// is added back to each latency. The client's figure is printed with its stages (blocks, Opus's
// delay, the measured device path, the rest) and a floor: the parts no click can avoid.
// QUORVEL_BENCH_CALL_SECONDS sets each call's length (default 12).
#include <benchmark/benchmark.h>
#include <opus.h>
#include <portaudio.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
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

// The stack's log lines with the time they were written: the stages of Start -> "connected".
class TimedLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The wall time of the first line at or after `after` that starts with one of the prefixes.
  std::optional<double> first(double after, std::initializer_list<const char*> prefixes) {
    std::lock_guard lock(mutex_);
    for (const auto& [at, text] : _lines)
      if (at >= after)
        for (const char* p : prefixes)
          if (text.rfind(p, 0) == 0) return at;
    return std::nullopt;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    for (const char* p : kKept)
      if (text.rfind(p, 0) == 0) {
        _lines.emplace_back(std::chrono::duration<double>(msg.time.time_since_epoch()).count(),
                            std::string(text));
        return;
      }
  }
  void flush_() override {}

 private:
  static constexpr std::array<const char*, 4> kKept{
      "Answer: ", "icegatheringstate: complete", "pc.iceConnectionState: ", "pc.connectionState: connected"};
  std::vector<std::pair<double, std::string>> _lines;
};

// One Start -> "connected", in its stages: signalling (WebSocket, settings, offer after the TURN
// allocation, until the answer), ICE (answer to the ICE transport connected), DTLS (to the peer
// connection's "connected") and the hand-over to the thread that waits for the connected
// callback. They add up to total.
struct ConnectStages {
  double total = 0, gathered = 0, signalling = 0, ice = 0, dtls = 0, callback = 0;
};

std::optional<ConnectStages> stages_of(TimedLines& lines, double start, double called_back) {
  auto gathered = lines.first(start, {"icegatheringstate: complete"});
  auto answer = lines.first(start, {"Answer: "});
  if (!answer) return std::nullopt;
  auto ice = lines.first(*answer, {"pc.iceConnectionState: connected", "pc.iceConnectionState: completed"});
  auto connected = lines.first(*answer, {"pc.connectionState: connected"});
  if (!ice || !connected) return std::nullopt;
  ConnectStages c;
  c.total = 1000 * (called_back - start);
  c.gathered = gathered ? 1000 * (*gathered - start) : 0;
  c.signalling = 1000 * (*answer - start);
  c.ice = 1000 * (*ice - *answer);
  c.dtls = 1000 * (*connected - *ice);
  c.callback = 1000 * (called_back - *connected);
  return c;
}

// The names of the process's threads now, sorted.
std::vector<std::string> threads() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The threads of `after` that `before` did not have, by name.
std::string new_threads(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  std::string text;
  for (const auto& n : added) text += (text.empty() ? "" : ", ") + n;
  return text.empty() ? "none" : text;
}

// CPU seconds per second of the whole process over a window, after waiting `settle`.
double idle_cpu(std::chrono::milliseconds settle, std::chrono::milliseconds window) {
  std::this_thread::sleep_for(settle);
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  return (cpu_seconds() - c0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The device path alone: the microphone's capture stream and the virtual device's playback
// stream, opened as the frontend opens them (same devices, rate, block, default high latency),
// the playback callback playing the newest captured block. For each click: the onset at the
// virtual device minus the onset at the microphone (capture block, devices and the wait for the
// playback callback), and that wait, measured in the callbacks, so that the devices alone are
// the rest less the capture block.
struct DeviceLoop {
  bool ok = false;
  int block = 0, rate = 0;
  std::vector<double> total_ms;    // ear onset minus microphone onset
  std::vector<double> wait_ms;     // capture callback of the click's block to the playback callback
  std::vector<double> devices_ms;  // total - capture block - wait
  int skipped = 0;                 // clicks whose block the playback never took (left out)
  int opens = 0;
};

class LoopStreams {
 public:
  static constexpr int kThreshold = 3000;
  static constexpr std::size_t kSlots = 64;
  struct Slot {
    std::vector<int16_t> samples;
    double steady = 0, wall = 0;
    int onset = -1;  // sample index of a click's onset in this block
  };
  struct Event {
    double wall = 0;  // capture callback of the click's block, less the samples after the onset
    double wait_ms = 0;
    bool skipped = false;
  };

  LoopStreams(int block, int rate) : _block(block), _rate(rate) {
    for (auto& s : _slots) s.samples.assign(static_cast<std::size_t>(block), 0);
    _events.resize(256);
  }

  static int capture(const void* in, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags, void* self) {
    auto* l = static_cast<LoopStreams*>(self);
    const auto* x = static_cast<const int16_t*>(in);
    const int64_t seq = l->_newest.load(std::memory_order_relaxed) + 1;
    Slot& slot = l->_slots[static_cast<std::size_t>(seq) % kSlots];
    slot.onset = -1;
    for (unsigned long i = 0; i < frames && i < slot.samples.size(); ++i) {
      slot.samples[i] = x[i];
      if (std::abs(x[i]) >= kThreshold) {
        if (l->_below >= static_cast<std::size_t>(l->_rate / 4) && slot.onset < 0)
          slot.onset = static_cast<int>(i);
        l->_below = 0;
      } else {
        ++l->_below;
      }
    }
    slot.steady = steady_now();
    slot.wall = wall_seconds();
    l->_newest.store(seq, std::memory_order_release);
    return paContinue;
  }

  static int play(const void*, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                  PaStreamCallbackFlags, void* self) {
    auto* l = static_cast<LoopStreams*>(self);
    auto* y = static_cast<int16_t*>(out);
    const int64_t newest = l->_newest.load(std::memory_order_acquire);
    if (newest < 0) {
      std::fill(y, y + frames, int16_t{0});
      return paContinue;
    }
    const Slot& slot = l->_slots[static_cast<std::size_t>(newest) % kSlots];
    std::copy_n(slot.samples.begin(), std::min<std::size_t>(frames, slot.samples.size()), y);
    const double now = steady_now();
    // Clicks in the blocks captured since the last callback: only the newest one is played.
    for (int64_t seq = std::max<int64_t>(l->_played + 1, newest - static_cast<int64_t>(kSlots) + 2);
         seq <= newest; ++seq) {
      const Slot& s = l->_slots[static_cast<std::size_t>(seq) % kSlots];
      if (s.onset < 0) continue;
      const std::size_t n = l->_count.load(std::memory_order_relaxed);
      if (n >= l->_events.size()) break;
      l->_events[n] = {s.wall - static_cast<double>(l->_block - s.onset) / l->_rate, 1000 * (now - s.steady),
                       seq != newest};
      l->_count.store(n + 1, std::memory_order_release);
    }
    l->_played = newest;
    return paContinue;
  }

  std::vector<Event> events() const {
    return {_events.begin(), _events.begin() + static_cast<long>(_count.load(std::memory_order_acquire))};
  }

 private:
  static double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  int _block, _rate;
  std::array<Slot, kSlots> _slots;
  std::atomic<int64_t> _newest{-1};
  int64_t _played = -1;    // playback thread only
  std::size_t _below = 0;  // capture thread only
  std::vector<Event> _events;
  std::atomic<std::size_t> _count{0};
};

// `opens` times the two streams opened, run for `seconds` and closed: the phase of the playback
// callback against the capture and the devices' buffer levels are set anew by each opening.
DeviceLoop device_loop(int opens, double seconds) {
  DeviceLoop r;
  // Clicks at 97 a minute: not a whole number of blocks apart, so they meet the blocks at every
  // phase of the devices' periods.
  ToneWorld world(1000, 97, 20, true);
  // The virtual device plays into the recorder: its port must be there when the device opens.
  world.start_recording(opens * (seconds + 1) + 30);
  const double recording_wall0 = wall_seconds();
  if (Pa_Initialize() != paNoError) return r;
  int in_index = -1, out_index = -1;
  try {
    // The frontend resolves the devices and sets the blocks, as for a conversion.
    auto fe = real_frontend(false);
    if (fe->istream() && fe->dstream()) {
      in_index = fe->istream()->device_index();
      out_index = fe->dstream()->device_index();
      r.block = fe->istream()->blocksize();
      r.rate = fe->istream()->samplerate();
    }
    fe->close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "device loop: %s\n", e.what());
  }
  std::vector<LoopStreams::Event> events;
  for (int i = 0; i < opens && in_index >= 0 && out_index >= 0; ++i) {
    LoopStreams loop(r.block, r.rate);
    PaStreamParameters in{in_index, 1, paInt16, Pa_GetDeviceInfo(in_index)->defaultHighInputLatency, nullptr};
    PaStreamParameters out{out_index, 1, paInt16, Pa_GetDeviceInfo(out_index)->defaultHighOutputLatency,
                           nullptr};
    PaStream *capture = nullptr, *playback = nullptr;
    if (Pa_OpenStream(&capture, &in, nullptr, r.rate, static_cast<unsigned long>(r.block), paNoFlag,
                      &LoopStreams::capture, &loop) != paNoError ||
        Pa_OpenStream(&playback, nullptr, &out, r.rate, static_cast<unsigned long>(r.block), paNoFlag,
                      &LoopStreams::play, &loop) != paNoError) {
      if (capture) Pa_CloseStream(capture);
      break;
    }
    Pa_StartStream(playback);
    Pa_StartStream(capture);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    Pa_StopStream(capture);
    Pa_StopStream(playback);
    Pa_CloseStream(capture);
    Pa_CloseStream(playback);
    auto e = loop.events();
    events.insert(events.end(), e.begin(), e.end());
    r.opens = i + 1;
  }
  Pa_Terminate();
  auto recorded = world.stop_recording();

  const int rate = 48000;
  auto mic = onsets(recorded, 2, 0, LoopStreams::kThreshold, rate / 4);
  auto ear = onsets(recorded, 2, 1, LoopStreams::kThreshold, rate / 4);
  const double block_ms = 1000.0 * r.block / r.rate;
  for (auto m : mic) {
    auto it = std::lower_bound(ear.begin(), ear.end(), m);
    if (it == ear.end()) break;
    const double ms = static_cast<double>(*it - m) * 1000.0 / rate;
    if (ms >= 400) continue;
    // The click's block in the callbacks: the one captured nearest the click (clicks are 0.6 s
    // apart; the recording's start on the wall clock is known to some tens of milliseconds).
    const double at = recording_wall0 + static_cast<double>(m) / rate;
    const LoopStreams::Event* e = nullptr;
    for (const auto& ev : events)
      if (std::abs(ev.wall - at) < 0.25 && (!e || std::abs(ev.wall - at) < std::abs(e->wall - at))) e = &ev;
    if (!e) continue;
    if (e->skipped) {
      ++r.skipped;
      continue;
    }
    r.total_ms.push_back(ms);
    r.wait_ms.push_back(e->wait_ms);
    r.devices_ms.push_back(ms - block_ms - e->wait_ms);
  }
  r.ok = !r.total_ms.empty();
  return r;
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
  std::vector<ConnectStages> stages;  // of the Starts whose log lines were all found
  double idle_before = 0, idle_just_after = 0, idle_after_first = 0, idle_after_last = 0;  // CPU s per s
  std::vector<std::string> threads_before, threads_after_first, threads_after_last;
  double capture_ms = 0, chunker_ms = 0, held_ms = 0, streams_estimate_ms = 0;
};

// With loss_s > 0 the link towards the client loses 5 % of the RTP for the first loss_s seconds.
// With measure_idle, the process's CPU is measured before the first Start and after the Stops.
CallResult one_call(TimedLines& lines, double call_s, double loss_s, int cycles, bool measure_idle) {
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
  // Every Start: its time to "connected" (the callback seen here) and the stages of it.
  auto connected = [&](int count, double start_wall, std::chrono::steady_clock::time_point t0) {
    if (!reports.wait_connected(count, 20s)) return false;
    const double seen = wall_seconds();
    r.connect_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (auto st = stages_of(lines, start_wall, seen)) r.stages.push_back(*st);
    return true;
  };
  if (measure_idle) {
    r.idle_before = idle_cpu(500ms, 2s);
    r.threads_before = threads();
  }

  auto t0 = std::chrono::steady_clock::now();
  double start_wall = wall_seconds();
  auto run = std::make_unique<ProcessThread>(client);
  if (!connected(1, start_wall, t0)) return r;
  const double connected_wall = wall_seconds();
  const double cpu0 = cpu_seconds();
  const auto call0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(call_s * 1000)));
  auto recorded = world.stop_recording();
  r.call_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - call0).count();
  r.cpu_per_s = (cpu_seconds() - cpu0) / r.call_seconds;
  // PortAudio's estimate for the two streams of the path (from their buffer sizes), while open.
  if (fe->istream() && fe->dstream())
    r.streams_estimate_ms =
        1000.0 * (fe->istream()->latency_s().value_or(0) + fe->dstream()->latency_s().value_or(0));
  auto record = standin.connections().at(0);
  t0 = std::chrono::steady_clock::now();
  client.stop();
  run->join(10s);
  r.stop_ms.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  run.reset();
  if (measure_idle) {
    r.idle_just_after = idle_cpu(0ms, 1s);
    r.idle_after_first = idle_cpu(1s, 2s);
    r.threads_after_first = threads();
  }

  // More Start/Stop cycles on the same client.
  for (int i = 0; i < cycles; ++i) {
    t0 = std::chrono::steady_clock::now();
    start_wall = wall_seconds();
    ProcessThread cycle(client);
    if (!connected(i + 2, start_wall, t0)) break;
    std::this_thread::sleep_for(300ms);
    t0 = std::chrono::steady_clock::now();
    client.stop();
    cycle.join(10s);
    r.stop_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  if (measure_idle && cycles > 0) {
    r.idle_after_last = idle_cpu(2s, 2s);
    r.threads_after_last = threads();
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
  r.chunker_ms = 1000.0 * in_block / in_rate;  // a block is cut into a frame once the next one is in
  r.held_ms = 1000.0 * out_block / out_rate;   // a filled block is queued at the next pull
  r.ok = true;
  return r;
}

double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

void BM_SessionCall(benchmark::State& state) {
  const char* env = std::getenv("QUORVEL_BENCH_CALL_SECONDS");
  const double call_s = env ? std::atof(env) : 12.0;
  auto lines = std::make_shared<TimedLines>();
  add_root_sink(lines);
  for (auto _ : state) {
    // The device path alone, before and after the calls: its best over both is the floor's.
    DeviceLoop loop = device_loop(4, 2.5);
    CallResult clean = one_call(*lines, call_s, 0, 5, true);
    if (!clean.ok) {
      state.SkipWithError("no connection");
      break;
    }
    // Loss for the first part of the call, then a clean link: the delay the losses added must go.
    const double loss_s = std::max(3.0, call_s / 2);
    CallResult lossy = one_call(*lines, call_s + 6, loss_s, 0, true);
    if (!lossy.ok) {
      state.SkipWithError("no connection through the lossy relay");
      break;
    }
    DeviceLoop loop2 = device_loop(4, 2.5);
    if (!loop.ok || !loop2.ok) {
      state.SkipWithError("the device loop heard no click");
      break;
    }
    std::vector<double> loop_total = loop.total_ms, loop_wait = loop.wait_ms, loop_devices = loop.devices_ms;
    loop_total.insert(loop_total.end(), loop2.total_ms.begin(), loop2.total_ms.end());
    loop_wait.insert(loop_wait.end(), loop2.wait_ms.begin(), loop2.wait_ms.end());
    loop_devices.insert(loop_devices.end(), loop2.devices_ms.begin(), loop2.devices_ms.end());

    // Stages of the client's figure: the capture block; the chunker's wait for the next block;
    // Opus's algorithmic delay on both passes (to the service and back); the output block held
    // until the next one is taken; the devices, as the device loop measured them (its figure less
    // its capture block and its own wait for the playback callback); the rest is the session's
    // playback phase (the wait of a queued block for the playback callback, 0 up to one block),
    // the network and relay on loopback and jitter waits. The receive buffer adds nothing (frames
    // released on arrival).
    const double codec_ms = 2 * opus_delay_ms();
    const double client_ms = median(clean.corrected_ms) - clean.own_median;
    const double devices_ms = median(loop_devices);
    const double rest_ms =
        client_ms - clean.capture_ms - clean.chunker_ms - codec_ms - clean.held_ms - devices_ms;
    // The floor: the same blocks and Opus's delay, the devices alone at the best the loop saw
    // (less the capture block and the wait for the playback callback, measured per click), no
    // playback phase, no network.
    const double floor_ms =
        clean.capture_ms + clean.chunker_ms + codec_ms + clean.held_ms + minimum(loop_devices);

    std::printf(
        "\nsession call through the stand-in and coturn: %.1f s clean; %.1f s with 5 %% loss towards the "
        "client (no resends) for its first %.1f s\n",
        clean.call_seconds, lossy.call_seconds, loss_s);
    std::printf("%-48s %9s %9s %9s %9s %9s\n", "figure (ms)", "clean", "p95", "lossy", "p95", "floor");
    auto row = [](const char* name, const std::vector<double>& a, const std::vector<double>& b, double sub_a,
                  double sub_b, const char* floor_text) {
      std::printf("%-48s %9.1f %9.1f %9.1f %9.1f %9s\n", name, median(a) - sub_a, percentile(a, 0.95) - sub_a,
                  median(b) - sub_b, percentile(b, 0.95) - sub_b, floor_text);
    };
    char floor_text[32];
    std::snprintf(floor_text, sizeof floor_text, "%.1f", floor_ms);
    row("mouth-to-ear, ear onset minus click onset", clean.measured_ms, lossy.measured_ms, 0, 0, "");
    row("mouth-to-ear, plus the click's offset in its frame", clean.corrected_ms, lossy.corrected_ms, 0, 0,
        "");
    std::printf("%-48s %9.1f %9.1f %9.1f %9.1f\n", "stand-in's own delay", clean.own_median, clean.own_p95,
                lossy.own_median, lossy.own_p95);
    row("mouth-to-ear, client (corrected - own delay)", clean.corrected_ms, lossy.corrected_ms,
        clean.own_median, lossy.own_median, floor_text);
    row("  lossy call, 3 s or more after the loss ended", clean.corrected_ms, lossy.after_loss_ms,
        clean.own_median, lossy.own_median, floor_text);
    std::printf("%-48s %9.1f %9s %9.1f\n", "  lowest click, client",
                minimum(clean.corrected_ms) - clean.own_median, "",
                minimum(lossy.corrected_ms) - lossy.own_median);
    std::printf("%-48s capture block %.1f + chunker's wait %.1f + Opus delay (two passes) %.1f\n",
                "  stages of the clean client median", clean.capture_ms, clean.chunker_ms, codec_ms);
    std::printf("%-48s + held output block %.1f + devices (device loop, median) %.1f\n", "", clean.held_ms,
                devices_ms);
    std::printf("%-48s + playback phase (0 to %.0f), network, relay and jitter (the rest) %.1f = %.1f\n", "",
                clean.held_ms, rest_ms, client_ms);
    std::printf("%-48s capture block %.1f + chunker's wait %.1f + Opus delay %.1f + held block %.1f\n",
                "  floor from", clean.capture_ms, clean.chunker_ms, codec_ms, clean.held_ms);
    std::printf("%-48s + devices alone at their best (device loop) %.1f; no phase, no network\n", "",
                minimum(loop_devices));
    std::printf("%-48s %9s %9s %9s %9s\n", "device loop (ms; newest block at each callback)", "median", "min",
                "max", "clicks");
    auto loop_row = [](const char* name, const std::vector<double>& v, std::size_t n) {
      std::printf("%-48s %9.1f %9.1f %9.1f %9zu\n", name, median(v), minimum(v),
                  v.empty() ? 0 : *std::max_element(v.begin(), v.end()), n);
    };
    std::printf("%-48s %d + %d openings of the two streams\n", "", loop.opens, loop2.opens);
    loop_row("  mic onset to virtual device onset", loop_total, loop_total.size());
    loop_row("  capture callback to playback callback", loop_wait, loop_wait.size());
    loop_row("  devices alone (less capture block and wait)", loop_devices, loop_devices.size());
    std::printf("%-48s %9.1f   (an estimate from buffer sizes, not measured)\n",
                "  PortAudio's estimate of both streams", clean.streams_estimate_ms);
    std::printf(
        "%-48s %zu clean, %zu lossy (%zu, %zu with their offset; %zu after the loss); loop %d skipped\n",
        "clicks matched", clean.measured_ms.size(), lossy.measured_ms.size(), clean.corrected_ms.size(),
        lossy.corrected_ms.size(), lossy.after_loss_ms.size(), loop.skipped + loop2.skipped);

    std::printf("%-48s %9s %9s %9s %9s %9s %9s\n", "Start -> connected (ms)", "total", "signal", "(gather)",
                "ICE", "DTLS", "callback");
    for (std::size_t i = 0; i < clean.stages.size(); ++i) {
      const auto& c = clean.stages[i];
      char name[48];
      std::snprintf(name, sizeof name, "  Start %zu", i + 1);
      std::printf("%-48s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", name, c.total, c.signalling, c.gathered,
                  c.ice, c.dtls, c.callback);
    }
    auto stage = [&](double ConnectStages::*f) {
      std::vector<double> v;
      for (const auto& c : clean.stages) v.push_back(c.*f);
      return median(v);
    };
    std::printf("%-48s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", "  median", stage(&ConnectStages::total),
                stage(&ConnectStages::signalling), stage(&ConnectStages::gathered),
                stage(&ConnectStages::ice), stage(&ConnectStages::dtls), stage(&ConnectStages::callback));
    std::printf("%-48s %9s %9s\n", "", "median", "p95");
    std::printf("%-48s %9.1f %9.1f   (%zu Starts)\n", "Start -> connected callback (ms)",
                median(clean.connect_ms), percentile(clean.connect_ms, 0.95), clean.connect_ms.size());
    std::printf("%-48s %9.1f %9.1f   (%zu Stops)\n", "Stop -> thread joined (ms)", median(clean.stop_ms),
                percentile(clean.stop_ms, 0.95), clean.stop_ms.size());
    std::printf("%-48s %9.3f\n", "client CPU s per call s (all threads)", clean.cpu_per_s);
    auto ratio = [&](double after) { return clean.idle_before > 0 ? after / clean.idle_before : 0; };
    std::printf("%-48s %9.4f   (%zu threads)\n", "idle CPU s per s, before the first Start",
                clean.idle_before, clean.threads_before.size());
    auto after = [&](const char* name, double idle, const std::vector<std::string>& before_names,
                     const std::vector<std::string>& names) {
      std::printf("%-48s %9.4f   (%.1f x before; %zu threads, new: %s)\n", name, idle, ratio(idle),
                  names.size(), new_threads(before_names, names).c_str());
    };
    std::printf("%-48s %9.4f   (%.1f x before)\n", "idle CPU s per s, 1st second after the 1st Stop",
                clean.idle_just_after, ratio(clean.idle_just_after));
    after("idle CPU s per s, 2 s after the 1st Stop", clean.idle_after_first, clean.threads_before,
          clean.threads_after_first);
    after("idle CPU s per s, 2 s after the 6th Stop", clean.idle_after_last, clean.threads_before,
          clean.threads_after_last);
    after("idle CPU s per s, 2 s after the lossy Stop", lossy.idle_after_first, lossy.threads_before,
          lossy.threads_after_first);
    std::fflush(stdout);

    state.counters["latency_median_ms"] = median(clean.corrected_ms);
    state.counters["client_latency_median_ms"] = client_ms;
    state.counters["client_latency_min_ms"] = minimum(clean.corrected_ms) - clean.own_median;
    state.counters["lossy_client_latency_median_ms"] = median(lossy.corrected_ms) - lossy.own_median;
    state.counters["after_loss_client_latency_median_ms"] = median(lossy.after_loss_ms) - lossy.own_median;
    state.counters["floor_ms"] = floor_ms;
    state.counters["device_loop_median_ms"] = median(loop_total);
    state.counters["connect_median_ms"] = median(clean.connect_ms);
    state.counters["stop_median_ms"] = median(clean.stop_ms);
    state.counters["cpu_s_per_call_s"] = clean.cpu_per_s;
    state.counters["idle_cpu_before"] = clean.idle_before;
    state.counters["idle_cpu_after_stop"] = clean.idle_after_first;
    state.counters["idle_cpu_first_second_after_stop"] = clean.idle_just_after;
  }
  remove_root_sink(lines);
}

BENCHMARK(BM_SessionCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
