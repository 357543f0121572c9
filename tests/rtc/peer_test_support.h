// Helpers of the peer-connection tests: a paced tone track, a reader that keeps what a
// remote track delivers, and a frequency estimate of received audio.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "foundation/errors.h"
#include "rtc/av.h"
#include "rtc/loop.h"
#include "rtc/mediastreams.h"
#include "rtc/opus_codec.h"

namespace quorvel::test {

// The session's Opus set-up: 16 kHz mono in 20 ms frames.
inline void use_session_opus_settings() {
  rtc::opus::SAMPLE_RATE = 16000;
  rtc::opus::CHANNELS = 1;
  rtc::opus::SAMPLES_PER_FRAME = 320;
  rtc::opus::TIME_BASE = rtc::Fraction{1, 16000};
  rtc::opus::LAYOUT = "mono";
}

// A sine tone as 320-sample 16 kHz mono frames, one every 20 ms of loop time.
class ToneTrack : public rtc::MediaStreamTrack {
 public:
  explicit ToneTrack(double frequency_hz) : rtc::MediaStreamTrack("audio"), _frequency(frequency_hz) {}

  rtc::Awaitable<rtc::MediaFrame> recv() override {
    if (readyState() != "live") throw MediaStreamError();
    auto& loop = rtc::get_running_loop();
    if (_start < 0) _start = loop.time();
    const double due = _start + 0.02 * static_cast<double>(_frames);
    const double wait = due - loop.time();
    if (wait > 0) co_await rtc::sleep(wait);
    std::vector<int16_t> samples(320);
    for (int i = 0; i < 320; ++i) {
      const double t = static_cast<double>(_frames * 320 + i) / 16000.0;
      samples[static_cast<std::size_t>(i)] =
          static_cast<int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * _frequency * t));
    }
    auto frame = rtc::AudioFrame::from_ndarray(std::move(samples), "s16", "mono");
    frame.sample_rate = 16000;
    frame.time_base = rtc::Fraction{1, 16000};
    frame.pts = _frames * 320;
    sent_at.push_back(loop.time());
    ++_frames;
    co_return frame;
  }

  int64_t frames() const { return _frames; }
  // Loop time at which each frame was handed out.
  std::vector<double> sent_at;

 private:
  double _frequency;
  double _start = -1;
  int64_t _frames = 0;
};

// Keeps the samples of every audio frame a track delivers until it ends.
struct Received {
  std::vector<int16_t> samples;
  int frames = 0;
  int sample_rate = 0;
  bool ended = false;
  // (pts, loop time) of each frame.
  std::vector<std::pair<int64_t, double>> arrivals;
};

inline rtc::Awaitable<void> read_track(std::shared_ptr<rtc::MediaStreamTrack> track,
                                       std::shared_ptr<Received> out) {
  while (true) {
    try {
      auto next = track->recv();
      auto frame = co_await std::move(next);
      if (auto* audio = std::get_if<rtc::AudioFrame>(&frame)) {
        out->samples.insert(out->samples.end(), audio->data.begin(), audio->data.end());
        out->sample_rate = audio->sample_rate;
        ++out->frames;
        out->arrivals.emplace_back(audio->pts.value_or(-1), rtc::get_running_loop().time());
      }
    } catch (const MediaStreamError&) {
      out->ended = true;
      co_return;
    }
  }
}

// The dominant frequency from the rising zero crossings of the samples after skip.
inline double estimate_frequency(const std::vector<int16_t>& samples, int sample_rate, std::size_t skip = 0) {
  if (samples.size() <= skip + 2) return 0;
  int crossings = 0;
  std::size_t first = 0, last = 0;
  for (std::size_t i = skip + 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return static_cast<double>(crossings - 1) * sample_rate / static_cast<double>(last - first);
}

// Waits on the loop until pred holds or limit_s passes; true when it held.
template <class Pred>
rtc::Awaitable<bool> wait_until(Pred pred, double limit_s) {
  auto& loop = rtc::get_running_loop();
  const double deadline = loop.time() + limit_s;
  while (!pred()) {
    if (loop.time() > deadline) co_return false;
    co_await rtc::sleep(0.05);
  }
  co_return true;
}

}  // namespace quorvel::test

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../support/turn_server.h"

namespace quorvel::test {

// A folder of its own under the test temp folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("QUORVEL_TEST_TMP");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pc.XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    _path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  const std::string& path() const { return _path; }

 private:
  std::string _path;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The independent aiortc peer (tools/standins/webrtc_peer.py on Debian's interpreter): it reads
// the offer file at start, writes the answer file and echoes the audio it receives. Ended by
// PID.
class AiortcPeer {
 public:
  AiortcPeer(const TurnServer& turn, std::string dir,
             std::vector<std::string> extra = {"--session-audio", "--audio-nack"})
      : _dir(std::move(dir)) {
    std::vector<std::string> args = {"python3",
                                     std::string(QUORVEL_SOURCE_DIR) + "/tools/standins/webrtc_peer.py",
                                     "--turn",
                                     turn.url(),
                                     "--turn-username",
                                     TurnServer::kUsername,
                                     "--turn-credential",
                                     TurnServer::kPassword,
                                     "--offer",
                                     offer_path(),
                                     "--answer",
                                     answer_path(),
                                     "--lifetime",
                                     "90"};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string log = _dir + "/peer.log";
    _pid = fork();
    if (_pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv("/usr/bin/python3", argv.data());
      _exit(127);
    }
  }
  ~AiortcPeer() { end(SIGTERM); }

  // SIGTERM lets it close its connection; SIGKILL makes it vanish.
  void end(int sig) {
    if (_pid <= 0) return;
    kill(_pid, sig);
    for (int i = 0; i < 500 && waitpid(_pid, nullptr, WNOHANG) != _pid; ++i) usleep(10000);
    if (waitpid(_pid, nullptr, WNOHANG) == 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    _pid = -1;
  }

  std::string offer_path() const { return _dir + "/offer.json"; }
  std::string answer_path() const { return _dir + "/answer.json"; }
  std::string log() const { return read_text(_dir + "/peer.log"); }
  pid_t pid() const { return _pid; }

 private:
  std::string _dir;
  pid_t _pid = -1;
};

// The session's candidate filters: every candidate line that names the word is deleted.
inline std::string without_candidates(const std::string& sdp, const std::string& word) {
  return std::regex_replace(sdp, std::regex("a=candidate:[^\n]*" + word + "[^\n]*(\r\n|\r|\n)"), "");
}

}  // namespace quorvel::test
