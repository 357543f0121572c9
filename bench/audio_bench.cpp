// bench-deps: audio
// Cost of the real-time callbacks at 320 frames (16 kHz, 20 ms) and of pull-source round trips,
// over the scripted PortAudio so that only the frontend's own work is measured.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "audio/fake_portaudio.h"
#include "audio/sound_device_audio_frontend.h"

namespace {

using quorvel::FakePortAudio;
using quorvel::SoundDeviceAudioFrontend;

// Calls a frontend's capture and playback callbacks by hand, so no audio hardware or its timing is
// involved. A rig has the frontend open one input and one output stream, then takes their
// callbacks from the scripted library. Captured samples go from the callback to the input queue,
// and playback blocks from the driver queue to the callback's output buffer. The last two
// benchmarks reach the queues through pull sources, alternating pulls with callbacks.
constexpr unsigned long kFrames = 320;

struct Rig {
  Rig() {
    pa->add_host_api("ALSA");
    FakePortAudio::Device mic;
    mic.name = "Mic";
    mic.max_input_channels = 1;
    mic.rates = {16000};
    FakePortAudio::Device virtual_device;
    virtual_device.name = "QuorvelAudioDevice";
    virtual_device.max_output_channels = 1;
    virtual_device.rates = {16000};
    pa->add_device(mic);
    pa->add_device(virtual_device);
    pa->set_default_devices(0, 0, 1);
    fe = std::make_unique<SoundDeviceAudioFrontend>(20.0, 20.0, "int16",
                                                    SoundDeviceAudioFrontend::Seams{pa, "Linux"});
    fe->quorvel_device_name = "QuorvelAudioDevice, ALSA";
    fe->update_devicelist();
    fe->set_in_device("* Mic");
    fe->set_out_device("* QuorvelAudioDevice");
    fe->define_device_settings("* Mic", 16000, "* QuorvelAudioDevice", 16000);
    fe->create_streams();
    // Needs the streams that create_streams has just opened. The members hold copies, so a stream
    // opened later would not show up here.
    capture = pa->stream(*pa->stream_on("Mic"));
    driver = pa->stream(*pa->stream_on("QuorvelAudioDevice"));
  }
  int call(const FakePortAudio::Stream& s, const void* in, void* out) {
    return s.callback(in, out, kFrames, &time, 0, s.user_data);
  }
  // Initialised before the constructor body, which uses it at once, and declared ahead of the
  // frontend so that the frontend is destroyed first.
  std::shared_ptr<FakePortAudio> pa = std::make_shared<FakePortAudio>();
  std::unique_ptr<SoundDeviceAudioFrontend> fe;
  FakePortAudio::Stream capture, driver;
  PaStreamCallbackTimeInfo time{};
};

void BM_CaptureCallback(benchmark::State& state) {
  Rig rig;
  rig.fe->istream()->start();
  std::vector<int16_t> buffer(kFrames, 7);
  quorvel::InputItem item;
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.call(rig.capture, buffer.data(), nullptr));
    // Emptying the queue every 1024 calls, with the clock stopped, bounds its growth and spreads
    // the cost of pausing.
    if (++n == 1024) {
      state.PauseTiming();
      auto q = rig.fe->q_in();
      while (q->try_dequeue(item)) {
      }
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_CaptureCallback);

void BM_PlaybackCallback(benchmark::State& state) {
  Rig rig;
  rig.fe->dstream()->start();
  std::vector<int16_t> buffer(kFrames);
  int n = 0;
  auto refill = [&] {
    auto q = rig.fe->q_driver();
    for (int i = 0; i < 1024; ++i) q->enqueue(quorvel::AudioBlock(kFrames, 3));
  };
  // The loop needs blocks from its first call: 1024 are queued here, and 1024 more after every
  // 1024 calls.
  refill();
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.call(rig.driver, nullptr, buffer.data()));
    if (++n == 1024) {
      state.PauseTiming();
      refill();
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_PlaybackCallback);

void BM_PlaybackCallbackUnderrun(benchmark::State& state) {
  Rig rig;
  rig.fe->dstream()->start();
  std::vector<int16_t> buffer(kFrames);
  for (auto _ : state) benchmark::DoNotOptimize(rig.call(rig.driver, nullptr, buffer.data()));
}
BENCHMARK(BM_PlaybackCallbackUnderrun);

// One playback block through the output source: hand out, fill, queue at the next pull, play.
void BM_OutputSourceRoundTrip(benchmark::State& state) {
  Rig rig;
  auto out = rig.fe->output_stream_generator();
  std::vector<int16_t> buffer(kFrames);
  auto block = out.next();
  for (auto _ : state) {
    std::fill(block->begin(), block->end(), int16_t{5});
    block = out.next();
    // Plays the block that the pull has just queued, so blocks do not pile up over the iterations.
    rig.call(rig.driver, nullptr, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_OutputSourceRoundTrip);

// One microphone block through the input source: captured by the callback, then pulled.
void BM_InputSourceRoundTrip(benchmark::State& state) {
  Rig rig;
  auto in = rig.fe->input_stream_generator();
  std::vector<int16_t> buffer(kFrames, 7);
  // The first pull starts the stream, replaces the queue and waits for a block.
  std::thread feeder([&] {
    // The delay lets the main thread enter its first pull. A block captured before that pull
    // replaces the queue would stay in the old one, and the pull would go on waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rig.call(rig.capture, buffer.data(), nullptr);
  });
  in.next();
  feeder.join();
  for (auto _ : state) {
    // The capture must come before the pull: both run on this thread, so a pull on an empty queue
    // would have nobody to feed it.
    rig.call(rig.capture, buffer.data(), nullptr);
    benchmark::DoNotOptimize(in.next());
  }
}
BENCHMARK(BM_InputSourceRoundTrip);

}  // namespace
