// Real PortAudio streams on the JACK-backed ALSA devices that scripts/test-env provides
// ("ci_mic", "ci_speaker", "QuorvelAudioDevice", "default"). Playback is checked by tapping the
// real callbacks: every buffer PortAudio takes from the frontend is recorded on its way out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "audio/bounded_waits.h"
#include "audio/forwarding_portaudio.h"
#include "audio/sound_device_audio_frontend.h"
#include "support/private_jack.h"

namespace quorvel {
namespace {

using ::testing::Contains;
using namespace std::chrono_literals;
using audio_test::pull;
using audio_test::within;

// The real library, with each stream's callback wrapped to record what it wrote.
class TapPortAudio final : public audio_test::ForwardingPortAudio {
 public:
  struct Tap {
    TapPortAudio* owner = nullptr;
    std::string device;
    PaStreamCallback* callback = nullptr;
    PaStreamFinishedCallback* finished = nullptr;
    void* user_data = nullptr;
    PaStream* stream = nullptr;
    unsigned long frames = 0;
    int calls = 0;
    std::vector<std::vector<int16_t>> played;  // output buffers, in order
  };

  PaError open_stream(PaStream** stream, const PaStreamParameters* in, const PaStreamParameters* out,
                      double rate, unsigned long frames, PaStreamFlags flags, PaStreamCallback* callback,
                      void* user) override {
    const PaStreamParameters* p = in ? in : out;
    auto tap = std::make_unique<Tap>();
    tap->owner = this;
    tap->device = _real->get_device_info(p->device)->name;
    tap->callback = callback;
    tap->user_data = user;
    tap->frames = frames;
    PaError e = _real->open_stream(stream, in, out, rate, frames, flags, &tapped, tap.get());
    std::lock_guard lock(_mutex);
    if (e == paNoError) {
      tap->stream = *stream;
      _taps.push_back(std::move(tap));
    }
    return e;
  }
  PaError set_stream_finished_callback(PaStream* s, PaStreamFinishedCallback* callback) override {
    std::lock_guard lock(_mutex);
    for (auto& tap : _taps)
      if (tap->stream == s) tap->finished = callback;
    return _real->set_stream_finished_callback(s, &tapped_finished);
  }

  // What the newest stream on the device played so far, and how often its callback ran.
  std::vector<std::vector<int16_t>> played(const std::string& device) {
    std::lock_guard lock(_mutex);
    return newest(device) ? newest(device)->played : std::vector<std::vector<int16_t>>{};
  }
  int calls(const std::string& device) {
    std::lock_guard lock(_mutex);
    return newest(device) ? newest(device)->calls : 0;
  }

 private:
  static int tapped(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                    PaStreamCallbackFlags status, void* user) {
    auto* tap = static_cast<Tap*>(user);
    int result = tap->callback(in, out, frames, time, status, tap->user_data);
    std::lock_guard lock(tap->owner->_mutex);
    ++tap->calls;
    if (out) tap->played.emplace_back(static_cast<int16_t*>(out), static_cast<int16_t*>(out) + frames);
    return result;
  }
  static void tapped_finished(void* user) {
    auto* tap = static_cast<Tap*>(user);
    if (tap->finished) tap->finished(tap->user_data);
  }
  Tap* newest(const std::string& device) {
    for (auto it = _taps.rbegin(); it != _taps.rend(); ++it)
      if ((*it)->device == device) return it->get();
    return nullptr;
  }

  std::mutex _mutex;
  std::vector<std::unique_ptr<Tap>> _taps;
};

class AudioRealStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QUORVEL_AUDIO_ENV"))
      FAIL() << "These tests need the JACK-backed ALSA devices: run them through scripts/test-env, e.g. "
                "scripts/test-env ctest --preset default -R AudioRealStreams";
    fe = std::make_unique<SoundDeviceAudioFrontend>(20.0, 20.0, "int16",
                                                    SoundDeviceAudioFrontend::Seams{tap, ""});
    fe->quorvel_device_name = "QuorvelAudioDevice, ALSA";
    fe->update_devicelist();
  }
  void TearDown() override {
    if (fe) fe->close();
  }

  void prepare(bool test_mode, bool hear_myself) {
    fe->set_in_device("  ci_mic");
    fe->set_out_device("  ci_speaker");
    fe->set_test_mode(test_mode);
    fe->set_hear_myself(hear_myself);
    fe->define_device_settings("  ci_mic", 16000, "  ci_speaker", 16000);
    fe->create_streams();
  }

  // Waits (bounded) until the device's stream has run at least `calls` callbacks.
  void wait_for_calls(const std::string& device, int calls) {
    for (int i = 0; i < 500 && tap->calls(device) < calls; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(tap->calls(device), calls) << "the stream on " << device << " did not run";
  }

  std::shared_ptr<TapPortAudio> tap = std::make_shared<TapPortAudio>();
  std::unique_ptr<SoundDeviceAudioFrontend> fe;
};

TEST_F(AudioRealStreamsTest, TheCatalogueListsTheConfiguredDevicesWithTheDefaultMarked) {
  EXPECT_EQ(fe->main_hostapis()->name, "ALSA");
  for (const auto* kind : {"input", "output"}) {
    auto list = fe->device_list(kind);
    EXPECT_THAT(list, Contains("  ci_mic")) << kind;
    EXPECT_THAT(list, Contains("  ci_speaker")) << kind;
    EXPECT_THAT(list, Contains("  QuorvelAudioDevice")) << kind;
    EXPECT_EQ(fe->default_device_name(kind), "* default") << kind;
  }
  EXPECT_TRUE(fe->check_exists("QuorvelAudioDevice"));
  EXPECT_EQ(fe->devstr_to_name("  ci_mic"), "ci_mic, ALSA");
}

TEST_F(AudioRealStreamsTest, TheDevicesTakeTheRequestedRateAndItsBlockSize) {
  prepare(false, false);
  EXPECT_EQ(fe->in_samplerate(), 16000);
  EXPECT_EQ(fe->in_blocksize(), 320);
  EXPECT_EQ(fe->out_samplerate(), 16000);
  EXPECT_EQ(fe->out_blocksize(), 320);
}

TEST_F(AudioRealStreamsTest, CaptureDeliversBlocksOfTheChosenSizeInRealTime) {
  prepare(false, false);
  auto in = fe->input_stream_generator();
  const auto begin = std::chrono::steady_clock::now();
  constexpr int kBlocks = 25;  // 0.5 s at 320 frames and 16000 Hz
  for (int i = 0; i < kBlocks; ++i) {
    auto item = pull(in, *fe);
    ASSERT_TRUE(item);
    ASSERT_EQ(item->block.rows(), 320u);
  }
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  // Paced by the device clock: far more than no time, loosely bounded against a loaded machine.
  EXPECT_GT(elapsed, 250ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_TRUE(fe->istream()->active());
}

TEST_F(AudioRealStreamsTest, TheDriverStreamPlaysWhatIsQueuedAndHoldsTheLastSample) {
  prepare(false, false);
  auto out = fe->output_stream_generator();
  ASSERT_EQ(out.variant(), OutputSource::Variant::default_);
  constexpr int kBlocks = 5;
  for (int16_t k = 1; k <= kBlocks; ++k) {
    auto block = out.next();
    ASSERT_TRUE(block);
    ASSERT_EQ(block->size(), 320u);
    std::fill(block->begin(), block->end(), static_cast<int16_t>(100 * k));
    block->back() = static_cast<int16_t>(100 * k + 1);
  }
  ASSERT_TRUE(out.next());  // queues the fifth block
  const int before = tap->calls("QuorvelAudioDevice");
  wait_for_calls("QuorvelAudioDevice", before + kBlocks + 5);
  auto played = tap->played("QuorvelAudioDevice");
  // Held zeros until the first block, the five blocks in order, then the last sample held.
  std::size_t first = 0;
  while (first < played.size() && played[first].front() == 0) ++first;
  ASSERT_LE(first + kBlocks + 2, played.size());
  for (int k = 1; k <= kBlocks; ++k) {
    const auto& buffer = played[first + k - 1];
    EXPECT_EQ(buffer.front(), 100 * k) << "block " << k;
    EXPECT_EQ(buffer.back(), 100 * k + 1) << "block " << k;
  }
  EXPECT_EQ(played[first + kBlocks], std::vector<int16_t>(320, 100 * kBlocks + 1));
  EXPECT_EQ(played.back(), std::vector<int16_t>(320, 100 * kBlocks + 1));
  EXPECT_EQ(fe->last_sample_driver(), 100 * kBlocks + 1);
}

TEST_F(AudioRealStreamsTest, HearMyselfPlaysTheMonitorCopyAtTheVolume) {
  prepare(false, true);
  auto out = fe->output_stream_generator();
  ASSERT_EQ(out.variant(), OutputSource::Variant::hear_myself);
  fe->set_volume(0.5);
  auto block = out.next();
  ASSERT_TRUE(block);
  for (std::size_t i = 0; i < block->size(); ++i) (*block)[i] = i % 2 ? -7 : 7;
  ASSERT_TRUE(out.next());
  wait_for_calls("ci_speaker", 10);
  wait_for_calls("QuorvelAudioDevice", 10);
  auto find_first_nonzero = [](const std::vector<std::vector<int16_t>>& buffers) {
    for (const auto& b : buffers)
      if (b.front() != 0) return b;
    return std::vector<int16_t>{};
  };
  auto monitor = find_first_nonzero(tap->played("ci_speaker"));
  auto driver = find_first_nonzero(tap->played("QuorvelAudioDevice"));
  ASSERT_EQ(monitor.size(), 320u);
  ASSERT_EQ(driver.size(), 320u);
  EXPECT_EQ(monitor[0], 3);
  EXPECT_EQ(monitor[1], -3);
  EXPECT_EQ(driver[0], 7);
  EXPECT_EQ(driver[1], -7);
}

TEST_F(AudioRealStreamsTest, TheTestModeLoopBackPlaysOnTheChosenOutputDevice) {
  prepare(true, false);
  EXPECT_FALSE(fe->dstream());
  auto in = fe->input_stream_generator();
  auto out = fe->output_stream_generator_test();
  for (int i = 0; i < 5; ++i) {
    auto item = pull(in, *fe);
    ASSERT_TRUE(item);
    auto block = out.next();
    ASSERT_TRUE(block);
    ASSERT_EQ(block->size(), item->block.rows());
    std::fill(block->begin(), block->end(), int16_t{-42});
  }
  ASSERT_TRUE(out.next());
  wait_for_calls("ci_speaker", 10);
  auto played = tap->played("ci_speaker");
  EXPECT_EQ(played.back(), std::vector<int16_t>(320, -42));
}

TEST_F(AudioRealStreamsTest, StopReleasesTheWaitingConsumerWithAtMostTheOneWakeUpItem) {
  prepare(false, false);
  auto in = fe->input_stream_generator();
  ASSERT_TRUE(pull(in, *fe));  // the stream runs
  std::atomic<bool> stopping{false};
  auto consumer = std::async(std::launch::async, [&] {
    std::vector<InputItem> after_stop;
    while (auto item = in.next()) {
      if (stopping) after_stop.push_back(std::move(*item));
    }
    return after_stop;
  });
  std::this_thread::sleep_for(200ms);
  stopping = true;
  fe->stop();
  auto ended = within(consumer, *fe, "the consumer after stop");
  ASSERT_TRUE(ended);
  auto after_stop = std::move(*ended);
  int wakeups = 0;
  for (const auto& item : after_stop) wakeups += item.status == 1 && item.block.rows() == 1;
  EXPECT_LE(wakeups, 1);
  if (wakeups == 1) {
    EXPECT_EQ(after_stop.back().block.samples, std::vector<int16_t>{0});
  }
  EXPECT_FALSE(fe->istream()->active());
}

TEST_F(AudioRealStreamsTest, ARefreshWithRunningStreamsDropsThemAndNewStreamsRun) {
  prepare(false, false);
  auto out = fe->output_stream_generator();
  ASSERT_TRUE(out.next());
  auto in = fe->input_stream_generator();
  ASSERT_TRUE(pull(in, *fe));
  fe->update_devicelist();
  EXPECT_FALSE(fe->istream());
  EXPECT_FALSE(fe->dstream());
  EXPECT_FALSE(pull(in, *fe));
  EXPECT_FALSE(out.next());
  fe->stop();
  fe->close();
  prepare(false, false);
  auto again = fe->input_stream_generator();
  auto item = pull(again, *fe);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->block.rows(), 320u);
}

// The audio server goes away mid-stream (JACK killed, as for an unplugged headset): the capture
// consumer is told once, with a device error naming the device, after about a second without a
// block; stop and close return without leaving a stream to the host, and the frontend goes
// away. A private JACK server of its own, so the test world's server stays up.
TEST(AudioHostGone, TheCaptureIsToldAndStopAndCloseReturnWhenTheJackServerIsKilledMidStream) {
  if (!std::getenv("QUORVEL_AUDIO_ENV"))
    GTEST_SKIP() << "needs scripts/test-env (the ALSA devices over JACK)";
  const std::string name = "quorvel-gone-" + std::to_string(getpid());
  quorvel::testing::PrivateJack jack(name);
  ASSERT_TRUE(jack.up) << "the private JACK server did not start";
  auto fe = std::make_unique<SoundDeviceAudioFrontend>(20.0, 20.0, "int16",
                                                       SoundDeviceAudioFrontend::Seams{real_portaudio(), ""});
  fe->quorvel_device_name = "QuorvelAudioDevice, ALSA";
  fe->update_devicelist();
  fe->set_in_device("  ci_mic");
  fe->set_out_device("  ci_speaker");
  fe->define_device_settings("  ci_mic", 16000, "  ci_speaker", 16000);
  fe->create_streams();
  auto out = fe->output_stream_generator();
  ASSERT_TRUE(out.next());
  auto in = fe->input_stream_generator();
  ASSERT_TRUE(pull(in, *fe));  // both streams run on the private server
  jack.kill_now();
  const auto killed = std::chrono::steady_clock::now();
  auto told = std::async(std::launch::async, [&]() -> std::string {
    try {
      while (in.next()) {
      }
      return "the source ended without an error";
    } catch (const AudioDeviceError& e) {
      return e.what();
    }
  });
  const auto result = within(told, *fe, "the capture consumer");
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  std::printf("the capture was told after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(result, "The capture stream on 'ci_mic, ALSA' stopped: nothing came from the device for 1 s");
  EXPECT_FALSE(pull(in, *fe));

  const auto start = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [&] {
    fe->stop();
    fe->close();
  });
  ASSERT_EQ(stopping.wait_for(4 * AudioStream::kCallBound + 3s), std::future_status::ready)
      << "stop and close froze";
  const auto stopped =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("stop and close with the audio server gone: %lld ms\n",
              static_cast<long long>(stopped.count()));
  // Aborted, not left to the host: nothing drains to a server that is gone.
  EXPECT_FALSE(fe->istream()->abandoned());
  EXPECT_FALSE(fe->dstream()->abandoned());
  auto destroying = std::async(std::launch::async, [&] { fe.reset(); });
  ASSERT_EQ(destroying.wait_for(4 * AudioStream::kCallBound + 3s), std::future_status::ready)
      << "the frontend did not go away";
  // The killed server's slot in JACK's table of servers is taken back by one of the same name.
  jack.start();
  EXPECT_TRUE(jack.up) << "a server of the killed one's name did not start";
}

}  // namespace
}  // namespace quorvel
