/*
 * Plays microphone audio back on the output device. process() pulls blocks from the frontend until
 * its input ends, measures each one and appends it to a buffer that _fill_in_out_queue() cuts into
 * output blocks. The buffer has its own mutex, as stop() empties it while process() may still be
 * filling it.
 */
#include "session/test_client.h"

#include <algorithm>
#include <cmath>

namespace quorvel::session {

int input_level(std::span<const int16_t> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  double rms = std::sqrt(sum / static_cast<double>(samples.size())) / 32768.0;
  if (rms <= 0) return 0;
  double db = 20 * std::log10(rms);
  // An rms of 0.1 is -20 dB, so (-20 + 60) * 100 / 60 = 66.7 gives 67; below -60 dB the clamp
  // gives 0.
  return std::clamp(static_cast<int>(std::lround((db + 60.0) * 100.0 / 60.0)), 0, 100);
}

TestClient::TestClient(SoundDeviceAudioFrontend* frontend) : frontend(frontend), dtype(frontend->dtype()) {}

void TestClient::process() {
  out_blocksize = frontend->out_blocksize();
  output.emplace(frontend->output_stream_generator_test());
  auto input = frontend->input_stream_generator();
  while (auto item = input.next()) {
    int level = input_level(item->block.span());
    if (input_callback) input_callback(level);
    _fill_in_out_queue(item->block.span());
  }
}

void TestClient::_fill_in_out_queue(std::span<const int16_t> audio) {
  std::lock_guard lock(_buffer_mutex);
  _cur_out_buffer.append(audio);
  if (!out_blocksize || *out_blocksize <= 0 || !output) return;
  const auto blocksize = static_cast<std::size_t>(*out_blocksize);
  while (_cur_out_buffer.rows() >= blocksize) {
    auto block = output->next();
    // Without an output block the samples stay buffered for a later call.
    if (!block) return;
    std::copy_n(_cur_out_buffer.samples.begin(), blocksize, block->begin());
    _cur_out_buffer.drop_front(blocksize);
  }
}

void TestClient::stop() {
  frontend->stop();
  std::lock_guard lock(_buffer_mutex);
  _cur_out_buffer = AudioBlock();
}

void TestClient::close() { frontend->close(); }

AudioBlock TestClient::cur_out_buffer() const {
  std::lock_guard lock(_buffer_mutex);
  return _cur_out_buffer;
}

}  // namespace quorvel::session
