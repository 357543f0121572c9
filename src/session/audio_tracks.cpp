#include "session/audio_tracks.h"

#include <chrono>
#include <variant>

#include "foundation/log.h"
#include "rtc/opus_codec.h"
#include "session/webrtc_client.h"

namespace quorvel::session {

namespace {
std::shared_ptr<spdlog::logger> logger() {
  static auto l = get_logger("client.webrtc");
  return l;
}
}  // namespace

double wall_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::vector<Chunk> Chunker::push(std::span<const int16_t> block) {
  std::vector<Chunk> chunks;
  const std::size_t frame = static_cast<std::size_t>(rtc::opus::SAMPLES_PER_FRAME);
  std::vector<int16_t> buffer = std::move(_remainder);
  buffer.insert(buffer.end(), block.begin(), block.end());
  std::size_t position = 0;
  while (position + frame < buffer.size()) {
    ++_index_response;
    _timestamp += static_cast<int64_t>(frame);
    chunks.push_back(
        {std::vector<int16_t>(buffer.begin() + position, buffer.begin() + position + frame), _timestamp});
    position += frame;
  }
  _remainder.assign(buffer.begin() + position, buffer.end());
  return chunks;
}

// The microphone source, pulled on the executor pool so that the loop never waits for a block.
// Shared with the pull in flight, which may outlive the track.
struct AudioTransformTrack::Input {
  explicit Input(InputSource source) : source(std::move(source)) {}
  InputSource source;
  bool fetching = false;
  rtc::Queue<std::pair<std::optional<InputItem>, std::exception_ptr>> results;
};

AudioTransformTrack::AudioTransformTrack(WebRTCCLient* client,
                                         std::function<void(std::exception_ptr)> on_input_failure)
    : rtc::MediaStreamTrack("audio"),
      _client(client),
      _on_input_failure(std::move(on_input_failure)),
      _input(std::make_shared<Input>(client->frontend->input_stream_generator())) {}

AudioTransformTrack::~AudioTransformTrack() = default;

rtc::AudioFrame AudioTransformTrack::empty_frame() {
  rtc::AudioFrame frame("s16", "mono", rtc::opus::SAMPLES_PER_FRAME);
  frame.pts = 0;
  frame.sample_rate = rtc::opus::SAMPLE_RATE;
  frame.time_base = rtc::opus::TIME_BASE;
  return frame;
}

rtc::Awaitable<std::optional<InputItem>> AudioTransformTrack::next_block() {
  auto input = _input;
  if (!input->fetching) {
    input->fetching = true;
    rtc::Loop* loop = _client->loop.get();
    std::atomic<int>* pulls = &_client->input_pulls;
    pulls->fetch_add(1);
    loop->submit_to_executor([input, loop, pulls]() {
      std::pair<std::optional<InputItem>, std::exception_ptr> result;
      try {
        result.first = input->source.next();
      } catch (...) {
        result.second = std::current_exception();
      }
      loop->call_soon_threadsafe([input, result = std::move(result)]() mutable {
        input->fetching = false;
        input->results.put_nowait(std::move(result));
      });
      pulls->fetch_sub(1);
    });
  }
  auto result = co_await input->results.get();
  if (result.second) {
    if (_on_input_failure) _on_input_failure(result.second);
    std::rethrow_exception(result.second);
  }
  co_return std::move(result.first);
}

rtc::Awaitable<std::optional<Chunk>> AudioTransformTrack::processing_response() {
  while (_ready.empty()) {
    if (_exhausted) co_return std::nullopt;
    auto item = co_await next_block();
    if (!item) {
      _exhausted = true;
      QLOG_INFO(logger(), "Exited AudioTransformTrack processing. EOS");
      co_return std::nullopt;
    }
    if (_chunker.index_response() == 1) _client->mark_time_in(wall_time());
    std::vector<int16_t> block = std::move(item->block.samples);
    int rate = _client->_in_samplerate.value_or(rtc::opus::SAMPLE_RATE);
    if (rate != rtc::opus::SAMPLE_RATE && !block.empty()) {
      if (!_resampler)
        _resampler = std::make_unique<rtc::AudioResampler>("s16", "mono", rtc::opus::SAMPLE_RATE);
      auto frame = rtc::AudioFrame::from_ndarray(std::move(block), "s16", "mono");
      frame.sample_rate = rate;
      frame.time_base = {1, rate};
      block.clear();
      for (auto& out : _resampler->resample(frame))
        block.insert(block.end(), out.data.begin(), out.data.end());
    }
    for (auto& chunk : _chunker.push(block)) _ready.push_back(std::move(chunk));
  }
  Chunk chunk = std::move(_ready.front());
  _ready.pop_front();
  co_return chunk;
}

rtc::Awaitable<rtc::MediaFrame> AudioTransformTrack::recv() {
  if (readyState() != "live") throw MediaStreamError();
  auto chunk = co_await processing_response();
  if (!chunk) {
    // After the microphone has ended: silence at the frame pace with running time stamps, so
    // the sender neither floods nor jumps in time.
    rtc::Loop& loop = *_client->loop;
    double period = static_cast<double>(rtc::opus::SAMPLES_PER_FRAME) / rtc::opus::SAMPLE_RATE;
    double now = loop.time();
    if (_next_empty_at < 0) _next_empty_at = now;
    if (_next_empty_at > now) co_await rtc::sleep(_next_empty_at - now);
    _next_empty_at = std::max(_next_empty_at, now) + period;
    auto frame = empty_frame();
    _last_timestamp += rtc::opus::SAMPLES_PER_FRAME;
    frame.pts = _last_timestamp;
    co_return frame;
  }
  _last_timestamp = chunk->timestamp;
  auto frame = rtc::AudioFrame::from_ndarray(std::move(chunk->samples), "s16", "mono");
  frame.pts = chunk->timestamp;
  frame.sample_rate = rtc::opus::SAMPLE_RATE;
  frame.time_base = rtc::opus::TIME_BASE;
  co_return frame;
}

AudioTransformTrackBlackHole::AudioTransformTrackBlackHole(std::shared_ptr<rtc::MediaStreamTrack> track,
                                                           WebRTCCLient* client)
    : rtc::MediaStreamTrack("audio"), _track(std::move(track)), _client(client) {}

AudioTransformTrackBlackHole::~AudioTransformTrackBlackHole() = default;

rtc::Awaitable<rtc::MediaFrame> AudioTransformTrackBlackHole::recv() {
  auto received = co_await _track->recv();
  if (_index_request == 1) _client->mark_time_out(wall_time());
  std::vector<int16_t> samples;
  if (auto* audio = std::get_if<rtc::AudioFrame>(&received)) {
    int rate = _client->_out_samplerate.value_or(rtc::opus::SAMPLE_RATE);
    if (rate != audio->sample_rate) {
      if (!_resampler) _resampler = std::make_unique<rtc::AudioResampler>("s16", "mono", rate);
      for (auto& out : _resampler->resample(*audio))
        samples.insert(samples.end(), out.data.begin(), out.data.end());
    } else if (audio->channels() == 1) {
      samples = audio->data;
    } else {
      // One row per plane: the channels one after the other.
      int channels = audio->channels();
      int n = audio->samples();
      samples.reserve(audio->data.size());
      for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
          samples.push_back(audio->data[static_cast<std::size_t>(i * channels + c)]);
    }
  }
  ++_index_request;
  co_await _client->_fill_in_out_queue(std::move(samples));
  co_return rtc::MediaFrame{};
}

}  // namespace quorvel::session
