// A scripted stand-in for PortAudio: exact host APIs, devices, supported rates and error codes,
// and stream callbacks that the test runs itself, so timing-dependent paths are deterministic.
// Calls on a stream after PortAudio was terminated are counted as violations, because the real
// library would touch freed state there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/portaudio_api.h"

namespace quorvel {

class FakePortAudio final : public PortAudioApi {
 public:
  struct Device {
    std::string name;
    int hostapi = 0;
    int max_input_channels = 0;
    int max_output_channels = 0;
    double default_high_input_latency = 0.1;
    double default_high_output_latency = 0.1;
    double default_samplerate = 48000;
    std::set<int> rates;                 // accepted; other rates answer paInvalidSampleRate
    std::map<int, PaError> rate_errors;  // other answers for given rates
  };

  struct Stream {
    int id = 0;
    bool input = false;
    PaStreamParameters params{};
    double samplerate = 0;
    unsigned long frames = 0;
    PaStreamFlags flags = 0;
    PaStreamCallback* callback = nullptr;
    PaStreamFinishedCallback* finished_callback = nullptr;
    void* user_data = nullptr;
    int generation = 0;
    bool running = false;
    bool closed = false;
    int last_result = paContinue;  // what the callback returned last
  };

  // Scripting (any time; a refresh sees the state at its initialise).
  int add_host_api(const std::string& name, PaHostApiTypeId type = paInDevelopment);  // its index
  int add_device(Device device);                                                      // its global index
  void set_default_host_api(int hostapi);
  void set_default_devices(int hostapi, int input_device, int output_device);
  Device& device(int index);

  PaError initialize_error = paNoError;
  PaError terminate_error = paNoError;
  PaError open_error = paNoError;
  PaError start_error = paNoError;
  // Runs on the starting thread right after a stream started, outside the fake's lock, so that a
  // test can deliver a buffer the moment the device begins (as a real device may).
  std::function<void(int stream_id)> on_started;
  // A host whose stop never returns (its audio server went away): stop_stream, abort_stream and
  // close_stream block until release_hung_calls(); a test releases them at its end so no thread
  // is left.
  void set_stop_hangs(bool hangs);
  void release_hung_calls();
  int hung_calls() const;  // calls blocked now
  // How long each stop_stream takes before it returns (a host that drains slowly); aborts are quick.
  void set_stop_delay(std::chrono::milliseconds delay);
  // The host ends a running stream on its own (its device went away): the stream stops and its
  // finished callback runs on the calling thread.
  void finish(int stream_id);

  // Running callbacks the way PortAudio would, on the calling thread. A stream that is not
  // running, or whose callback asked to abort, is not called: the result is then -1.
  int run_callback(int stream_id, const void* input, void* output, PaStreamCallbackFlags status = 0);
  // Plays one output buffer of the stream's frame count and returns it.
  std::vector<int16_t> play(int stream_id);
  // Delivers one captured buffer (its size is the stream's frame count; shorter input is zero-padded).
  int capture(int stream_id, const std::vector<int16_t>& samples, PaStreamCallbackFlags status = 0);

  Stream stream(int stream_id) const;
  std::vector<Stream> streams() const;
  std::optional<int> stream_on(const std::string& device_name) const;  // newest open stream on that device
  int initialized() const;
  int violations() const;
  std::vector<std::string> call_log() const;

  // PortAudioApi
  PaError initialize() override;
  PaError terminate() override;
  PaHostApiIndex get_default_host_api() override;
  PaHostApiIndex get_host_api_count() override;
  const PaHostApiInfo* get_host_api_info(PaHostApiIndex hostapi) override;
  PaDeviceIndex host_api_device_index_to_device_index(PaHostApiIndex hostapi, int index) override;
  PaDeviceIndex get_device_count() override;
  const PaDeviceInfo* get_device_info(PaDeviceIndex device) override;
  PaError is_format_supported(const PaStreamParameters* input, const PaStreamParameters* output,
                              double samplerate) override;
  const char* get_error_text(PaError code) override;
  PaError open_stream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                      double samplerate, unsigned long frames, PaStreamFlags flags,
                      PaStreamCallback* callback, void* user_data) override;
  PaError start_stream(PaStream* stream) override;
  PaError stop_stream(PaStream* stream) override;
  PaError abort_stream(PaStream* stream) override;
  PaError close_stream(PaStream* stream) override;
  PaError set_stream_finished_callback(PaStream* stream, PaStreamFinishedCallback* callback) override;

 private:
  struct HostApi {
    std::string name;
    PaHostApiTypeId type = paInDevelopment;
    int default_input = paNoDevice;
    int default_output = paNoDevice;
  };
  Stream* find(PaStream* handle);  // null and a violation for a stream of an earlier generation
  void rebuild_infos();

  void hang_here();
  // Marks the stream stopped; the finished callback to run outside the lock, if it was running.
  std::function<void()> end_locked(Stream& s);
  std::chrono::milliseconds _stop_delay{0};
  mutable std::mutex _mutex;
  std::condition_variable _released;
  bool _stop_hangs = false;
  int _hung = 0;
  std::vector<HostApi> _hostapis;
  std::vector<Device> _devices;
  int _default_hostapi = 0;
  int _initialized = 0;
  int _generation = 0;
  int _violations = 0;
  std::deque<Stream> _streams;
  std::vector<std::string> _log;
  std::vector<PaHostApiInfo> _hostapi_infos;
  std::vector<PaDeviceInfo> _device_infos;
  std::vector<std::string> _info_names;
};

}  // namespace quorvel
