#include "audio/fake_portaudio.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace quorvel {

int FakePortAudio::add_host_api(const std::string& name, PaHostApiTypeId type) {
  std::lock_guard lock(_mutex);
  _hostapis.push_back(HostApi{name, type});
  return static_cast<int>(_hostapis.size()) - 1;
}

int FakePortAudio::add_device(Device device) {
  std::lock_guard lock(_mutex);
  _devices.push_back(std::move(device));
  return static_cast<int>(_devices.size()) - 1;
}

void FakePortAudio::set_default_host_api(int hostapi) {
  std::lock_guard lock(_mutex);
  _default_hostapi = hostapi;
}

void FakePortAudio::set_default_devices(int hostapi, int input_device, int output_device) {
  std::lock_guard lock(_mutex);
  _hostapis.at(hostapi).default_input = input_device;
  _hostapis.at(hostapi).default_output = output_device;
}

FakePortAudio::Device& FakePortAudio::device(int index) {
  std::lock_guard lock(_mutex);
  return _devices.at(index);
}

void FakePortAudio::rebuild_infos() {
  _hostapi_infos.clear();
  for (const auto& h : _hostapis) {
    PaHostApiInfo info{};
    info.structVersion = 1;
    info.type = h.type;
    info.name = h.name.c_str();
    info.deviceCount = static_cast<int>(std::count_if(_devices.begin(), _devices.end(), [&](const Device& d) {
      return d.hostapi == static_cast<int>(&h - _hostapis.data());
    }));
    info.defaultInputDevice = h.default_input;
    info.defaultOutputDevice = h.default_output;
    _hostapi_infos.push_back(info);
  }
  _device_infos.clear();
  // The names of the snapshot, so that devices added after it leave its pointers valid.
  _info_names.clear();
  _info_names.reserve(_devices.size());
  for (const auto& d : _devices) {
    PaDeviceInfo info{};
    info.structVersion = 2;
    info.name = _info_names.emplace_back(d.name).c_str();
    info.hostApi = d.hostapi;
    info.maxInputChannels = d.max_input_channels;
    info.maxOutputChannels = d.max_output_channels;
    info.defaultLowInputLatency = d.default_high_input_latency / 2;
    info.defaultLowOutputLatency = d.default_high_output_latency / 2;
    info.defaultHighInputLatency = d.default_high_input_latency;
    info.defaultHighOutputLatency = d.default_high_output_latency;
    info.defaultSampleRate = d.default_samplerate;
    _device_infos.push_back(info);
  }
}

PaError FakePortAudio::initialize() {
  std::lock_guard lock(_mutex);
  _log.push_back("initialize");
  if (initialize_error != paNoError) return initialize_error;
  if (_initialized++ == 0) rebuild_infos();
  return paNoError;
}

PaError FakePortAudio::terminate() {
  std::lock_guard lock(_mutex);
  _log.push_back("terminate");
  if (terminate_error != paNoError) return terminate_error;
  if (_initialized == 0) return paNotInitialized;
  if (--_initialized == 0) {
    // Like the library: every stream still open is closed behind its owner's back.
    for (auto& s : _streams) {
      if (s.generation == _generation) {
        s.running = false;
        s.closed = true;
      }
    }
    ++_generation;
  }
  return paNoError;
}

PaHostApiIndex FakePortAudio::get_default_host_api() {
  std::lock_guard lock(_mutex);
  if (_initialized == 0) return paNotInitialized;
  return _default_hostapi;
}

PaHostApiIndex FakePortAudio::get_host_api_count() {
  std::lock_guard lock(_mutex);
  if (_initialized == 0) return paNotInitialized;
  return static_cast<PaHostApiIndex>(_hostapi_infos.size());
}

const PaHostApiInfo* FakePortAudio::get_host_api_info(PaHostApiIndex hostapi) {
  std::lock_guard lock(_mutex);
  if (_initialized == 0 || hostapi < 0 || hostapi >= static_cast<int>(_hostapi_infos.size())) return nullptr;
  return &_hostapi_infos[hostapi];
}

PaDeviceIndex FakePortAudio::host_api_device_index_to_device_index(PaHostApiIndex hostapi, int index) {
  std::lock_guard lock(_mutex);
  if (_initialized == 0) return paNotInitialized;
  int seen = 0;
  for (int d = 0; d < static_cast<int>(_device_infos.size()); ++d) {
    if (_device_infos[d].hostApi == hostapi && seen++ == index) return d;
  }
  return paInvalidDevice;
}

PaDeviceIndex FakePortAudio::get_device_count() {
  std::lock_guard lock(_mutex);
  if (_initialized == 0) return paNotInitialized;
  return static_cast<PaDeviceIndex>(_device_infos.size());
}

const PaDeviceInfo* FakePortAudio::get_device_info(PaDeviceIndex device) {
  std::lock_guard lock(_mutex);
  if (_initialized == 0 || device < 0 || device >= static_cast<int>(_device_infos.size())) return nullptr;
  return &_device_infos[device];
}

PaError FakePortAudio::is_format_supported(const PaStreamParameters* input, const PaStreamParameters* output,
                                           double samplerate) {
  std::lock_guard lock(_mutex);
  if (_initialized == 0) return paNotInitialized;
  const PaStreamParameters* p = input ? input : output;
  if (!p || p->device < 0 || p->device >= static_cast<int>(_devices.size())) return paInvalidDevice;
  const Device& d = _devices[p->device];
  int max = input ? d.max_input_channels : d.max_output_channels;
  if (p->channelCount < 1 || p->channelCount > max) return paInvalidChannelCount;
  int rate = static_cast<int>(samplerate);
  if (auto it = d.rate_errors.find(rate); it != d.rate_errors.end()) return it->second;
  return d.rates.count(rate) ? paFormatIsSupported : paInvalidSampleRate;
}

const char* FakePortAudio::get_error_text(PaError code) { return Pa_GetErrorText(code); }

PaError FakePortAudio::open_stream(PaStream** stream, const PaStreamParameters* input,
                                   const PaStreamParameters* output, double samplerate, unsigned long frames,
                                   PaStreamFlags flags, PaStreamCallback* callback, void* user_data) {
  std::lock_guard lock(_mutex);
  if (_initialized == 0) return paNotInitialized;
  if (open_error != paNoError) return open_error;
  const PaStreamParameters* p = input ? input : output;
  if (!p || p->device < 0 || p->device >= static_cast<int>(_devices.size())) return paInvalidDevice;
  const Device& d = _devices[p->device];
  if (!d.rates.count(static_cast<int>(samplerate))) return paInvalidSampleRate;
  Stream s;
  s.id = static_cast<int>(_streams.size());
  s.input = input != nullptr;
  s.params = *p;
  s.samplerate = samplerate;
  s.frames = frames;
  s.flags = flags;
  s.callback = callback;
  s.user_data = user_data;
  s.generation = _generation;
  _streams.push_back(s);
  *stream = reinterpret_cast<PaStream*>(&_streams.back());
  _log.push_back("open " + std::to_string(s.id));
  return paNoError;
}

FakePortAudio::Stream* FakePortAudio::find(PaStream* handle) {
  auto* s = reinterpret_cast<Stream*>(handle);
  if (s->generation != _generation || _initialized == 0) {
    ++_violations;
    return nullptr;
  }
  return s;
}

PaError FakePortAudio::start_stream(PaStream* stream) {
  int id = 0;
  std::function<void(int)> started;
  {
    std::lock_guard lock(_mutex);
    Stream* s = find(stream);
    if (!s || s->closed) return paBadStreamPtr;
    _log.push_back("start " + std::to_string(s->id));
    if (start_error != paNoError) return start_error;
    if (s->running) return paStreamIsNotStopped;
    s->running = true;
    s->last_result = paContinue;
    id = s->id;
    started = on_started;
  }
  if (started) started(id);
  return paNoError;
}

void FakePortAudio::set_stop_hangs(bool hangs) {
  std::lock_guard lock(_mutex);
  _stop_hangs = hangs;
}

void FakePortAudio::release_hung_calls() {
  std::lock_guard lock(_mutex);
  _stop_hangs = false;
  _released.notify_all();
}

int FakePortAudio::hung_calls() const {
  std::lock_guard lock(_mutex);
  return _hung;
}

void FakePortAudio::hang_here() {
  std::unique_lock lock(_mutex);
  if (!_stop_hangs) return;
  ++_hung;
  _released.wait(lock, [this] { return !_stop_hangs; });
  --_hung;
}

std::function<void()> FakePortAudio::end_locked(Stream& s) {
  const bool was_running = s.running;
  s.running = false;
  if (!was_running || !s.finished_callback) return {};
  return [cb = s.finished_callback, user = s.user_data] { cb(user); };
}

void FakePortAudio::set_stop_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(_mutex);
  _stop_delay = delay;
}

PaError FakePortAudio::stop_stream(PaStream* stream) {
  hang_here();
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(_mutex);
    delay = _stop_delay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::function<void()> finished;
  {
    std::lock_guard lock(_mutex);
    Stream* s = find(stream);
    if (!s || s->closed) return paBadStreamPtr;
    _log.push_back("stop " + std::to_string(s->id));
    if (!s->running) return paStreamIsStopped;
    finished = end_locked(*s);
  }
  if (finished) finished();
  return paNoError;
}

PaError FakePortAudio::abort_stream(PaStream* stream) {
  hang_here();
  std::function<void()> finished;
  {
    std::lock_guard lock(_mutex);
    Stream* s = find(stream);
    if (!s || s->closed) return paBadStreamPtr;
    _log.push_back("abort " + std::to_string(s->id));
    if (!s->running) return paStreamIsStopped;
    finished = end_locked(*s);
  }
  if (finished) finished();
  return paNoError;
}

PaError FakePortAudio::close_stream(PaStream* stream) {
  hang_here();
  std::function<void()> finished;
  {
    std::lock_guard lock(_mutex);
    Stream* s = find(stream);
    if (!s || s->closed) return paBadStreamPtr;
    _log.push_back("close " + std::to_string(s->id));
    finished = end_locked(*s);
    s->closed = true;
  }
  if (finished) finished();
  return paNoError;
}

PaError FakePortAudio::set_stream_finished_callback(PaStream* stream, PaStreamFinishedCallback* callback) {
  std::lock_guard lock(_mutex);
  Stream* s = find(stream);
  if (!s || s->closed) return paBadStreamPtr;
  if (s->running) return paStreamIsNotStopped;
  s->finished_callback = callback;
  return paNoError;
}

void FakePortAudio::finish(int stream_id) {
  std::function<void()> finished;
  {
    std::lock_guard lock(_mutex);
    finished = end_locked(_streams.at(stream_id));
  }
  if (finished) finished();
}

int FakePortAudio::run_callback(int stream_id, const void* input, void* output,
                                PaStreamCallbackFlags status) {
  PaStreamCallback* cb = nullptr;
  void* user = nullptr;
  unsigned long frames = 0;
  {
    std::lock_guard lock(_mutex);
    Stream& s = _streams.at(stream_id);
    if (!s.running || s.last_result != paContinue) return -1;
    cb = s.callback;
    user = s.user_data;
    frames = s.frames;
  }
  PaStreamCallbackTimeInfo time{};
  int result = cb(input, output, frames, &time, status, user);
  std::lock_guard lock(_mutex);
  _streams.at(stream_id).last_result = result;
  return result;
}

std::vector<int16_t> FakePortAudio::play(int stream_id) {
  std::vector<int16_t> buffer(stream(stream_id).frames, int16_t{-12345});
  run_callback(stream_id, nullptr, buffer.data());
  return buffer;
}

int FakePortAudio::capture(int stream_id, const std::vector<int16_t>& samples, PaStreamCallbackFlags status) {
  std::vector<int16_t> buffer(stream(stream_id).frames, 0);
  std::copy_n(samples.begin(), std::min(samples.size(), buffer.size()), buffer.begin());
  return run_callback(stream_id, buffer.data(), nullptr, status);
}

FakePortAudio::Stream FakePortAudio::stream(int stream_id) const {
  std::lock_guard lock(_mutex);
  return _streams.at(stream_id);
}

std::vector<FakePortAudio::Stream> FakePortAudio::streams() const {
  std::lock_guard lock(_mutex);
  return {_streams.begin(), _streams.end()};
}

std::optional<int> FakePortAudio::stream_on(const std::string& device_name) const {
  std::lock_guard lock(_mutex);
  for (auto it = _streams.rbegin(); it != _streams.rend(); ++it) {
    if (!it->closed && _devices.at(it->params.device).name == device_name) return it->id;
  }
  return std::nullopt;
}

int FakePortAudio::initialized() const {
  std::lock_guard lock(_mutex);
  return _initialized;
}

int FakePortAudio::violations() const {
  std::lock_guard lock(_mutex);
  return _violations;
}

std::vector<std::string> FakePortAudio::call_log() const {
  std::lock_guard lock(_mutex);
  return _log;
}

}  // namespace quorvel
