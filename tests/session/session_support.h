// Shared pieces of the session's end-to-end tests: a conversion run on its own thread with its
// callbacks recorded, frontends over the real CI devices or the scripted PortAudio, and a tone
// world (a JACK tone into "ci_mic", a JACK recorder behind "QuorvelAudioDevice").
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/fake_portaudio.h"
#include "audio/sound_device_audio_frontend.h"
#include "session/webrtc_client.h"
#include "support/process.h"

namespace quorvel::testing {

// Every line the loggers write while it is installed as a root sink (Qt and QML messages too).
class LogLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return _text;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    _text.append(msg.payload.data(), msg.payload.size());
    _text.push_back('\n');
  }
  void flush_() override {}

 private:
  std::string _text;
};

// What the client's callbacks reported, with bounded waits.
class Reports {
 public:
  void install(session::WebRTCCLient& client);
  bool wait_connected(int count, std::chrono::milliseconds timeout);
  std::exception_ptr wait_error(std::chrono::milliseconds timeout);
  bool wait_stats(std::size_t count, std::chrono::milliseconds timeout);
  int connected() const;
  std::vector<std::exception_ptr> errors() const;
  std::vector<std::pair<double, nlohmann::ordered_json>> stats() const;  // (steady seconds, copy)
  void clear();

 private:
  mutable std::mutex _m;
  std::condition_variable _cv;
  int _connected = 0;
  std::vector<std::exception_ptr> _errors;
  std::vector<std::pair<double, nlohmann::ordered_json>> _stats;
};

// process() of a client on a thread of its own; joined (bounded) by join().
class ProcessThread {
 public:
  explicit ProcessThread(session::WebRTCCLient& client);
  ~ProcessThread();
  // True when process() returned within the time.
  bool join(std::chrono::milliseconds timeout);

 private:
  std::thread _thread;
  std::mutex _m;
  std::condition_variable _cv;
  bool _done = false;
};

// Seams for the tests: loopback host addresses, quick failure detection.
session::ClientOptions test_options(double connect_timeout_s = 8.0);

class ConversionStandin;
// A client of the stand-in with its token, for Emma in English, reporting to `reports`.
std::unique_ptr<session::WebRTCCLient> standin_client(SoundDeviceAudioFrontend* fe,
                                                      const ConversionStandin& standin, Reports& reports,
                                                      session::ClientOptions options = test_options());

// A frontend over the scripted PortAudio (streams at 16000 Hz, 320 samples).
struct ScriptedAudio {
  // With make_streams, the streams are created at 16000 Hz outside test mode.
  explicit ScriptedAudio(bool make_streams = true);
  void streams(bool test_mode, int rate = 16000);
  std::shared_ptr<FakePortAudio> pa = std::make_shared<FakePortAudio>();
  std::unique_ptr<SoundDeviceAudioFrontend> fe;
};

// A frontend over the real CI devices: "ci_mic", "ci_speaker" and "QuorvelAudioDevice".
// Without create_streams the caller creates them (after a recorder is up, for example).
std::unique_ptr<SoundDeviceAudioFrontend> real_frontend(bool test_mode, bool create_streams = true);

// The microphone hears a steady JACK tone; the virtual device plays into a JACK recorder.
// Sets ALSA_CONFIG_PATH, so it must exist before any PortAudio use of the process.
class ToneWorld {
 public:
  // A tone of tone_ms at every beat of bpm. With record_microphone the recording has two
  // channels: the microphone's tone, then the virtual device.
  explicit ToneWorld(int tone_hz = 440, int bpm = 600, int tone_ms = 90, bool record_microphone = false);
  ~ToneWorld();
  // Starts a recording of the virtual device of the given length (before its stream opens).
  void start_recording(double seconds);
  // Waits for the recording to end; the samples at 48000 Hz, channels interleaved (empty on
  // failure).
  std::vector<int16_t> finish_recording(std::chrono::milliseconds timeout);
  // Ends the recording now; the samples so far.
  std::vector<int16_t> stop_recording() { return finish_recording(std::chrono::milliseconds(0)); }

 private:
  std::string _dir;
  std::string _wav;
  std::string _metro_port;
  bool _record_microphone;
  std::optional<std::string> _saved_alsa_config;
  std::unique_ptr<Subprocess> _metro;
  std::unique_ptr<Subprocess> _recorder;
};

// Dominant frequency (Hz) of the samples between lo and hi Hz, from their Hann-windowed spectrum
// with the peak interpolated between bins, and their RMS.
struct ToneMeasure {
  double hz = 0;
  double rms = 0;
};
ToneMeasure measure(const std::vector<int16_t>& samples, int rate, double lo = 100, double hi = 4000);

// The last `seconds` of sound in samples (from the last sample above the threshold backwards).
std::vector<int16_t> last_sound(const std::vector<int16_t>& samples, int rate, double seconds, int threshold = 200);

}  // namespace quorvel::testing
