// The virtual output device of a Linux desktop with a sound server, made by the README's recipe
// (scripts/test-env-pulse --virtual-device runs it): the frontend plays a tone to
// "QuorvelAudioDevice" and a recorder hears it on the null sink's monitor, as a video call would.
// Without the recipe the device is missing, and the error says so and names the setting; with
// the ALSA device left but its sink gone, the error says what to make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_device_audio_frontend.h"
#include "support/process.h"

namespace quorvel {
namespace {

using ::testing::Contains;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr int kRate = 16000;
constexpr double kToneHz = 1000.0;
constexpr int16_t kAmplitude = 8000;
constexpr std::size_t kHeard = kRate / 2;  // samples of tone the recorder must have heard

// Raw 16-bit mono samples written so far.
std::vector<int16_t> read_samples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The last kHeard samples from the first loud one on, once there are that many.
std::optional<std::vector<int16_t>> heard_tone(const std::vector<int16_t>& samples) {
  std::size_t first = 0;
  while (first < samples.size() && std::abs(samples[first]) < kAmplitude / 4) ++first;
  if (samples.size() - first < kHeard) return std::nullopt;
  return std::vector<int16_t>(samples.end() - static_cast<long>(kHeard), samples.end());
}

class PulseVirtualDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QUORVEL_PULSE_ENV"))
      FAIL() << "These tests need a sound server of their own: run them through scripts/test-env-pulse";
    ::unsetenv("QUORVEL_AUDIO_DEVICE");
    fe = std::make_unique<SoundDeviceAudioFrontend>(20.0, 20.0, "int16");
    fe->update_devicelist();
  }
  void TearDown() override {
    if (fe) fe->close();
  }
  // A conversion's settings and streams, as the backend makes them, on the default devices.
  void prepare(bool hear_myself = false) {
    const std::string in = fe->default_device_name("input");
    const std::string out = fe->default_device_name("output");
    fe->set_in_device(in);
    fe->set_out_device(out);
    fe->set_test_mode(false);
    fe->set_hear_myself(hear_myself);
    fe->define_device_settings(in, kRate, out, kRate);
    fe->create_streams();
  }

  std::unique_ptr<SoundDeviceAudioFrontend> fe;
};

TEST_F(PulseVirtualDevice, ATonePlayedToTheDeviceIsHeardOnTheSinksMonitor) {
  EXPECT_EQ(fe->quorvel_device_name, "QuorvelAudioDevice, ALSA");
  EXPECT_THAT(fe->device_list("output"), Contains("  QuorvelAudioDevice"));
  prepare();
  EXPECT_EQ(fe->out_samplerate(), kRate);
  EXPECT_EQ(fe->out_blocksize(), 320);

  const std::string file = quorvel::testing::make_temp_dir("pulse-monitor") + "/monitor.raw";
  quorvel::testing::Subprocess recorder({"parecord", "--device=QuorvelAudioDevice.monitor", "--raw",
                                         "--format=s16le", "--rate=16000", "--channels=1",
                                         "--latency-msec=20", file});
  auto out = fe->output_stream_generator();
  ASSERT_EQ(out.variant(), OutputSource::Variant::default_);
  long phase = 0;
  std::optional<std::vector<int16_t>> tone;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto next_look = std::chrono::steady_clock::now();
  while (!tone && std::chrono::steady_clock::now() < deadline) {
    // Paced by the device: a few blocks ahead of what it has played.
    if (fe->q_driver()->size_approx() < 4) {
      auto block = out.next();
      ASSERT_TRUE(block);
      for (auto& sample : *block)
        sample =
            static_cast<int16_t>(kAmplitude * std::sin(2 * std::numbers::pi * kToneHz * phase++ / kRate));
    } else {
      std::this_thread::sleep_for(2ms);
    }
    if (std::chrono::steady_clock::now() >= next_look) {
      tone = heard_tone(read_samples(file));
      next_look += 100ms;
    }
  }
  recorder.stop();
  ASSERT_TRUE(tone) << "the monitor did not record half a second of the tone within 30 s";
  // The tone as played: its frequency from the rising zero crossings, and its loudness.
  int rising = 0;
  double energy = 0;
  for (std::size_t i = 0; i < tone->size(); ++i) {
    energy += double((*tone)[i]) * (*tone)[i];
    if (i > 0 && (*tone)[i - 1] < 0 && (*tone)[i] >= 0) ++rising;
  }
  const double hz = rising / (double(tone->size()) / kRate);
  const double rms = std::sqrt(energy / double(tone->size()));
  EXPECT_NEAR(hz, kToneHz, 10);
  EXPECT_NEAR(rms, kAmplitude / std::numbers::sqrt2, kAmplitude * 0.1);
}

TEST_F(PulseVirtualDevice, WithoutTheRecipeTheMissingDeviceIsToldWithItsSetting) {
  EXPECT_THAT(fe->device_list("output"), Not(Contains("  QuorvelAudioDevice")));
  try {
    prepare();
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "The virtual output device 'QuorvelAudioDevice, ALSA' was not found. Create it (see the "
                 "README's Linux desktop section) or set QUORVEL_AUDIO_DEVICE to another output device.");
  }
}

TEST_F(PulseVirtualDevice, ADeviceWhoseSinkIsGoneSaysWhatToMake) {
  // As after a new login without the recipe's pactl line: the ALSA device stays, its sink is gone.
  ASSERT_EQ(quorvel::testing::run_command(
                {"bash", "-c",
                 "pactl unload-module \"$(pactl list short modules | awk '/sink_name=QuorvelAudioDevice/ "
                 "{ print $1 }')\""}),
            0);
  fe->update_devicelist();
  EXPECT_THAT(fe->device_list("output"), Contains("  QuorvelAudioDevice"));
  // Without and with the monitor, whose device the rate is then chosen for.
  for (bool hear_myself : {false, true}) {
    SCOPED_TRACE(hear_myself ? "hear myself" : "normal");
    try {
      prepare(hear_myself);
      ADD_FAILURE() << "no error";
    } catch (const AudioDeviceError& e) {
      EXPECT_STREQ(e.what(),
                   "The output device 'QuorvelAudioDevice, ALSA' supports none of the sample rates 16000, "
                   "22050, 24000, 44100, 48000, 96000, 128000 Hz. When it goes to a sound server, its sink "
                   "there is missing: make it (see the README's Linux desktop section) or set "
                   "QUORVEL_AUDIO_DEVICE to another output device.");
    }
    fe->close();
  }
}

}  // namespace
}  // namespace quorvel
