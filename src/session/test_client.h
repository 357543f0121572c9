// The device-test client: every microphone block is measured for the level bar and played back
// on the chosen output device, without the service.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "audio/audio_block.h"
#include "audio/sound_device_audio_frontend.h"

namespace quorvel::session {

// Level of a block for a 0..100 bar: the RMS in dBFS mapped linearly from -60 dB (0) to 0 dB (100).
int input_level(std::span<const int16_t> samples);

class TestClient {
 public:
  using InputCallback = std::function<void(int)>;

  explicit TestClient(SoundDeviceAudioFrontend* frontend);

  void set_input_callback(InputCallback cb) { input_callback = std::move(cb); }
  void process();
  void _fill_in_out_queue(std::span<const int16_t> audio);
  void stop();
  void close();

  AudioBlock cur_out_buffer() const;

  std::optional<OutputSource> output;
  SoundDeviceAudioFrontend* const frontend;
  const std::string dtype;
  InputCallback input_callback;
  std::optional<int> out_blocksize;

 private:
  mutable std::mutex _buffer_mutex;
  AudioBlock _cur_out_buffer;
};

}  // namespace quorvel::session
