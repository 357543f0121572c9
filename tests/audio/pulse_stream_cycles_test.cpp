// A conversion's streams on a desktop's sound server (scripts/test-env-pulse --virtual-device):
// started and stopped as conversions start and stop them, after runs of odd and even seconds.
// Every stop ends its streams in time (none is left to the audio host), nothing of ours stays in
// the server after the close, and the device list refreshes afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/forwarding_portaudio.h"
#include "audio/sound_device_audio_frontend.h"
#include "support/process.h"

namespace quorvel {
namespace {

using ::testing::Contains;
using namespace std::chrono_literals;

// The real library, counting its initialisations and terminations.
class CountingPortAudio final : public audio_test::ForwardingPortAudio {
 public:
  PaError initialize() override {
    ++initialized;
    return _real->initialize();
  }
  PaError terminate() override {
    ++terminated;
    return _real->terminate();
  }
  PaError stop_stream(PaStream* s) override { return timed("stop", s, &PortAudioApi::stop_stream); }
  PaError abort_stream(PaStream* s) override { return timed("abort", s, &PortAudioApi::abort_stream); }

  std::atomic<int> initialized{0}, terminated{0};

 private:
  PaError timed(const char* what, PaStream* s, PaError (PortAudioApi::*call)(PaStream*)) {
    const auto start = std::chrono::steady_clock::now();
    PaError e = ((*_real).*call)(s);
    std::printf("  %s of %s stream: %lld ms\n", what,
                _real->get_stream_info(s)->inputLatency > 0 ? "capture" : "playback",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    return e;
  }
};

// The streams of clients in `pactl list short <what>` (none when it cannot run): the server's own
// modules have streams too (the virtual microphone records the sink's monitor), with no client.
std::vector<std::string> client_streams(const std::string& what) {
  quorvel::testing::Subprocess pactl({"timeout", "10", "pactl", "list", "short", what});
  std::vector<std::string> lines;
  while (auto line = pactl.read_line(15s)) {
    // index, owner module, client, driver, sample format
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      const size_t tab = line->find('\t', start);
      fields.push_back(line->substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 3 || fields[2] != "-") lines.push_back(*line);
  }
  return lines;
}

TEST(PulseStreamCycles, StopsAfterRunsOfAnyLengthEndTheStreamsAndTheDeviceListRefreshes) {
  if (!std::getenv("QUORVEL_PULSE_ENV"))
    FAIL() << "This test needs a sound server of its own: run it through scripts/test-env-pulse";
  ::unsetenv("QUORVEL_AUDIO_DEVICE");
  auto pa = std::make_shared<CountingPortAudio>();
  auto fe = std::make_unique<SoundDeviceAudioFrontend>(20.0, 20.0, "int16",
                                                       SoundDeviceAudioFrontend::Seams{pa, ""});
  fe->update_devicelist();
  // A conversion's settings and streams, as the backend makes them, on the default devices.
  const std::string in_entry = fe->default_device_name("input");
  const std::string out_entry = fe->default_device_name("output");
  fe->set_in_device(in_entry);
  fe->set_out_device(out_entry);
  fe->set_test_mode(false);
  fe->set_hear_myself(false);
  fe->define_device_settings(in_entry, 16000, out_entry, 16000);
  fe->create_streams();
  ASSERT_EQ(fe->dstream()->device(), "QuorvelAudioDevice, ALSA");

  long phase = 0;
  for (int seconds : {1, 2, 3, 4}) {
    SCOPED_TRACE(std::to_string(seconds) + " s of play");
    auto in = fe->input_stream_generator();
    auto out = fe->output_stream_generator();
    std::atomic<int> captured{0};
    auto consumer = std::async(std::launch::async, [&] {
      while (in.next()) ++captured;
    });
    // Declared after the consumer: on an early return the stop releases it before it is waited for.
    std::shared_ptr<void> release(nullptr, [&](void*) { fe->stop(); });
    // The driver stream is fed 20 ms frames at the device's pace, a few ahead of what it played.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (fe->q_driver()->size_approx() < 4) {
        auto block = out.next();
        ASSERT_TRUE(block);
        for (auto& sample : *block)
          sample = static_cast<int16_t>(4000 * std::sin(2 * std::numbers::pi * 440 * phase++ / 16000));
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    const auto stopping = std::chrono::steady_clock::now();
    fe->stop();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping);
    std::printf("stop after %d s of play: %lld ms\n", seconds, static_cast<long long>(took.count()));
    ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready) << "the capture consumer was not released";
    // A healthy run is never told as a lost device.
    try {
      consumer.get();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the capture consumer failed: " << e.what();
    }
    EXPECT_GT(captured.load(), 0);
    EXPECT_FALSE(fe->istream()->abandoned());
    EXPECT_FALSE(fe->dstream()->abandoned());
    EXPECT_FALSE(fe->istream()->active());
    EXPECT_FALSE(fe->dstream()->active());
    EXPECT_FALSE(out.next());
  }
  fe->close();
  // Nothing of ours stays in the server: no recording holds the microphone, no playback the sink.
  EXPECT_EQ(client_streams("source-outputs"), std::vector<std::string>{});
  EXPECT_EQ(client_streams("sink-inputs"), std::vector<std::string>{});
  // The device list refreshes: PortAudio is terminated and initialised again.
  const int terminated = pa->terminated.load();
  const int initialized = pa->initialized.load();
  fe->update_devicelist();
  EXPECT_EQ(pa->terminated.load(), terminated + 1);
  EXPECT_EQ(pa->initialized.load(), initialized + 1);
  EXPECT_THAT(fe->device_list("output"), Contains("  QuorvelAudioDevice"));
}

}  // namespace
}  // namespace quorvel
