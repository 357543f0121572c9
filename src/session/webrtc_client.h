// The conversion session client: the service settings request, the signalling with the
// conversion service, the peer connection through the TURN relay, the two audio tracks, the
// statistics task and the stop. Runs its work on its own session loop, which process() drives
// on the calling (conversion) thread; no Qt here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_block.h"
#include "audio/sound_device_audio_frontend.h"
#include "net/http_session.h"
#include "rtc/loop.h"
#include "rtc/rtcpeerconnection.h"

namespace quorvel::session {

enum class State : int { PENDING = 1, CONNECTED = 2, FAILED = 3 };

// The Opus rate before the session switched the codec to 16 kHz mono.
extern const int ORIGINAL_SAMPLE_RATE;
// Switches the process's Opus codec to 16000 Hz, mono, 320-sample frames, time base 1/16000.
// Done once (the first client does it); tests may call it again after changing the constants.
void configure_opus_codec();

// Candidate filters of the signalling: every "a=candidate:" line that contains the word,
// with its line end (CRLF, CR or LF); a last line without a line end stays.
std::string filter_candidates(const std::string& sdp, const std::string& word);
// The SDP as it may be logged: the a=ice-pwd value removed.
std::string sdp_for_log(const std::string& sdp);
// Python's round(x, 3) (ties to even on the binary value).
double round3(double x);
// Stores one sample of the cumulative loss and sent counters at slot stat_i modulo the ring size
// (advancing stat_i) and gives "packets-lost-percent" over the rings: the text "0.0" when nothing
// was sent in the window, else the growth of losses over the growth of sent packets, in percent.
nlohmann::ordered_json store_loss_sample(std::vector<int64_t>& lost_ring, std::vector<int64_t>& sent_ring,
                                         int64_t& stat_i, int64_t lost_packets, int64_t sent_packets);

// The interface addresses of the QUORVEL_ICE_LOCAL_ADDRESSES setting ("a, b"; empty: every
// interface), where host candidates and the relay's allocations start from.
std::vector<std::string> ice_local_addresses(const std::string& text);

// Seams of the client for tests; the application uses the defaults.
struct ClientOptions {
  // Extra peer-connection options (loopback addresses in tests).
  rtc::RTCPeerConnectionOptions peer;
  // Statistics period (0.5 s).
  double stats_period_s = 0.5;
  // Bound of every wait of a stop on the loop; past it the stop is forced and logged.
  std::chrono::milliseconds stop_timeout{3000};
  // Test seam: awaited by the stream stop before the peer connection is taken down.
  std::function<rtc::Awaitable<void>()> before_stop_for_testing;
  // Test seam: called by reset on the caller's thread before the stop is handed to the loop.
  std::function<void()> before_stop_handoff_for_testing;
  // Test seam: called on the loop on "connected", after the outgoing track was attached and
  // before the report.
  std::function<void()> before_connected_report_for_testing;
  // Seconds from the start to "connected" before the conversion fails; 0: the setting.
  double connect_timeout_s = 0;
  // True when a process() is about to run on another thread (its thread started but not yet in
  // process); a stop in that window keeps process() from entering the loop.
  std::function<bool()> run_pending;
};

class WebRTCCLient {
 public:
  using ConnectedCallback = std::function<void()>;
  using ErrorCallback = std::function<void(std::exception_ptr)>;
  using StatsCallback = std::function<void(const nlohmann::ordered_json&)>;

  WebRTCCLient(SoundDeviceAudioFrontend* frontend, std::string address, std::string protocol,
               ClientOptions options = {});
  ~WebRTCCLient();
  WebRTCCLient(const WebRTCCLient&) = delete;
  WebRTCCLient& operator=(const WebRTCCLient&) = delete;

  // Accessors (none = nullopt); safe from any thread.
  std::optional<std::string> conversion_type() const;
  void set_conversion_type(std::optional<std::string> value);
  std::optional<std::string> language() const;
  void set_language(std::optional<std::string> value);
  std::optional<std::string> gender() const;
  void set_gender(std::optional<std::string> value);
  std::optional<std::string> token() const;
  void set_token(std::optional<std::string> value);
  std::optional<std::string> voice() const;
  void set_voice(std::optional<std::string> value);

  bool is_connected() const { return engine_state.load() == State::CONNECTED; }

  // GET /service_settings with the bearer token; {"convert_whisper": reply}.
  nlohmann::ordered_json voice_conversion_settings();

  void set_connected_callback(ConnectedCallback cb);
  void set_error_callback(ErrorCallback cb);
  void set_stats_callback(StatsCallback cb);

  // Runs one conversion on the calling thread until stop() or close().
  void process();
  // From another thread than the one in process().
  void stop();
  void close();
  void reset();
  void async_stop_stream();

  // Coroutines of the loop.
  rtc::Awaitable<void> audio_process();
  rtc::Awaitable<void> offer();
  rtc::Awaitable<void> stop_stream();
  rtc::Awaitable<void> stats();
  // Appends received 16 kHz samples and fills whole output blocks.
  rtc::Awaitable<void> _fill_in_out_queue(std::vector<int16_t> audio);
  void fill_in_out_queue_now(std::span<const int16_t> audio);

  // Fields.
  std::optional<OutputSource> output;
  rtc::Task<void> task;
  std::atomic<State> engine_state{State::PENDING};
  const std::string network_address;
  const std::string network_protocol;
  SoundDeviceAudioFrontend* const frontend;
  const std::string dtype;
  std::optional<int> _out_blocksize;
  std::optional<int> _out_samplerate;
  std::optional<int> _in_samplerate;
  // Written through mark_time_in/mark_time_out on the loop and by reset() on the caller's thread.
  std::optional<double> time_in;
  std::optional<double> time_out;
  void mark_time_in(double t);
  void mark_time_out(double t);
  std::shared_ptr<rtc::Loop> loop;
  std::shared_ptr<rtc::RTCPeerConnection> pc;
  net::HttpSession session;
  rtc::Task<void> statistics_task;
  std::optional<std::vector<int64_t>> packets_lost_sum_buffer;
  std::optional<std::vector<int64_t>> packets_sent_sum_buffer;

  // Microphone pulls waiting on the loop's pool.
  std::atomic<int> input_pulls{0};

  // The received samples not yet copied into an output block (a copy).
  AudioBlock cur_out_buffer() const;

  const ClientOptions& options() const { return _options; }

 private:
  struct Conversion;
  void exit_function(rtc::Task<void> finished, std::shared_ptr<Conversion> conversion);
  void on_connectionstatechange(const std::shared_ptr<Conversion>& conversion);
  void report_error(const std::shared_ptr<Conversion>& conversion, std::exception_ptr error);
  rtc::Awaitable<void> on_track(std::shared_ptr<Conversion> conversion,
                                std::shared_ptr<rtc::MediaStreamTrack> track);
  rtc::Awaitable<void> connect_deadline(std::shared_ptr<Conversion> conversion);
  rtc::Awaitable<void> offer_on(std::shared_ptr<Conversion> conversion);
  rtc::Awaitable<void> gather_stats(std::shared_ptr<rtc::RTCPeerConnection> p, nlohmann::ordered_json& blocks,
                                    int64_t& lost, int64_t& sent);
  rtc::Awaitable<void> stop_conversion(std::shared_ptr<Conversion> conversion);
  rtc::Awaitable<void> close_left_over(std::shared_ptr<Conversion> conversion);
  void mark_stopped();

  ClientOptions _options;
  mutable std::mutex _fields;  // accessors, callbacks, cur_out_buffer, time marks, statistics_task
  // Held while a conversion's report is checked and delivered, and while a stop marks it stopped:
  // after the mark nothing of that conversion reaches the callbacks.
  std::mutex _reporting;
  std::optional<std::string> _conversion_type, _token, _gender, _language, _voice;
  ConnectedCallback connected_callback;
  ErrorCallback error_callback;
  StatsCallback stats_callback;
  AudioBlock _cur_out_buffer;
  std::shared_ptr<Conversion> _conversion;  // of the loop thread; replaced under _run_mutex
  std::mutex _run_mutex;
  std::condition_variable _run_cv;
  bool _stop_requested = false;  // a stop that came before the loop ran
  bool _in_process = false;
};

}  // namespace quorvel::session
