#include "audio/sound_device_audio_frontend.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "foundation/log.h"

namespace quorvel {

namespace {

const std::shared_ptr<spdlog::logger>& lg() {
  static const auto logger = get_logger("audio.frontend");
  return logger;
}

// Where no installer provides the virtual device, the user makes it and may name another one.
bool virtual_device_is_setting(const std::string& platform) {
  return platform != "Darwin" && platform != "Windows";
}

std::string build_platform() {
#if defined(__APPLE__)
  return "Darwin";
#elif defined(_WIN32)
  return "Windows";
#else
  return "Linux";
#endif
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::vector<std::string> split_blanks(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A text quoted as Python's repr quotes it, so that device names read the same in every message:
// single quotes, double quotes for a text with an apostrophe and no double quote, and escapes for
// the quote in use, backslashes and control characters.
std::string repr_text(const std::string& s) {
  const bool apostrophe = s.find('\'') != std::string::npos;
  const bool double_quote = s.find('"') != std::string::npos;
  const char quote = apostrophe && !double_quote ? '"' : '\'';
  static const char* hex = "0123456789abcdef";
  auto escaped_byte = [&](unsigned char c) { return std::string("\\x") + hex[c >> 4] + hex[c & 0xF]; };
  std::string out(1, quote);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += escaped_byte(c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += escaped_byte(static_cast<unsigned char>(s[++i]));  // a C1 control character
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + quote;
}

std::string join_rates(const std::vector<int>& rates) {
  std::string out;
  for (int r : rates) out += (out.empty() ? "" : ", ") + std::to_string(r);
  return out;
}

std::string stream_line(const AudioStream& s) {
  return std::to_string(s.samplerate()) + ", " + std::to_string(s.blocksize()) + ", " +
         std::to_string(s.channels()) + ", " + s.device() + ", " + s.dtype();
}

const char* role_name(StreamRole role) {
  switch (role) {
    case StreamRole::capture:
      return "capture";
    case StreamRole::monitor:
      return "monitor";
    case StreamRole::driver:
      return "driver";
  }
  return "";
}

constexpr float kInt16Scale = 32768.0f;

int16_t from_float(float x) {
  float v = std::trunc(x * kInt16Scale);
  return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Callback failure record

bool detail::StreamFailure::record(const char* what, long detail_a, long detail_b, bool lost) noexcept {
  int expected = 0;
  // The first failure is kept.
  if (!_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  std::size_t i = 0;
  for (; what && what[i] && i + 1 < _what.size(); ++i) _what[i] = what[i];
  _what[i] = '\0';
  _a = detail_a;
  _b = detail_b;
  _lost = lost;
  _state.store(2, std::memory_order_release);
  return true;
}

std::string detail::StreamFailure::message() const {
  if (!failed()) return {};
  std::string text(_what.data());
  if (_a || _b) text += " (" + std::to_string(_a) + " samples for " + std::to_string(_b) + " frames)";
  return text;
}

// ---------------------------------------------------------------------------------------------
// AudioStream

AudioStream::AudioStream(std::shared_ptr<PortAudioApi> pa, StreamRole role, int samplerate, int blocksize,
                         int channels, std::string device, std::string dtype)
    : _pa(std::move(pa)),
      _role(role),
      _samplerate(samplerate),
      _blocksize(blocksize),
      _channels(channels),
      _device(std::move(device)),
      _dtype(std::move(dtype)) {}

namespace {

// What abandoned streams leave behind stays reachable for the process's life: their callbacks
// may still come, and the host may still hold the stream.
void keep_for_the_process(std::shared_ptr<void> what) {
  static std::mutex m;
  static std::vector<std::shared_ptr<void>>* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(m);
  kept->push_back(std::move(what));
}

}  // namespace

AudioStream::~AudioStream() {
  if (!_closed && _stream) {
    _context->stopping.store(true, std::memory_order_release);
    PaError ignored = paNoError;
    if (!bounded(&PortAudioApi::close_stream, ignored)) abandon("close");
  }
}

bool AudioStream::bounded(PaError (PortAudioApi::*call)(PaStream*), PaError& result) {
  const auto deadline = std::chrono::steady_clock::now() + kCallBound;
  struct Call {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    PaError result = paNoError;
  };
  auto state = std::make_shared<Call>();
  std::thread worker([state, pa = _pa, stream = _stream, call] {
    PaError r = ((*pa).*call)(stream);
    std::lock_guard lock(state->m);
    state->done = true;
    state->result = r;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->m);
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
    lock.unlock();
    // The host keeps the call; the thread ends if it ever returns.
    worker.detach();
    return false;
  }
  result = state->result;
  lock.unlock();
  worker.join();
  return true;
}

void AudioStream::abandon(const char* what) {
  _abandoned = true;
  _running = false;
  _closed = true;
  _context->abandoned.store(true, std::memory_order_release);
  keep_for_the_process(_context);
  keep_for_the_process(_failure);
  QLOG_ERROR(lg(), "The {} stream on {} did not {} in time; it is left to the audio host", role_name(_role),
             repr_text(_device), what);
}

std::optional<double> AudioStream::latency_s() const {
  if (_closed || !_stream) return std::nullopt;
  const PaStreamInfo* info = _pa->get_stream_info(_stream);
  if (!info) return std::nullopt;
  return _role == StreamRole::capture ? info->inputLatency : info->outputLatency;
}

void AudioStream::start() {
  if (_closed) throw PortAudioError("Error starting stream: the stream is closed");
  if (_running) return;
  // A fresh failure record for this run; no callback runs while the stream is stopped.
  _failure = std::make_shared<detail::StreamFailure>();
  _context->failure = _failure.get();
  _context->stopping.store(false, std::memory_order_release);
  PaError e = _pa->start_stream(_stream);
  if (e < 0 && e != paStreamIsNotStopped)
    throw PortAudioError(std::string("Error starting stream: ") + _pa->get_error_text(e), e);
  _running = true;
}

void AudioStream::stop(bool abort) {
  if (_closed || !_running) return;
  _running = false;
  _context->stopping.store(true, std::memory_order_release);
  PaError e = paNoError;
  if (!bounded(abort ? &PortAudioApi::abort_stream : &PortAudioApi::stop_stream, e)) {
    abandon("stop");
    return;
  }
  if (e < 0 && e != paStreamIsStopped)
    throw PortAudioError(std::string("Error stopping stream: ") + _pa->get_error_text(e), e);
}

void AudioStream::close() {
  if (_closed) return;
  _closed = true;
  _running = false;
  _context->stopping.store(true, std::memory_order_release);
  PaError e = paNoError;
  if (!bounded(&PortAudioApi::close_stream, e)) {
    abandon("close");
    return;
  }
  if (e < 0) throw PortAudioError(std::string("Error closing stream: ") + _pa->get_error_text(e), e);
}

// ---------------------------------------------------------------------------------------------
// Construction, properties, device lists

SoundDeviceAudioFrontend::SoundDeviceAudioFrontend(double min_in_latency_ms, double min_out_latency_ms,
                                                   std::string dtype, Seams seams)
    : _pa(seams.portaudio ? std::move(seams.portaudio) : real_portaudio()),
      _platform(seams.platform.empty() ? build_platform() : std::move(seams.platform)),
      _silence_limit(seams.capture_silence_limit),
      _min_in_latency_ms(min_in_latency_ms),
      _min_out_latency_ms(min_out_latency_ms),
      _dtype(std::move(dtype)) {
  if (_platform == "Windows") _preferred_hostapi = "Windows DirectSound";
  if (_platform == "Darwin") {
    quorvel_device_name = "QuorvelAudioDevice, Core Audio";
  } else if (_platform == "Windows") {
    quorvel_device_name = "CABLE Input (VB-Audio Virtual Cable), Windows DirectSound";
  } else {
    const char* configured = std::getenv("QUORVEL_AUDIO_DEVICE");
    quorvel_device_name = configured && *configured ? configured : "QuorvelAudioDevice, ALSA";
  }
}

SoundDeviceAudioFrontend::~SoundDeviceAudioFrontend() {
  try {
    drop_streams();
  } catch (...) {
  }
  if (_pa_initialized && !_host_stuck) _pa->terminate();
}

bool SoundDeviceAudioFrontend::jack_host_loaded() {
  if (!_pa_initialized) return false;
  const PaHostApiIndex count = _pa->get_host_api_count();
  for (PaHostApiIndex h = 0; h < count; ++h) {
    const PaHostApiInfo* info = _pa->get_host_api_info(h);
    if (info && info->type == paJACK) return true;
  }
  return false;
}

void SoundDeviceAudioFrontend::note_host_state(bool lost) {
  if (_host_stuck) return;
  // Terminating would close the abandoned stream and hang there.
  for (const auto* s : {&_istream, &_ostream, &_dstream})
    if (*s && (*s)->abandoned()) _host_stuck = "a stream was left to the audio host";
  // A lost stream on a JACK-backed host says that the JACK server may be gone, and PortAudio's
  // JACK host API fails an assertion when it is terminated without its server.
  if (!_host_stuck && lost && jack_host_loaded())
    _host_stuck = "a stream was lost while its JACK host API is loaded";
}

void SoundDeviceAudioFrontend::set_volume(double value) {
  _volume.store(value);
  QLOG_DEBUG(lg(), "Volume value: {}", value);
}

std::optional<bool> SoundDeviceAudioFrontend::test_mode() const {
  int v = _test_mode.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

void SoundDeviceAudioFrontend::set_in_device(const std::string& entry) { _in_device = devstr_to_name(entry); }

void SoundDeviceAudioFrontend::set_out_device(const std::string& entry) {
  _out_device = devstr_to_name(entry);
}

std::string SoundDeviceAudioFrontend::default_device_name(const std::string& kind) {
  DeviceCatalogue cat = kind == "input" ? devices_in() : devices_out();
  if (cat.devices.empty()) return "";
  return cat.devices.at(cat.default_index);
}

std::vector<std::string> SoundDeviceAudioFrontend::device_list(const std::string& kind) {
  return (kind == "input" ? devices_in() : devices_out()).devices;
}

void SoundDeviceAudioFrontend::define_device_settings(const std::string& in_device, int in_samplerate,
                                                      const std::string& out_device, int out_samplerate) {
  const bool windows = _platform == "Windows";
  auto directsound_text = [](const std::string& text) {
    return text.substr(0, text.find(',')) + ", Windows DirectSound";
  };

  if (!test_mode_on()) refresh_if_virtual_device_missing();
  std::string t_in = devstr_to_name(in_device);
  set_in_samplerate(define_actual_device_samplerate(t_in, in_samplerate, "input"));
  if (*this->in_samplerate() != in_samplerate && windows) {
    _in_device = directsound_text(t_in);
    set_in_samplerate(define_actual_device_samplerate(*_in_device, in_samplerate, "input"));
  }
  set_in_blocksize(define_device_blocksize(*this->in_samplerate(), _min_in_latency_ms));

  std::string t_out = devstr_to_name(out_device);
  if (!test_mode_on() && !hear_myself()) {
    require_virtual_device();
    set_out_samplerate(define_actual_device_samplerate(*quorvel_device_name, out_samplerate, "output"));
  } else if (test_mode_on()) {
    set_out_samplerate(define_actual_device_samplerate(t_out, out_samplerate, "output"));
  } else {
    set_out_samplerate(define_actual_device_samplerate(t_out, out_samplerate, "output"));
    if (*this->out_samplerate() != out_samplerate && windows) {
      _out_device = directsound_text(t_out);
      set_out_samplerate(define_actual_device_samplerate(*_out_device, out_samplerate, "output"));
    }
  }
  set_out_blocksize(define_device_blocksize(*this->out_samplerate(), _min_out_latency_ms));
}

// ---------------------------------------------------------------------------------------------
// Catalogue

void SoundDeviceAudioFrontend::check(PaError code, const std::string& what) {
  if (code >= 0) return;
  std::string text = _pa->get_error_text(code);
  throw PortAudioError(what.empty() ? text : what + ": " + text, code);
}

void SoundDeviceAudioFrontend::ensure_portaudio() {
  if (_pa_initialized) return;
  check(_pa->initialize(), "Error initializing PortAudio");
  _pa_initialized = true;
}

DeviceRecord SoundDeviceAudioFrontend::device_record(int index) {
  const PaDeviceInfo* info = index >= 0 ? _pa->get_device_info(index) : nullptr;
  if (!info) throw PortAudioError("Error querying device " + std::to_string(index));
  DeviceRecord d;
  d.name = info->name;
  d.index = index;
  d.hostapi = info->hostApi;
  d.max_input_channels = info->maxInputChannels;
  d.max_output_channels = info->maxOutputChannels;
  d.default_low_input_latency = info->defaultLowInputLatency;
  d.default_low_output_latency = info->defaultLowOutputLatency;
  d.default_high_input_latency = info->defaultHighInputLatency;
  d.default_high_output_latency = info->defaultHighOutputLatency;
  d.default_samplerate = info->defaultSampleRate;
  return d;
}

DeviceRecord SoundDeviceAudioFrontend::query_default_device(int index, const std::string& kind) {
  DeviceRecord d = device_record(index);
  int channels = kind == "input" ? d.max_input_channels : d.max_output_channels;
  if (channels < 1) throw ValueError("Not an " + kind + " device: " + repr_text(d.name));
  return d;
}

void SoundDeviceAudioFrontend::drop_streams() {
  bool any = false;
  {
    std::lock_guard lock(_streams_mutex);
    any = _istream || _ostream || _dstream;
  }
  if (!any) return;
  // Consumers are released and every stream is closed while PortAudio still knows it.
  try {
    close();
  } catch (const std::exception& e) {
    QLOG_WARNING(lg(), "Closing the streams before a device refresh failed: {}", e.what());
  }
  std::lock_guard lock(_streams_mutex);
  _istream.reset();
  _ostream.reset();
  _dstream.reset();
}

void SoundDeviceAudioFrontend::update_devicelist(const std::optional<std::string>& kind) {
  drop_streams();
  if (_host_stuck) {
    QLOG_WARNING(lg(), "PortAudio is not restarted: {}", *_host_stuck);
  } else {
    if (_pa_initialized) {
      check(_pa->terminate(), "Error terminating PortAudio");
      _pa_initialized = false;
    }
    check(_pa->initialize(), "Error initializing PortAudio");
    _pa_initialized = true;
  }

  PaHostApiIndex index = 0;
  if (!_preferred_hostapi) {
    index = _pa->get_default_host_api();
    check(index, "Error querying the default host API");
  } else {
    PaHostApiIndex count = _pa->get_host_api_count();
    check(count, "Error querying host APIs");
    index = -1;
    std::string offered;
    for (PaHostApiIndex h = 0; h < count; ++h) {
      const PaHostApiInfo* info = _pa->get_host_api_info(h);
      if (!info) continue;
      if (index < 0 && *_preferred_hostapi == info->name) index = h;
      offered += (offered.empty() ? "" : ", ") + std::string(info->name);
    }
    if (index < 0)
      throw AudioDeviceError(
          "Host API " + repr_text(*_preferred_hostapi) +
          " is not offered by PortAudio (offered: " + (offered.empty() ? "none" : offered) + ")");
  }
  const PaHostApiInfo* info = _pa->get_host_api_info(index);
  if (!info) throw PortAudioError("Error querying host API " + std::to_string(index));
  HostApiRecord hostapi;
  hostapi.name = info->name;
  for (int i = 0; i < info->deviceCount; ++i) {
    PaDeviceIndex d = _pa->host_api_device_index_to_device_index(index, i);
    check(d, "Error querying host API devices");
    hostapi.devices.push_back(d);
  }
  hostapi.default_input_device = info->defaultInputDevice;
  hostapi.default_output_device = info->defaultOutputDevice;
  _main_hostapis = hostapi;

  std::vector<DeviceRecord> devices;
  for (int d : hostapi.devices) devices.push_back(device_record(d));

  auto refresh = [&](const std::string& which, int default_index, std::optional<DeviceRecord>& default_field,
                     std::optional<std::vector<DeviceRecord>>& list_field) {
    try {
      default_field = query_default_device(default_index, which);
    } catch (const PortAudioError&) {
      default_field = DeviceRecord{};
    }
    std::vector<DeviceRecord> list;
    for (const auto& d : devices) {
      if ((which == "input" ? d.max_input_channels : d.max_output_channels) > 0) list.push_back(d);
    }
    list_field = std::move(list);
  };
  const bool both = !kind || kind->empty();
  if (both || *kind == "input")
    refresh("input", hostapi.default_input_device, _default_input_device, _input_devices);
  if (both || *kind == "output")
    refresh("output", hostapi.default_output_device, _default_output_device, _output_devices);
}

DeviceCatalogue SoundDeviceAudioFrontend::devices_in() const {
  if (!_input_devices || !_default_input_device)
    throw AudioDeviceError("The input device list has not been read yet");
  return _device_list(*_default_input_device, *_input_devices);
}

DeviceCatalogue SoundDeviceAudioFrontend::devices_out() const {
  if (!_output_devices || !_default_output_device)
    throw AudioDeviceError("The output device list has not been read yet");
  return _device_list(*_default_output_device, *_output_devices);
}

DeviceCatalogue SoundDeviceAudioFrontend::_device_list(const DeviceRecord& default_device,
                                                       const std::vector<DeviceRecord>& devlist) {
  DeviceCatalogue cat;
  for (std::size_t i = 0; i < devlist.size(); ++i) {
    bool is_default = !default_device.empty() && devlist[i].name == default_device.name;
    if (is_default) cat.default_index = static_cast<int>(i);
    cat.devices.push_back(std::string(is_default ? "*" : " ") + " " + devlist[i].name);
  }
  return cat;
}

std::string SoundDeviceAudioFrontend::devstr_to_name(const std::string& devstr) const {
  if (!_main_hostapis)
    throw AudioDeviceError("The device list has not been read yet, so the host API is unknown");
  return devstr.substr(std::min<std::size_t>(2, devstr.size())) + ", " + _main_hostapis->name;
}

bool SoundDeviceAudioFrontend::check_exists(const std::string& devstr) {
  ensure_portaudio();
  PaDeviceIndex count = _pa->get_device_count();
  check(count, "Error querying devices");
  for (PaDeviceIndex d = 0; d < count; ++d) {
    if (device_record(d).name == devstr) return true;
  }
  return false;
}

int SoundDeviceAudioFrontend::resolve_device(const std::string& device, const std::string& kind) {
  ensure_portaudio();
  PaDeviceIndex count = _pa->get_device_count();
  check(count, "Error querying devices");
  const std::string query = lower(device);
  const std::vector<std::string> words = split_blanks(query);
  std::vector<std::pair<int, std::string>> matches;
  std::vector<int> exact;
  for (PaDeviceIndex d = 0; d < count; ++d) {
    DeviceRecord rec = device_record(d);
    if ((kind == "input" ? rec.max_input_channels : rec.max_output_channels) < 1) continue;
    const PaHostApiInfo* h = _pa->get_host_api_info(rec.hostapi);
    std::string full = rec.name + ", " + (h ? h->name : "");
    std::string full_lower = lower(full);
    std::size_t pos = 0;
    bool match = true;
    for (const auto& w : words) {
      std::size_t at = full_lower.find(w, pos);
      if (at == std::string::npos) {
        match = false;
        break;
      }
      pos = at + w.size();
    }
    if (!match) continue;
    matches.emplace_back(d, full);
    if (lower(rec.name) == query || full_lower == query) exact.push_back(d);
  }
  if (matches.empty()) throw DeviceNotFoundError("No " + kind + " device matching " + repr_text(device));
  if (matches.size() == 1) return matches.front().first;
  if (exact.size() == 1) return exact.front();
  std::string text = "Multiple " + kind + " devices found for " + repr_text(device) + ":";
  for (const auto& [d, full] : matches) text += "\n[" + std::to_string(d) + "] " + full;
  throw ValueError(text);
}

void SoundDeviceAudioFrontend::require_virtual_device() {
  if (!quorvel_device_name)
    throw AudioDeviceError("No virtual output device is known on platform " + _platform);
  if (!virtual_device_is_setting(_platform)) return;
  try {
    resolve_device(*quorvel_device_name, "output");
  } catch (const DeviceNotFoundError&) {
    throw DeviceNotFoundError("The virtual output device " + repr_text(*quorvel_device_name) +
                              " was not found. Create it (see the README's Linux desktop section) or set "
                              "QUORVEL_AUDIO_DEVICE to another output device.");
  }
}

void SoundDeviceAudioFrontend::refresh_if_virtual_device_missing() {
  if (!quorvel_device_name || !virtual_device_is_setting(_platform)) return;
  try {
    resolve_device(*quorvel_device_name, "output");
  } catch (const DeviceNotFoundError&) {
    // Made while the program runs (the README's recipe): PortAudio lists it only after a refresh.
    QLOG_INFO(lg(), "{} is not listed; refreshing the output devices", repr_text(*quorvel_device_name));
    update_devicelist("output");
  } catch (const ValueError&) {
    // Another fault of the name is told where the device is opened.
  }
}

std::vector<int> SoundDeviceAudioFrontend::supported_samplerates(const std::string& device,
                                                                 const std::string& kind) {
  const bool input = kind == "input";
  std::vector<int> supported;
  for (int fs : input ? available_sampletates_in : available_sampletates_out) {
    int index = resolve_device(device, kind);
    DeviceRecord d = device_record(index);
    PaStreamParameters p{};
    p.device = index;
    p.channelCount = input ? d.max_input_channels : d.max_output_channels;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = input ? d.default_high_input_latency : d.default_high_output_latency;
    p.hostApiSpecificStreamInfo = nullptr;
    PaError e = _pa->is_format_supported(input ? &p : nullptr, input ? nullptr : &p, fs);
    if (e == paFormatIsSupported) {
      supported.push_back(fs);
      continue;
    }
    PortAudioError error(_pa->get_error_text(e), e);
    if (std::string(error.what()) != "Invalid sample rate [PaErrorCode -9997]")
      QLOG_DEBUG(lg(), "{}", error.what());
  }
  return supported;
}

std::vector<int> SoundDeviceAudioFrontend::supported_sampletes_in(const std::string& device) {
  return supported_samplerates(device, "input");
}

std::vector<int> SoundDeviceAudioFrontend::supported_sampletes_out(const std::string& device) {
  return supported_samplerates(device, "output");
}

int SoundDeviceAudioFrontend::define_actual_device_samplerate(const std::string& device,
                                                              int required_samplerate,
                                                              const std::string& kind) {
  std::vector<int> supported =
      kind == "input" ? supported_sampletes_in(device) : supported_sampletes_out(device);
  if (supported.empty()) {
    const auto& probed = kind == "input" ? available_sampletates_in : available_sampletates_out;
    std::string text = "The " + std::string(kind == "input" ? "input" : "output") + " device " +
                       repr_text(device) + " supports none of the sample rates " + join_rates(probed) + " Hz";
    // A virtual device over a sound server stays listed after its sink there is gone.
    if (kind != "input" && device == quorvel_device_name && virtual_device_is_setting(_platform))
      text +=
          ". When it goes to a sound server, its sink there is missing: make it (see the README's Linux "
          "desktop section) or set QUORVEL_AUDIO_DEVICE to another output device.";
    throw AudioDeviceError(text);
  }
  if (std::find(supported.begin(), supported.end(), required_samplerate) != supported.end())
    return required_samplerate;
  auto i = static_cast<std::size_t>(
      std::upper_bound(supported.begin(), supported.end(), required_samplerate) - supported.begin());
  if (i >= supported.size()) i = supported.size() - 1;
  return supported[i];
}

int SoundDeviceAudioFrontend::define_device_blocksize(int actual_samplerate, double min_latency_ms) const {
  const int required = static_cast<int>(std::trunc(actual_samplerate * min_latency_ms / 1000.0));
  if (std::find(block_sizes.begin(), block_sizes.end(), required) != block_sizes.end()) return required;
  auto i = static_cast<std::size_t>(std::upper_bound(block_sizes.begin(), block_sizes.end(), required) -
                                    block_sizes.begin());
  if (i >= block_sizes.size()) i = block_sizes.size() - 1;
  return block_sizes[i];
}

// ---------------------------------------------------------------------------------------------
// Streams

std::shared_ptr<AudioStream> SoundDeviceAudioFrontend::open_stream(StreamRole role, int samplerate,
                                                                   int blocksize, int channels,
                                                                   const std::string& device,
                                                                   const std::string& dtype) {
  ensure_portaudio();
  if (channels != 1) throw ValueError("Only one channel is supported, not " + std::to_string(channels));
  PaSampleFormat format = 0;
  if (dtype == "int16") {
    format = paInt16;
  } else if (dtype == "float32") {
    format = paFloat32;
  } else {
    throw ValueError("Unsupported sample type " + repr_text(dtype));
  }
  const bool input = role == StreamRole::capture;
  const int index = resolve_device(device, input ? "input" : "output");
  const DeviceRecord d = device_record(index);

  std::shared_ptr<AudioStream> s(new AudioStream(_pa, role, samplerate, blocksize, channels, device, dtype));
  s->_device_index = index;
  s->_context->shared = _callbacks;
  s->_context->role = role;
  s->_context->float_samples = format == paFloat32;
  s->_context->failure = s->_failure.get();
  s->_context->window_callbacks = static_cast<std::size_t>(std::max(1, samplerate / std::max(1, blocksize)));
  PaStreamParameters p{};
  p.device = index;
  p.channelCount = channels;
  p.sampleFormat = format;
  p.suggestedLatency = input ? d.default_high_input_latency : d.default_high_output_latency;
  p.hostApiSpecificStreamInfo = nullptr;
  PaError e = _pa->open_stream(&s->_stream, input ? &p : nullptr, input ? nullptr : &p, samplerate,
                               static_cast<unsigned long>(blocksize), paNoFlag,
                               input ? &input_callback : &output_callback, s->_context.get());
  if (e != paNoError) {
    s->_closed = true;
    s->_stream = nullptr;
    check(e, input ? "Error opening InputStream" : "Error opening OutputStream");
  }
  if (PaError f = _pa->set_stream_finished_callback(s->_stream, &finished_callback); f != paNoError)
    QLOG_WARNING(lg(), "The {} stream on {} cannot tell its end: {}", role_name(role), repr_text(device),
                 _pa->get_error_text(f));
  return s;
}

std::shared_ptr<AudioStream> SoundDeviceAudioFrontend::_input_stream(int samplerate, int blocksize,
                                                                     int channels, const std::string& device,
                                                                     const std::string& dtype) {
  return open_stream(StreamRole::capture, samplerate, blocksize, channels, device, dtype);
}

std::shared_ptr<AudioStream> SoundDeviceAudioFrontend::_output_stream(int samplerate, int blocksize,
                                                                      int channels, const std::string& device,
                                                                      const std::string& dtype) {
  return open_stream(StreamRole::monitor, samplerate, blocksize, channels, device, dtype);
}

std::shared_ptr<AudioStream> SoundDeviceAudioFrontend::_driver_stream(int samplerate, int blocksize,
                                                                      int channels, const std::string& device,
                                                                      const std::string& dtype) {
  return open_stream(StreamRole::driver, samplerate, blocksize, channels, device, dtype);
}

std::shared_ptr<AudioStream> SoundDeviceAudioFrontend::istream() const {
  std::lock_guard lock(_streams_mutex);
  return _istream;
}

std::shared_ptr<AudioStream> SoundDeviceAudioFrontend::ostream() const {
  std::lock_guard lock(_streams_mutex);
  return _ostream;
}

std::shared_ptr<AudioStream> SoundDeviceAudioFrontend::dstream() const {
  std::lock_guard lock(_streams_mutex);
  return _dstream;
}

void SoundDeviceAudioFrontend::create_streams() {
  auto need = [](const std::optional<int>& v, const char* what) {
    if (!v)
      throw AudioDeviceError(std::string("The ") + what +
                             " is not chosen yet: define the device settings first");
    return *v;
  };
  const int in_rate = need(in_samplerate(), "input sample rate");
  const int in_block = need(in_blocksize(), "input block size");
  if (!_in_device) throw AudioDeviceError("No input device is chosen");
  std::lock_guard lock(_streams_mutex);
  // A stream replaced here is closed as its last reference goes.
  _istream = _input_stream(in_rate, in_block, _channels, *_in_device, _dtype);
  QLOG_INFO(lg(), "Create istream: {}", stream_line(*_istream));
  if (test_mode_on() || hear_myself()) {
    if (!_out_device) throw AudioDeviceError("No output device is chosen");
    _ostream = _output_stream(need(out_samplerate(), "output sample rate"),
                              need(out_blocksize(), "output block size"), _channels, *_out_device, _dtype);
    QLOG_INFO(lg(), "Create ostream: {}", stream_line(*_ostream));
  }
  if (!test_mode_on()) {
    require_virtual_device();
    // With the monitor on, the rate was chosen for the monitor device: a virtual device that takes
    // no rate at all (its sink gone) is told as such, not by the stream's open.
    if (hear_myself() && virtual_device_is_setting(_platform))
      define_actual_device_samplerate(*quorvel_device_name, need(out_samplerate(), "output sample rate"),
                                      "output");
    _dstream =
        _driver_stream(need(out_samplerate(), "output sample rate"),
                       need(out_blocksize(), "output block size"), _channels, *quorvel_device_name, _dtype);
    QLOG_INFO(lg(), "Create dstream: {}", stream_line(*_dstream));
  }
}

void SoundDeviceAudioFrontend::put_wakeup() { _q_in.get()->enqueue(InputItem{AudioBlock(1), 1}); }

void SoundDeviceAudioFrontend::stop() {
  std::lock_guard lock(_streams_mutex);
  _event.set();
  // A capture has nothing to drain, so it is aborted; playback plays what it holds, unless a
  // stream of this run was lost: then the host may be gone, and nothing is drained. Each call
  // has a bound of its own.
  const bool lost = _callbacks->lost.load();
  if (_istream) _istream->stop(true);
  // The capture stream is stopped, so nothing captured can follow the wake-up item.
  put_wakeup();
  // Every held stream, whatever the flags say now: a mode switched during a run must not leave
  // a stream playing.
  if (_ostream) {
    _ostream->stop(lost);
    _q_out.replace();
  }
  if (_dstream) {
    _dstream->stop(lost);
    _q_driver.replace();
  }
  note_host_state(lost);
  _callbacks->lost.store(false);
  _q_in.replace();
  QLOG_DEBUG(lg(), "audio frontend stop!");
}

void SoundDeviceAudioFrontend::close() {
  stop();
  std::lock_guard lock(_streams_mutex);
  if (_istream) _istream->close();
  put_wakeup();
  if (_ostream) _ostream->close();
  if (_dstream) _dstream->close();
  note_host_state(false);
  QLOG_DEBUG(lg(), "audio frontend close!");
}

std::optional<std::string> SoundDeviceAudioFrontend::lost_playback() const {
  std::lock_guard lock(_streams_mutex);
  for (const auto* s : {&_ostream, &_dstream}) {
    if (*s && (*s)->_running && (*s)->_failure->lost())
      return std::string("The ") + role_name((*s)->role()) + " stream on " + repr_text((*s)->device()) +
             " stopped: " + (*s)->_failure->message();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Callbacks: no waiting, no logging, no lock another thread can hold.

int SoundDeviceAudioFrontend::input_callback(const void* input, void*, unsigned long frames,
                                             const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags status,
                                             void* user) {
  auto* ctx = static_cast<AudioStream::Context*>(user);
  if (ctx->abandoned.load(std::memory_order_acquire)) return paAbort;
  detail::CallbackState& shared = *ctx->shared;
  auto fail = [&](const char* what) {
    ctx->failure->record(what);
    // An empty block tells a waiting consumer to look at the failure.
    try {
      detail::QueueSlot<InputQueue>::Use q(shared.q_in);
      q->enqueue(InputItem{});
    } catch (...) {
    }
    return paAbort;
  };
  try {
    if (!input) return fail("the capture callback received no input buffer");
    AudioBlock block(frames);
    if (ctx->float_samples) {
      const auto* in = static_cast<const float*>(input);
      for (unsigned long i = 0; i < frames; ++i) block.samples[i] = from_float(in[i]);
    } else {
      std::memcpy(block.data(), input, frames * sizeof(int16_t));
    }
    detail::QueueSlot<InputQueue>::Use q(shared.q_in);
    q->enqueue(InputItem{std::move(block), status});
    return paContinue;
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("the capture callback failed");
  }
}

int SoundDeviceAudioFrontend::output_callback(const void*, void* output, unsigned long frames,
                                              const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
                                              void* user) {
  auto* ctx = static_cast<AudioStream::Context*>(user);
  if (ctx->abandoned.load(std::memory_order_acquire)) return paAbort;
  detail::CallbackState& shared = *ctx->shared;
  const bool monitor = ctx->role == StreamRole::monitor;
  auto& slot = monitor ? shared.q_out : shared.q_driver;
  auto& held_sample = monitor ? shared.last_sample_output : shared.last_sample_driver;
  auto& spent = monitor ? shared.spent_output : shared.spent_driver;

  auto fill = [&](int16_t value) {
    if (ctx->float_samples) {
      std::fill_n(static_cast<float*>(output), frames, static_cast<float>(value) / kInt16Scale);
    } else {
      std::fill_n(static_cast<int16_t*>(output), frames, value);
    }
  };

  AudioBlock block;
  bool taken = false;
  {
    detail::QueueSlot<BlockQueue>::Use q(slot);
    taken = q->try_dequeue(block);
    // Blocks released together after a gap wait, or a producer clock faster than the device's,
    // would keep their delay for the rest of the run: what stayed queued through a whole window
    // beyond the target goes, oldest first. Jitter that drains within the window is left alone.
    ctx->window_min = std::min(ctx->window_min, q->size_approx());
    if (++ctx->window_count >= ctx->window_callbacks) {
      std::size_t excess =
          ctx->window_min > kPlaybackTargetDepth ? ctx->window_min - kPlaybackTargetDepth : 0;
      AudioBlock dropped;
      while (excess > 0 && q->try_dequeue(dropped)) {
        --excess;
        spent.push(std::move(dropped.samples));
      }
      ctx->window_count = 0;
      ctx->window_min = SIZE_MAX;
    }
  }
  int result = paContinue;
  if (!taken) {
    fill(held_sample.load(std::memory_order_relaxed));
  } else if (block.rows() != frames) {
    fill(held_sample.load(std::memory_order_relaxed));
    ctx->failure->record("a queued playback block does not fit the device buffer",
                         static_cast<long>(block.rows()), static_cast<long>(frames));
    result = paAbort;
  } else {
    if (ctx->float_samples) {
      auto* out = static_cast<float*>(output);
      for (unsigned long i = 0; i < frames; ++i) out[i] = static_cast<float>(block.samples[i]) / kInt16Scale;
    } else {
      std::memcpy(output, block.data(), frames * sizeof(int16_t));
    }
    if (frames > 0) held_sample.store(block.samples[frames - 1], std::memory_order_relaxed);
  }
  // The storage goes back to the source for reuse instead of being freed here.
  if (taken) spent.push(std::move(block.samples));
  return result;
}

void SoundDeviceAudioFrontend::finished_callback(void* user) {
  auto* ctx = static_cast<AudioStream::Context*>(user);
  if (ctx->abandoned.load(std::memory_order_acquire) || ctx->stopping.load(std::memory_order_acquire)) return;
  // Ended on its own while it should run (its device gone, or after its callback failed, whose
  // failure is kept). The capture consumer is woken to tell it.
  if (ctx->failure->record("the audio host ended it", 0, 0, true)) ctx->shared->lost.store(true);
  try {
    detail::QueueSlot<InputQueue>::Use q(ctx->shared->q_in);
    q->enqueue(InputItem{});
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// Sources

namespace {

std::string seconds_text(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

}  // namespace

void InputSource::report() {
  _ended = true;
  if (_failure->lost())
    throw AudioDeviceError("The capture stream on " + repr_text(_device) +
                           " stopped: " + _failure->message());
  throw AudioStreamError("The capture stream stopped: " + _failure->message());
}

OutputSource SoundDeviceAudioFrontend::output_stream_generator() {
  if (hear_myself()) return output_stream_generator_hear_myself();
  if (test_mode_on()) return output_stream_generator_test();
  return output_stream_generator_default();
}

std::optional<InputItem> InputSource::next() {
  if (_ended) return std::nullopt;
  SoundDeviceAudioFrontend& fe = *_frontend;
  if (!_started) {
    _started = true;
    try {
      std::lock_guard lock(fe._streams_mutex);
      fe._event.clear();
      if (!fe._istream) throw AudioStreamError("There is no capture stream: the streams were not created");
      // Leftovers of earlier runs go before the stream starts: a block captured at once after
      // the start belongs to this run. A consumer of an earlier run still waiting on the old
      // queue is woken, or it would hold its thread for ever.
      fe.put_wakeup();
      fe._q_in.replace();
      fe._istream->start();
      _failure = fe._istream->_failure;
      _device = fe._istream->device();
      _rate = fe._istream->samplerate();
      // A device may take a while to deliver its first block (a headset switching its profile):
      // twice the limit more before the first one.
      _due = std::chrono::steady_clock::now() + 2 * fe._silence_limit;
    } catch (...) {
      _ended = true;
      throw;
    }
  }
  // The queue is taken before the stop test: a stop that comes after the test puts its wake-up
  // item into this very queue, whatever it replaces afterwards.
  auto queue = fe._q_in.get();
  if (_failure->failed()) report();
  if (fe._event.is_set()) {
    _ended = true;
    return std::nullopt;
  }
  if (fe._before_input_wait) fe._before_input_wait();
  const auto limit = fe._silence_limit;
  InputItem item;
  for (;;) {
    if (limit.count() <= 0) {
      queue->wait_dequeue(item);
    } else {
      // The audio delivered so far covers the time up to _due (a host may deliver seconds in one
      // burst); a stream that should run and stays silent for the limit past that has lost its
      // device (an audio server killed, a headset unplugged, where the host itself says nothing).
      const auto now = std::chrono::steady_clock::now();
      const auto wait = std::max(_due + limit - now, std::chrono::steady_clock::duration::zero());
      if (!queue->wait_dequeue_timed(item, std::chrono::duration_cast<std::chrono::microseconds>(wait))) {
        // A stop under way sends its wake-up item.
        if (fe._event.is_set() || std::chrono::steady_clock::now() < _due + limit) continue;
        if (_failure->record(("nothing came from the device for " + seconds_text(limit)).c_str(), 0, 0, true))
          fe._callbacks->lost.store(true);
        report();
      }
      if (!item.block.empty() && _rate > 0)
        _due = std::max(_due, std::chrono::steady_clock::now()) +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(static_cast<double>(item.block.rows()) / _rate));
    }
    // A stop's one wake-up is passed on, so that every consumer waiting on this queue wakes.
    if (fe._event.is_set()) queue->enqueue(InputItem{AudioBlock(1), 1});
    if (!item.block.empty()) return item;
    if (_failure->failed()) report();
    if (auto lost = fe.lost_playback()) {
      _ended = true;
      throw AudioDeviceError(*lost);
    }
  }
}

void OutputSource::queue_previous() {
  SoundDeviceAudioFrontend& fe = *_frontend;
  _holding = false;
  switch (_variant) {
    case Variant::default_:
      fe._q_driver.get()->enqueue(std::move(_block));
      break;
    case Variant::hear_myself: {
      AudioBlock monitor_copy;
      fe._spent_output.pop(monitor_copy.samples);
      _block.scale_into(fe._volume.load(), monitor_copy);
      fe._q_driver.get()->enqueue(std::move(_block));
      fe._q_out.get()->enqueue(std::move(monitor_copy));
      break;
    }
    case Variant::test:
      fe._q_out.get()->enqueue(std::move(_block));
      break;
  }
}

std::optional<std::span<int16_t>> OutputSource::next() {
  if (_ended) return std::nullopt;
  SoundDeviceAudioFrontend& fe = *_frontend;
  if (!_started) {
    _started = true;
    try {
      std::lock_guard lock(fe._streams_mutex);
      fe._event.clear();
      auto start = [&](const std::shared_ptr<AudioStream>& s, const char* what) {
        if (!s)
          throw AudioStreamError(std::string("There is no ") + what +
                                 " stream: the streams were not created");
        s->start();
        _streams.push_back({s->role(), s->device(), s->_failure});
      };
      switch (_variant) {
        case Variant::default_:
          start(fe._dstream, "driver");
          fe._q_driver.replace();
          break;
        case Variant::hear_myself:
          start(fe._ostream, "monitor");
          start(fe._dstream, "driver");
          fe._q_out.replace();
          fe._q_driver.replace();
          break;
        case Variant::test:
          start(fe._ostream, "monitor");
          fe._q_out.replace();
          break;
      }
    } catch (...) {
      _ended = true;
      throw;
    }
  } else if (_holding) {
    queue_previous();
  }
  for (const auto& s : _streams) {
    if (!s.failure->failed()) continue;
    _ended = true;
    if (s.failure->lost())
      throw AudioDeviceError(std::string("The ") + role_name(s.role) + " stream on " + repr_text(s.device) +
                             " stopped: " + s.failure->message());
    throw AudioStreamError(std::string("Playback on the ") + role_name(s.role) +
                           " stream stopped: " + s.failure->message());
  }
  if (fe._event.is_set()) {
    _ended = true;
    return std::nullopt;
  }
  const int rows = fe._out_blocksize.load();
  if (rows <= 0) {
    _ended = true;
    throw AudioStreamError("The output block size is not chosen yet");
  }
  auto& spent = _variant == Variant::test ? fe._spent_output : fe._spent_driver;
  if (!spent.pop(_block.samples)) _block.samples.clear();
  _block.samples.resize(static_cast<std::size_t>(rows));
  _holding = true;
  return std::span<int16_t>(_block.samples);
}

}  // namespace quorvel
