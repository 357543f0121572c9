// The application's single gateway to the sound hardware: the device catalogue of one host API,
// the sample-rate and block-size choice, the capture, monitor and driver streams, the lock-free
// queues between their callbacks and the consumers, and the pull sources over those queues.
//
// Threads: the catalogue, settings, create_streams, stop and close run on the GUI thread; each
// stream's callback runs on its PortAudio thread; each source is pulled by one consumer thread.
#pragma once

#include <concurrentqueue/blockingconcurrentqueue.h>
#include <concurrentqueue/concurrentqueue.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_block.h"
#include "audio/audio_errors.h"
#include "audio/portaudio_api.h"
#include "audio/queue_slot.h"

namespace quorvel {

class SoundDeviceAudioFrontend;

// A device as PortAudio reports it. A default-constructed record (index -1) is the empty record
// that stands for "no default device".
struct DeviceRecord {
  std::string name;
  int index = -1;
  int hostapi = -1;
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_low_input_latency = 0;
  double default_low_output_latency = 0;
  double default_high_input_latency = 0;
  double default_high_output_latency = 0;
  double default_samplerate = 0;
  bool empty() const { return index < 0; }
  bool operator==(const DeviceRecord&) const = default;
};

struct HostApiRecord {
  std::string name;
  std::vector<int> devices;  // global device indices, in the host API's order
  int default_input_device = -1;
  int default_output_device = -1;
};

// What the device choosers show: entries "* name" (default) or "  name", and the default's position.
struct DeviceCatalogue {
  int default_index = 0;
  std::vector<std::string> devices;
  bool operator==(const DeviceCatalogue&) const = default;
};

// Item of the capture queue: a captured block and the callback's status flags (1 for a wake-up item).
struct InputItem {
  AudioBlock block;
  unsigned long status = 0;
};

// Thread-safe stop flag of the sources.
class StopEvent {
 public:
  void set() { _flag.store(true, std::memory_order_seq_cst); }
  void clear() { _flag.store(false, std::memory_order_seq_cst); }
  bool is_set() const { return _flag.load(std::memory_order_seq_cst); }

 private:
  std::atomic<bool> _flag{false};
};

namespace detail {
// First failure of a stream in one run, written without allocation on the audio thread: its
// callback failed, or the stream was lost (it ended on its own while it should run, its device
// gone).
class StreamFailure {
 public:
  // False when an earlier failure is kept instead.
  bool record(const char* what, long detail_a = 0, long detail_b = 0, bool lost = false) noexcept;
  bool failed() const noexcept { return _state.load(std::memory_order_acquire) == 2; }
  bool lost() const noexcept { return failed() && _lost; }
  std::string message() const;

 private:
  std::atomic<int> _state{0};  // 0 none, 1 being written, 2 published
  std::array<char, 160> _what{};
  long _a = 0, _b = 0;
  bool _lost = false;
};

using InputQueue = moodycamel::BlockingConcurrentQueue<InputItem>;
using BlockQueue = moodycamel::ConcurrentQueue<AudioBlock>;

// Everything the stream callbacks touch. The frontend and each stream's context hold it, so a
// callback of an abandoned stream still running when the frontend goes away finds it alive.
struct CallbackState {
  QueueSlot<InputQueue> q_in;
  QueueSlot<BlockQueue> q_out;
  QueueSlot<BlockQueue> q_driver;
  std::atomic<int16_t> last_sample_output{0}, last_sample_driver{0};
  SpentRing<std::vector<int16_t>, 64> spent_output, spent_driver;
  // A stream of the current run was lost: the stop aborts every stream.
  std::atomic<bool> lost{false};
};
}  // namespace detail

enum class StreamRole { capture, monitor, driver };

// One PortAudio callback stream. Opened stopped; stop and close are idempotent; dropping the
// object closes the stream.
class AudioStream {
 public:
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  void start();
  // Stop (pending output plays first; with abort it is dropped) and close return within
  // kCallBound whatever the audio host does: a stream whose call has not returned by then is
  // abandoned (see abandoned()).
  void stop(bool abort = false);
  void close();
  bool active() const { return _running; }
  bool closed() const { return _closed; }
  // Left to the audio host after a stop or close that did not return in time: never called
  // again, its callbacks do nothing, and what it holds stays allocated for the process's life.
  bool abandoned() const { return _abandoned; }
  // Well above a sound server's normal stop (up to about a second), so that only a host that
  // truly hangs is abandoned.
  static constexpr std::chrono::milliseconds kCallBound{2000};
  StreamRole role() const { return _role; }
  int samplerate() const { return _samplerate; }
  int blocksize() const { return _blocksize; }
  int channels() const { return _channels; }
  const std::string& device() const { return _device; }
  const std::string& dtype() const { return _dtype; }
  int device_index() const { return _device_index; }
  // PortAudio's measured input (capture) or output latency of the open stream, in seconds.
  std::optional<double> latency_s() const;
  // Set once the stream's callback failed and asked PortAudio to abort.
  bool callback_failed() const { return _failure->failed(); }

 private:
  friend class SoundDeviceAudioFrontend;
  friend class InputSource;
  friend class OutputSource;
  struct Context {
    std::shared_ptr<detail::CallbackState> shared;
    StreamRole role = StreamRole::capture;
    bool float_samples = false;
    detail::StreamFailure* failure = nullptr;
    // Playback only, touched by the callback alone: the fewest blocks left queued after a take
    // over the current window of callbacks (about one second of them).
    std::size_t window_callbacks = 50;
    std::size_t window_count = 0;
    std::size_t window_min = SIZE_MAX;
    // Set when the stream is abandoned: a late callback then touches nothing else.
    std::atomic<bool> abandoned{false};
    // Set while we stop or close the stream: its end is then not a loss.
    std::atomic<bool> stopping{false};
  };
  // Runs a call that may never return on a thread of its own; false when it has not returned
  // within kCallBound (the stream is then abandoned).
  bool bounded(PaError (PortAudioApi::*call)(PaStream*), PaError& result);
  void abandon(const char* what);
  AudioStream(std::shared_ptr<PortAudioApi> pa, StreamRole role, int samplerate, int blocksize, int channels,
              std::string device, std::string dtype);

  std::shared_ptr<PortAudioApi> _pa;
  StreamRole _role;
  int _samplerate, _blocksize, _channels;
  std::string _device, _dtype;
  int _device_index = -1;
  PaStream* _stream = nullptr;
  bool _running = false;
  bool _closed = false;
  bool _abandoned = false;
  std::shared_ptr<detail::StreamFailure> _failure = std::make_shared<detail::StreamFailure>();
  // On the heap: an abandoned stream's callbacks may still reach it after this object is gone.
  std::shared_ptr<Context> _context = std::make_shared<Context>();
};

// Pull source of microphone items. next() hands out the next (block, status) item, waiting for it,
// or nullopt once the frontend was stopped. A failed capture callback ends it with AudioStreamError.
class InputSource {
 public:
  InputSource(InputSource&&) noexcept = default;
  InputSource& operator=(InputSource&&) noexcept = default;
  std::optional<InputItem> next();

 private:
  friend class SoundDeviceAudioFrontend;
  explicit InputSource(SoundDeviceAudioFrontend* frontend) : _frontend(frontend) {}
  [[noreturn]] void report();
  SoundDeviceAudioFrontend* _frontend;
  bool _started = false;
  bool _ended = false;
  std::string _device;
  double _rate = 0;
  // When the audio delivered so far has played out in real time.
  std::chrono::steady_clock::time_point _due;
  std::shared_ptr<detail::StreamFailure> _failure;
};

// Pull source of empty playback blocks. next() hands out a block of out_blocksize samples for the
// consumer to fill in place, valid until the following next(), which queues it for playback; it
// returns nullopt once the frontend was stopped. A failed playback callback ends it with
// AudioStreamError. Never waits.
class OutputSource {
 public:
  enum class Variant { default_, hear_myself, test };
  OutputSource(OutputSource&&) noexcept = default;
  OutputSource& operator=(OutputSource&&) noexcept = default;
  std::optional<std::span<int16_t>> next();
  Variant variant() const { return _variant; }

 private:
  friend class SoundDeviceAudioFrontend;
  OutputSource(SoundDeviceAudioFrontend* frontend, Variant variant)
      : _frontend(frontend), _variant(variant) {}
  void queue_previous();
  SoundDeviceAudioFrontend* _frontend;
  Variant _variant;
  bool _started = false;
  bool _ended = false;
  bool _holding = false;  // a block is handed out
  AudioBlock _block;
  struct Started {
    StreamRole role;
    std::string device;
    std::shared_ptr<detail::StreamFailure> failure;
  };
  std::vector<Started> _streams;
};

// Test seams of the frontend: the PortAudio implementation, the platform name ("Linux",
// "Darwin", "Windows") and the watch for a silent capture stream.
struct AudioFrontendSeams {
  std::shared_ptr<PortAudioApi> portaudio;  // the real library when empty
  std::string platform;                     // this build's platform when empty
  // A capture pull that waits this long for a block while the stream should run finds the
  // device gone; zero: no watch (a scripted microphone that delivers only when told).
  std::chrono::milliseconds capture_silence_limit{1000};
};

class SoundDeviceAudioFrontend {
 public:
  // Blocks that may stay queued for playback through a whole window of callbacks (about a
  // second): more than that is standing delay, which the callback drops, oldest first. A clean
  // link empties the queue at every take, so none stays.
  static constexpr std::size_t kPlaybackTargetDepth = 0;
  using InputQueue = detail::InputQueue;
  using BlockQueue = detail::BlockQueue;

  using Seams = AudioFrontendSeams;

  SoundDeviceAudioFrontend(double min_in_latency_ms, double min_out_latency_ms, std::string dtype,
                           Seams seams = {});
  // The capture watch of the real devices (see AudioFrontendSeams).
  static constexpr std::chrono::milliseconds kCaptureSilenceLimit{1000};
  // Closes and drops every stream, then lets PortAudio go.
  ~SoundDeviceAudioFrontend();
  SoundDeviceAudioFrontend(const SoundDeviceAudioFrontend&) = delete;
  SoundDeviceAudioFrontend& operator=(const SoundDeviceAudioFrontend&) = delete;

  // Properties.
  double volume() const { return _volume.load(); }
  void set_volume(double value);
  std::optional<bool> test_mode() const;
  void set_test_mode(bool value) { _test_mode.store(value ? 1 : 0); }
  std::optional<std::string> in_device() const { return _in_device; }
  void set_in_device(const std::string& entry);  // takes a device list entry
  std::optional<std::string> out_device() const { return _out_device; }
  void set_out_device(const std::string& entry);
  bool hear_myself() const { return _hear_myself.load(); }
  void set_hear_myself(bool value) { _hear_myself.store(value); }
  std::optional<int> in_samplerate() const { return unset_if_zero(_in_samplerate); }
  void set_in_samplerate(int value) { _in_samplerate.store(value); }
  std::optional<int> out_samplerate() const { return unset_if_zero(_out_samplerate); }
  void set_out_samplerate(int value) { _out_samplerate.store(value); }
  std::optional<int> in_blocksize() const { return unset_if_zero(_in_blocksize); }
  void set_in_blocksize(int value) { _in_blocksize.store(value); }
  std::optional<int> out_blocksize() const { return unset_if_zero(_out_blocksize); }
  void set_out_blocksize(int value) { _out_blocksize.store(value); }
  std::string dtype() const { return _dtype; }
  void set_dtype(std::string value) { _dtype = std::move(value); }

  // Device lists for the choosers ("input", anything else means output).
  std::string default_device_name(const std::string& kind);
  std::vector<std::string> device_list(const std::string& kind);
  void define_device_settings(const std::string& in_device, int in_samplerate, const std::string& out_device,
                              int out_samplerate);

  // Catalogue, rates and block sizes.
  void update_devicelist(const std::optional<std::string>& kind = std::nullopt);
  DeviceCatalogue devices_in() const;
  DeviceCatalogue devices_out() const;
  static DeviceCatalogue _device_list(const DeviceRecord& default_device,
                                      const std::vector<DeviceRecord>& devlist);
  std::string devstr_to_name(const std::string& devstr) const;
  bool check_exists(const std::string& devstr);
  std::vector<int> supported_sampletes_in(const std::string& device);
  std::vector<int> supported_sampletes_out(const std::string& device);
  int define_actual_device_samplerate(const std::string& device, int required_samplerate,
                                      const std::string& kind);
  int define_device_blocksize(int actual_samplerate, double min_latency_ms) const;
  // The device index that a device text names for "input" or "output".
  int resolve_device(const std::string& device, const std::string& kind);

  // Streams and sources.
  void create_streams();
  void stop();
  void close();
  std::shared_ptr<AudioStream> _input_stream(int samplerate, int blocksize, int channels,
                                             const std::string& device, const std::string& dtype = "float32");
  std::shared_ptr<AudioStream> _output_stream(int samplerate, int blocksize, int channels,
                                              const std::string& device,
                                              const std::string& dtype = "float32");
  std::shared_ptr<AudioStream> _driver_stream(int samplerate, int blocksize, int channels,
                                              const std::string& device,
                                              const std::string& dtype = "float32");
  InputSource input_stream_generator() { return InputSource(this); }
  OutputSource output_stream_generator();
  OutputSource output_stream_generator_default() {
    return OutputSource(this, OutputSource::Variant::default_);
  }
  OutputSource output_stream_generator_hear_myself() {
    return OutputSource(this, OutputSource::Variant::hear_myself);
  }
  OutputSource output_stream_generator_test() { return OutputSource(this, OutputSource::Variant::test); }

  // Fields the application and tests read.
  std::shared_ptr<AudioStream> istream() const;
  std::shared_ptr<AudioStream> ostream() const;
  std::shared_ptr<AudioStream> dstream() const;
  std::shared_ptr<InputQueue> q_in() const { return _q_in.get(); }
  std::shared_ptr<BlockQueue> q_out() const { return _q_out.get(); }
  std::shared_ptr<BlockQueue> q_driver() const { return _q_driver.get(); }
  StopEvent& event() { return _event; }
  const std::optional<HostApiRecord>& main_hostapis() const { return _main_hostapis; }
  int16_t last_sample_output() const { return _last_sample_output.load(std::memory_order_relaxed); }
  int16_t last_sample_driver() const { return _last_sample_driver.load(std::memory_order_relaxed); }
  const std::string& platform() const { return _platform; }
  // Test seam: runs on the consumer's thread in every input pull between the stop test and the
  // wait, so that tests can place a stop exactly there.
  void set_before_input_wait_for_testing(std::function<void()> hook) { _before_input_wait = std::move(hook); }

  // Name of the host API whose devices are catalogued; none means PortAudio's default.
  std::optional<std::string> _preferred_hostapi;
  // The virtual output device that receives the converted voice (device text). On Linux a setting:
  // QUORVEL_AUDIO_DEVICE, else "QuorvelAudioDevice, ALSA".
  std::optional<std::string> quorvel_device_name;
  std::vector<int> available_sampletates_in{16000, 22050, 24000, 44100, 48000, 96000, 128000};
  std::vector<int> available_sampletates_out{16000, 22050, 24000, 44100, 48000, 96000, 128000};
  std::vector<int> block_sizes{128, 144,  160,  192,  224,  256,  288,  320,  352,  384,
                               416, 448,  480,  512,  576,  640,  704,  768,  832,  896,
                               960, 1024, 1152, 1280, 1408, 1536, 1664, 1792, 1920, 2048};

 private:
  friend class InputSource;
  friend class OutputSource;

  static std::optional<int> unset_if_zero(const std::atomic<int>& v) {
    int x = v.load();
    return x == 0 ? std::nullopt : std::optional<int>(x);
  }
  bool test_mode_on() const { return _test_mode.load() == 1; }
  void ensure_portaudio();
  void check(PaError code, const std::string& what = {});
  DeviceRecord device_record(int index);
  DeviceRecord query_default_device(int index, const std::string& kind);
  std::vector<int> supported_samplerates(const std::string& device, const std::string& kind);
  std::shared_ptr<AudioStream> open_stream(StreamRole role, int samplerate, int blocksize, int channels,
                                           const std::string& device, const std::string& dtype);
  void drop_streams();
  void put_wakeup();
  // The virtual device must exist; where it is a setting, its absence names the setting.
  void require_virtual_device();
  // A virtual device missing from PortAudio's list: the list is read again once.
  void refresh_if_virtual_device_missing();

  static int input_callback(const void* input, void* output, unsigned long frames,
                            const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags status, void* user);
  static int output_callback(const void* input, void* output, unsigned long frames,
                             const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags status, void* user);
  // PortAudio's word that a stream became inactive: a loss unless we were stopping it.
  static void finished_callback(void* user);
  // The running monitor or driver stream that was lost, told as the capture source reports it.
  std::optional<std::string> lost_playback() const;

  std::shared_ptr<detail::CallbackState> _callbacks = std::make_shared<detail::CallbackState>();
  detail::QueueSlot<InputQueue>& _q_in = _callbacks->q_in;
  detail::QueueSlot<BlockQueue>& _q_out = _callbacks->q_out;
  detail::QueueSlot<BlockQueue>& _q_driver = _callbacks->q_driver;
  std::shared_ptr<PortAudioApi> _pa;
  std::string _platform;
  std::chrono::milliseconds _silence_limit;
  bool _pa_initialized = false;
  // PortAudio is never terminated again once that would hang or fail; why, for the log.
  std::optional<std::string> _host_stuck;
  void note_host_state(bool lost);
  bool jack_host_loaded();
  mutable std::mutex _streams_mutex;  // stream fields; never taken by a callback
  std::shared_ptr<AudioStream> _istream, _ostream, _dstream;
  StopEvent _event;
  std::optional<std::string> _in_device, _out_device;
  std::atomic<int> _in_samplerate{0}, _out_samplerate{0}, _in_blocksize{0}, _out_blocksize{0};
  double _min_in_latency_ms, _min_out_latency_ms;
  std::string _dtype;
  int _channels = 1;
  std::atomic<bool> _hear_myself{false};
  std::atomic<double> _volume{1.0};
  std::atomic<int> _test_mode{-1};  // -1 none, 0 off, 1 on
  std::atomic<int16_t>& _last_sample_output = _callbacks->last_sample_output;
  std::atomic<int16_t>& _last_sample_driver = _callbacks->last_sample_driver;
  detail::SpentRing<std::vector<int16_t>, 64>& _spent_output = _callbacks->spent_output;
  detail::SpentRing<std::vector<int16_t>, 64>& _spent_driver = _callbacks->spent_driver;
  std::optional<std::vector<DeviceRecord>> _output_devices, _input_devices;
  std::optional<DeviceRecord> _default_output_device, _default_input_device;
  std::optional<HostApiRecord> _main_hostapis;
  std::function<void()> _before_input_wait;
};

}  // namespace quorvel
