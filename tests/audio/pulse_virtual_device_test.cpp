// The virtual output device of a Linux desktop with a sound server, made by the README's recipe
// for that server (scripts/test-env-pulse or scripts/test-env-pipewire with --virtual-device runs
// it): the frontend plays a tone to "QuorvelAudioDevice" and recorders hear it, as loud as played,
// on the null sink's monitor and on the virtual microphone, as a video call would. Without the
// recipe the device is missing, and the error says so and names the setting; with the ALSA device
// left but its sink gone, the error says what to make and the voice reaches no other device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
constexpr int16_t kAmplitude = 16384;      // 0.5 of full scale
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

// 16 kHz mono 16-bit samples of a source of the sound server, written to a file of its own.
struct Recording {
  explicit Recording(const std::string& source)
      : file(quorvel::testing::make_temp_dir("pulse-record") + "/record.raw"),
        recorder({"parecord", "--device=" + source, "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                  "--latency-msec=20", file}) {}
  std::vector<int16_t> samples() const { return read_samples(file); }
  std::string file;
  quorvel::testing::Subprocess recorder;
};

double dbfs(double rms) { return 20 * std::log10(rms / 32768.0); }

class PulseVirtualDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QUORVEL_PULSE_ENV"))
      FAIL() << "These tests need a sound server of their own: run them through scripts/test-env-pulse "
                "or scripts/test-env-pipewire";
    ::unsetenv("QUORVEL_AUDIO_DEVICE");
    // The sound server knows the program's streams by its file name, as the README's rule does.
    ::setenv("PULSE_PROP_application.process.binary", "QuorvelApp", 1);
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
  // Plays the tone to the virtual device, paced by it (a few blocks ahead of what it has played),
  // until done() or 30 s.
  void play_tone_until(const std::function<bool()>& done) {
    auto out = fe->output_stream_generator();
    ASSERT_EQ(out.variant(), OutputSource::Variant::default_);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto next_look = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (fe->q_driver()->size_approx() < 4) {
        auto block = out.next();
        ASSERT_TRUE(block);
        for (auto& sample : *block)
          sample = static_cast<int16_t>(kAmplitude *
                                        std::sin(2 * std::numbers::pi * kToneHz * double(phase++) / kRate));
      } else {
        std::this_thread::sleep_for(2ms);
      }
      if (std::chrono::steady_clock::now() >= next_look) {
        if (done()) return;
        next_look += 100ms;
      }
    }
  }

  std::unique_ptr<SoundDeviceAudioFrontend> fe;
  long phase = 0;
};

TEST_F(PulseVirtualDevice, ATonePlayedToTheDeviceIsHeardOnTheSinksMonitor) {
  EXPECT_EQ(fe->quorvel_device_name, "QuorvelAudioDevice, ALSA");
  EXPECT_THAT(fe->device_list("output"), Contains("  QuorvelAudioDevice"));
  prepare();
  EXPECT_EQ(fe->out_samplerate(), kRate);
  EXPECT_EQ(fe->out_blocksize(), 320);

  // The monitor, for programs that offer it, and the virtual microphone, for those that do not.
  Recording monitor("QuorvelAudioDevice.monitor"), microphone("QuorvelMicrophone");
  std::optional<std::vector<int16_t>> tones[2];
  play_tone_until([&] {
    tones[0] = heard_tone(monitor.samples());
    tones[1] = heard_tone(microphone.samples());
    return tones[0] && tones[1];
  });
  monitor.recorder.stop();
  microphone.recorder.stop();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "monitor" : "virtual microphone");
    const auto& tone = tones[i];
    ASSERT_TRUE(tone) << "half a second of the tone was not recorded within 30 s";
    // The tone as played: its frequency from the rising zero crossings, and its loudness (a mono
    // sink: a stereo one reads 3 dB hot on PipeWire).
    int rising = 0;
    double energy = 0;
    for (std::size_t j = 0; j < tone->size(); ++j) {
      energy += double((*tone)[j]) * (*tone)[j];
      if (j > 0 && (*tone)[j - 1] < 0 && (*tone)[j] >= 0) ++rising;
    }
    const double hz = rising / (double(tone->size()) / kRate);
    const double rms = std::sqrt(energy / double(tone->size()));
    EXPECT_NEAR(hz, kToneHz, 10);
    EXPECT_NEAR(dbfs(rms), -9.0, 0.5);
  }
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

TEST_F(PulseVirtualDevice, TheRecipeRunWhileTheProgramRunsIsFoundAtStart) {
  EXPECT_THAT(fe->device_list("output"), Not(Contains("  QuorvelAudioDevice")));
  const char* apply = std::getenv("QUORVEL_APPLY_RECIPE");
  ASSERT_TRUE(apply) << "the world names no command that runs the README's recipe";
  ASSERT_EQ(quorvel::testing::run_command({apply}), 0);
  // Without a refresh of the device list in Settings.
  prepare();
  EXPECT_EQ(fe->out_samplerate(), kRate);
  EXPECT_THAT(fe->device_list("output"), Contains("  QuorvelAudioDevice"));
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
    // The user's speaker, the default sink, hears nothing of the converted voice.
    std::optional<Recording> speaker;
    if (!hear_myself) {
      speaker.emplace("ci_speaker.monitor");
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (speaker->samples().size() < kRate / 10 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
      ASSERT_GE(speaker->samples().size(), std::size_t(kRate / 10))
          << "the speaker's monitor records nothing";
    }
    try {
      prepare(hear_myself);
      if (speaker) {
        // Where the stream went, the tone goes for a second of the device's pace.
        const std::size_t before = speaker->samples().size();
        play_tone_until([&] { return speaker->samples().size() >= before + kRate; });
      }
      ADD_FAILURE() << "no error";
    } catch (const AudioDeviceError& e) {
      EXPECT_STREQ(e.what(),
                   "The output device 'QuorvelAudioDevice, ALSA' supports none of the sample rates 16000, "
                   "22050, 24000, 44100, 48000, 96000, 128000 Hz. When it goes to a sound server, its sink "
                   "there is missing: make it (see the README's Linux desktop section) or set "
                   "QUORVEL_AUDIO_DEVICE to another output device.");
    }
    fe->close();
    if (speaker) {
      speaker->recorder.stop();
      int peak = 0;
      for (int16_t sample : speaker->samples()) peak = std::max(peak, std::abs(int(sample)));
      EXPECT_LT(peak, kAmplitude / 8) << "the converted voice was played on the speaker";
    }
  }
}

}  // namespace
}  // namespace quorvel
