// The two audio tracks of a conversion: microphone blocks cut into 20 ms Opus frames going out,
// and the converted voice coming back into the session client's output blocks.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/sound_device_audio_frontend.h"
#include "rtc/av.h"
#include "rtc/loop.h"
#include "rtc/mediastreams.h"

namespace quorvel::session {

class WebRTCCLient;

// One cut chunk: SAMPLES_PER_FRAME samples and its time stamp in samples since capture start.
struct Chunk {
  std::vector<int16_t> samples;
  int64_t timestamp = 0;
};

// The cutting of the chunk source: a chunk is cut only when at least one more sample follows it,
// so the remainder holds 1 to SAMPLES_PER_FRAME samples between blocks.
class Chunker {
 public:
  std::vector<Chunk> push(std::span<const int16_t> block);
  const std::vector<int16_t>& remainder() const { return _remainder; }
  int64_t timestamp() const { return _timestamp; }
  // 1 + chunks cut so far.
  int64_t index_response() const { return _index_response; }

 private:
  std::vector<int16_t> _remainder;
  int64_t _timestamp = 0;
  int64_t _index_response = 1;
};

class AudioTransformTrack : public rtc::MediaStreamTrack {
 public:
  // A failure of the microphone source (its device gone, its callback failed) goes to
  // on_input_failure before it ends the frame source.
  explicit AudioTransformTrack(WebRTCCLient* client,
                               std::function<void(std::exception_ptr)> on_input_failure = {});
  ~AudioTransformTrack() override;

  static rtc::AudioFrame empty_frame();
  rtc::Awaitable<rtc::MediaFrame> recv() override;
  // The next chunk, or none once the microphone input has ended.
  rtc::Awaitable<std::optional<Chunk>> processing_response();

  const Chunker& chunker() const { return _chunker; }

 private:
  struct Input;
  rtc::Awaitable<std::optional<InputItem>> next_block();

  WebRTCCLient* _client;
  std::function<void(std::exception_ptr)> _on_input_failure;
  std::shared_ptr<Input> _input;
  Chunker _chunker;
  std::deque<Chunk> _ready;
  bool _exhausted = false;
  int64_t _last_timestamp = 0;
  double _next_empty_at = -1;
  std::unique_ptr<rtc::AudioResampler> _resampler;
};

class AudioTransformTrackBlackHole : public rtc::MediaStreamTrack {
 public:
  AudioTransformTrackBlackHole(std::shared_ptr<rtc::MediaStreamTrack> track, WebRTCCLient* client);
  ~AudioTransformTrackBlackHole() override;
  // Hands the next received frame's samples to the client; returns none.
  rtc::Awaitable<rtc::MediaFrame> recv() override;

  int64_t _index_request = 1;

 private:
  std::shared_ptr<rtc::MediaStreamTrack> _track;
  WebRTCCLient* _client;
  std::unique_ptr<rtc::AudioResampler> _resampler;
};

// Wall-clock seconds since the epoch.
double wall_time();

}  // namespace quorvel::session
