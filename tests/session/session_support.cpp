#include "session_support.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/conversion_standin.h"

namespace quorvel::testing {

using namespace std::chrono_literals;

namespace {
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

void Reports::install(session::WebRTCCLient& client) {
  client.set_connected_callback([this]() {
    std::lock_guard lock(_m);
    ++_connected;
    _cv.notify_all();
  });
  client.set_error_callback([this](std::exception_ptr e) {
    std::lock_guard lock(_m);
    _errors.push_back(e);
    _cv.notify_all();
  });
  client.set_stats_callback([this](const nlohmann::ordered_json& stats) {
    std::lock_guard lock(_m);
    _stats.emplace_back(steady_seconds(), stats);
    _cv.notify_all();
  });
}

bool Reports::wait_connected(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(_m);
  return _cv.wait_for(lock, timeout, [&] { return _connected >= count || !_errors.empty(); }) &&
         _connected >= count;
}

std::exception_ptr Reports::wait_error(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_m);
  _cv.wait_for(lock, timeout, [&] { return !_errors.empty(); });
  return _errors.empty() ? nullptr : _errors.front();
}

bool Reports::wait_stats(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(_m);
  return _cv.wait_for(lock, timeout, [&] { return _stats.size() >= count; });
}

int Reports::connected() const {
  std::lock_guard lock(_m);
  return _connected;
}
std::vector<std::exception_ptr> Reports::errors() const {
  std::lock_guard lock(_m);
  return _errors;
}
std::vector<std::pair<double, nlohmann::ordered_json>> Reports::stats() const {
  std::lock_guard lock(_m);
  return _stats;
}
void Reports::clear() {
  std::lock_guard lock(_m);
  _connected = 0;
  _errors.clear();
  _stats.clear();
}

ProcessThread::ProcessThread(session::WebRTCCLient& client) {
  _thread = std::thread([this, &client] {
    try {
      client.process();
    } catch (...) {
    }
    std::lock_guard lock(_m);
    _done = true;
    _cv.notify_all();
  });
}

ProcessThread::~ProcessThread() {
  if (_thread.joinable()) {
    // A thread that never returns must fail the test, not hang it: leave it behind.
    if (join(5s))
      return;
    _thread.detach();
  }
}

bool ProcessThread::join(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_m);
  bool done = _cv.wait_for(lock, timeout, [&] { return _done; });
  lock.unlock();
  if (done && _thread.joinable()) _thread.join();
  return done;
}

session::ClientOptions test_options(double connect_timeout_s) {
  session::ClientOptions o;
  o.peer.local_addresses = {"127.0.0.1"};
  o.peer.media_timeout_s = 3.0;
  o.connect_timeout_s = connect_timeout_s;
  o.stop_timeout = 3000ms;
  return o;
}

std::unique_ptr<session::WebRTCCLient> standin_client(SoundDeviceAudioFrontend* fe,
                                                      const ConversionStandin& standin, Reports& reports,
                                                      session::ClientOptions options) {
  auto client = std::make_unique<session::WebRTCCLient>(fe, standin.host(), "https", std::move(options));
  client->set_token(ConversionStandin::kToken);
  client->set_language("english");
  client->set_voice("emma");
  client->set_gender("female");
  reports.install(*client);
  return client;
}

ScriptedAudio::ScriptedAudio(bool make_streams) {
  pa->add_host_api("ALSA");
  FakePortAudio::Device mic;
  mic.name = "Mic";
  mic.max_input_channels = 1;
  mic.rates = {16000, 48000};
  int m = pa->add_device(mic);
  FakePortAudio::Device out;
  out.name = "Speaker";
  out.max_output_channels = 2;
  out.rates = {16000, 48000};
  int s = pa->add_device(out);
  out.name = "QuorvelAudioDevice";
  pa->add_device(out);
  pa->set_default_devices(0, m, s);
  // The scripted microphone delivers only when a test says so: no watch for its silence.
  fe = std::make_unique<SoundDeviceAudioFrontend>(
      20.0, 20.0, "int16", SoundDeviceAudioFrontend::Seams{pa, "Linux", std::chrono::milliseconds(0)});
  fe->quorvel_device_name = "QuorvelAudioDevice, ALSA";
  fe->update_devicelist();
  if (make_streams) streams(false);
}

void ScriptedAudio::streams(bool test_mode, int rate) {
  fe->set_in_device("* Mic");
  fe->set_out_device("* Speaker");
  fe->set_test_mode(test_mode);
  fe->define_device_settings("* Mic", rate, "* Speaker", rate);
  fe->create_streams();
}

std::unique_ptr<SoundDeviceAudioFrontend> real_frontend(bool test_mode, bool create_streams) {
  auto fe = std::make_unique<SoundDeviceAudioFrontend>(20.0, 20.0, "int16");
  fe->quorvel_device_name = "QuorvelAudioDevice, ALSA";
  fe->update_devicelist();
  fe->set_in_device("  ci_mic");
  fe->set_out_device("  ci_speaker");
  fe->set_test_mode(test_mode);
  fe->define_device_settings("  ci_mic", 16000, "  ci_speaker", 16000);
  if (create_streams) fe->create_streams();
  return fe;
}

ToneWorld::ToneWorld(int tone_hz, int bpm, int tone_ms, bool record_microphone)
    : _dir(make_temp_dir("session-tone")), _record_microphone(record_microphone) {
  _wav = _dir + "/virtual.wav";
  const std::string metro = "qmetro" + std::to_string(getpid());
  _metro_port = metro + ":" + std::to_string(bpm) + "_bpm";
  const std::string recorder_port = record_microphone ? "jackrec:input2" : "jackrec:input1";
  std::ofstream conf(_dir + "/asound.conf");
  conf << "pcm.rawjack { type jack playback_ports { 0 system:playback_1 } capture_ports { 0 system:capture_1 } }\n"
       << "pcm.!default { type plug slave.pcm \"rawjack\" }\n"
       << "pcm.ci_mic { type plug slave.pcm { type jack playback_ports { 0 system:playback_1 } capture_ports { 0 "
       << _metro_port << " } } hint { show on description \"CI microphone\" } }\n"
       << "pcm.ci_speaker { type plug slave.pcm \"rawjack\" hint { show on description \"CI speaker\" } }\n"
       << "pcm.QuorvelAudioDevice { type plug slave.pcm { type jack playback_ports { 0 " << recorder_port
       << " } capture_ports { 0 system:capture_1 } } hint { show on description \"Virtual output device\" } }\n";
  conf.close();
  if (const char* old = std::getenv("ALSA_CONFIG_PATH")) _saved_alsa_config = old;
  setenv("ALSA_CONFIG_PATH", (_dir + "/asound.conf").c_str(), 1);
  // By default 600 beats a minute of 90 ms each: an almost steady tone.
  _metro = std::make_unique<Subprocess>(std::vector<std::string>{"jack_metro", "-n", metro, "-b", std::to_string(bpm),
                                                                 "-f", std::to_string(tone_hz), "-A", "0.5", "-D",
                                                                 std::to_string(tone_ms)});
  for (int i = 0; i < 100; ++i) {
    if (run_command({"sh", "-c", "jack_lsp | grep -q '^" + _metro_port + "$'"}) == 0) break;
    std::this_thread::sleep_for(50ms);
  }
}

ToneWorld::~ToneWorld() {
  _recorder.reset();
  _metro.reset();
  if (_saved_alsa_config)
    setenv("ALSA_CONFIG_PATH", _saved_alsa_config->c_str(), 1);
  else
    unsetenv("ALSA_CONFIG_PATH");
}

void ToneWorld::start_recording(double seconds) {
  char length[32];
  std::snprintf(length, sizeof length, "%.1f", seconds);
  // jack_rec makes its port jackrec:input1 once it is given any source to connect.
  std::vector<std::string> argv{"jack_rec", "-f", _wav, "-d", length, "-b", "16"};
  if (_record_microphone) argv.push_back(_metro_port);
  argv.push_back("system:capture_2");
  _recorder = std::make_unique<Subprocess>(argv);
  const std::string last = _record_microphone ? "jackrec:input2" : "jackrec:input1";
  for (int i = 0; i < 100; ++i) {
    if (run_command({"sh", "-c", "jack_lsp | grep -q '^" + last + "$'"}) == 0) break;
    std::this_thread::sleep_for(50ms);
  }
}

std::vector<int16_t> ToneWorld::finish_recording(std::chrono::milliseconds timeout) {
  if (!_recorder) return {};
  const auto end = std::chrono::steady_clock::now() + timeout;
  bool exited = false;
  while (std::chrono::steady_clock::now() < end) {
    if (kill(_recorder->pid(), 0) != 0 || waitpid(_recorder->pid(), nullptr, WNOHANG) == _recorder->pid()) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (!exited) _recorder->stop();
  _recorder.reset();
  std::ifstream in(_wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // RIFF chunks: find "data".
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::string id = bytes.substr(pos, 4);
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (id == "data") {
      // A recorder ended by a signal may leave the size unwritten: take the rest of the file.
      std::size_t available = bytes.size() - pos - 8;
      std::size_t n = (size == 0 || size > available ? available : size) / 2;
      if (n == 0) return {};
      std::vector<int16_t> samples(n);
      std::memcpy(samples.data(), bytes.data() + pos + 8, n * 2);
      return samples;
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

namespace {
// In-place radix-2 FFT; the size is a power of two.
void fft(std::vector<std::complex<double>>& x) {
  const std::size_t n = x.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
        const auto a = x[i + k], b = x[i + k + len / 2] * w;
        x[i + k] = a + b;
        x[i + k + len / 2] = a - b;
      }
    }
  }
}
}  // namespace

// A Hann window keeps a tone between two bins from sitting beside a null of the window, where a
// dropout or the sidebands of a level that changes could outweigh it; the parabola through the
// log magnitudes of the peak bin and its neighbours places the tone between the bins. The Python
// tools (tools/tone_of.py) measure the same way.
ToneMeasure measure(const std::vector<int16_t>& samples, int rate, double lo, double hi) {
  ToneMeasure m;
  const std::size_t n = samples.size();
  if (n < 2) return m;
  double sum = 0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  m.rms = std::sqrt(sum / static_cast<double>(n));
  std::size_t size = 1;
  while (size < n) size <<= 1;
  std::vector<std::complex<double>> x(size);
  const double step = 2 * M_PI / static_cast<double>(n - 1);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = samples[i] * (0.5 - 0.5 * std::cos(step * static_cast<double>(i)));
  fft(x);
  const double bin_hz = static_cast<double>(rate) / static_cast<double>(size);
  const std::size_t first = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(lo / bin_hz)));
  const std::size_t last = std::min(size / 2 - 1, static_cast<std::size_t>(std::floor(hi / bin_hz)));
  if (first > last) return m;
  std::size_t peak = first;
  for (std::size_t k = first; k <= last; ++k)
    if (std::abs(x[k]) > std::abs(x[peak])) peak = k;
  const double a = std::log(std::abs(x[peak - 1]) + 1e-300), b = std::log(std::abs(x[peak]) + 1e-300),
               c = std::log(std::abs(x[peak + 1]) + 1e-300);
  const double curve = a - 2 * b + c;
  const double shift = curve < 0 ? 0.5 * (a - c) / curve : 0;
  m.hz = (static_cast<double>(peak) + shift) * bin_hz;
  return m;
}

std::vector<int16_t> last_sound(const std::vector<int16_t>& samples, int rate, double seconds, int threshold) {
  std::size_t last = samples.size();
  while (last > 0 && std::abs(samples[last - 1]) < threshold) --last;
  std::size_t n = static_cast<std::size_t>(seconds * rate);
  std::size_t first = last > n ? last - n : 0;
  return std::vector<int16_t>(samples.begin() + static_cast<long>(first), samples.begin() + static_cast<long>(last));
}

}  // namespace quorvel::testing
