#include "session/webrtc_client.h"

// g++ 12 misreports Asio's coroutine frame deallocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>

#include "auth/token_auth.h"
#include "foundation/config.h"
#include "foundation/errors.h"
#include "foundation/escape.h"
#include "foundation/log.h"
#include "foundation/scrub.h"
#include "net/py_json.h"
#include "rtc/ice.h"
#include "rtc/opus_codec.h"
#include "session/audio_tracks.h"
#include "session/service_messages.h"
#include "session/signalling.h"

namespace quorvel::session {

const int ORIGINAL_SAMPLE_RATE = 48000;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = get_logger("client.webrtc");
  return l;
}

std::once_flag codec_once;

}  // namespace

void configure_opus_codec() {
  rtc::opus::CHANNELS = 1;
  rtc::opus::SAMPLE_RATE = 16000;
  rtc::opus::SAMPLES_PER_FRAME = 320;
  rtc::opus::TIME_BASE = rtc::Fraction{1, rtc::opus::SAMPLE_RATE};
  rtc::opus::LAYOUT = "mono";
}

std::string filter_candidates(const std::string& sdp, const std::string& word) {
  static const std::string marker = "a=candidate:";
  std::string out;
  out.reserve(sdp.size());
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find_first_of("\r\n", pos);
    if (end == std::string::npos) {
      // The last line without a line end stays.
      out.append(sdp, pos, std::string::npos);
      break;
    }
    std::size_t next = end + ((sdp[end] == '\r' && end + 1 < sdp.size() && sdp[end + 1] == '\n') ? 2 : 1);
    std::string_view line(sdp.data() + pos, end - pos);
    std::size_t at = line.find(marker);
    if (at != std::string_view::npos && line.find(word, at + marker.size()) != std::string_view::npos) {
      out.append(line.substr(0, at));  // the candidate from its marker to its line end goes
    } else {
      out.append(sdp, pos, next - pos);
    }
    pos = next;
  }
  return out;
}

std::string sdp_for_log(const std::string& sdp) {
  // A scan, not std::regex: its matcher recurses per character and a long line from the service
  // would overflow the stack.
  static const std::string marker = "a=ice-pwd:";
  std::string out;
  out.reserve(sdp.size());
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    const std::size_t at = sdp.find(marker, pos);
    if (at == std::string::npos) {
      out.append(sdp, pos, std::string::npos);
      break;
    }
    out.append(sdp, pos, at + marker.size() - pos);
    pos = std::min(sdp.find_first_of("\r\n", at + marker.size()), sdp.size());
  }
  return out;
}

double round3(double x) {
  if (!std::isfinite(x)) return x;
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", x);
  return std::strtod(text, nullptr);
}

// What belongs to one conversion: its own peer connection, signalling and sinks, so that a
// late event of an ended conversion never touches or reports into the next one.
struct WebRTCCLient::Conversion {
  std::shared_ptr<rtc::RTCPeerConnection> pc;
  std::shared_ptr<SignallingSocket> ws;
  std::vector<std::shared_ptr<rtc::MediaBlackhole>> sinks;
  rtc::Task<void> deadline;
  rtc::Task<void> task;        // its session task
  rtc::Task<void> statistics;  // its statistics task
  rtc::Task<void> stop_task;   // its stop on the loop
  // Set (under _reporting) once a stop began: nothing of this conversion reports after it.
  std::atomic<bool> stopped{false};
  // Set when the caller gave up waiting for this conversion's stop.
  std::atomic<bool> stop_given_up{false};
  bool reported = false;  // one error per conversion
};

std::vector<std::string> ice_local_addresses(const std::string& text) {
  std::vector<std::string> addresses;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    std::string item = text.substr(start, end - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) addresses.push_back(item);
    start = end + 1;
  }
  return addresses;
}

WebRTCCLient::WebRTCCLient(SoundDeviceAudioFrontend* frontend, std::string address, std::string protocol,
                           ClientOptions options)
    : network_address(std::move(address)),
      network_protocol(std::move(protocol)),
      frontend(frontend),
      dtype(frontend->dtype()),
      loop(std::make_shared<rtc::Loop>()),
      session(net::SessionOptions{.base_url = {},
                                  .headers = {},
                                  .retries = 5,
                                  .connect_timeout = std::chrono::milliseconds(10000),
                                  .total_timeout = std::chrono::milliseconds(30000),
                                  .ca_bundle = {}}),
      _options(std::move(options)) {
  std::call_once(codec_once, configure_opus_codec);
  if (_options.peer.local_addresses.empty())
    _options.peer.local_addresses = ice_local_addresses(setting("QUORVEL_ICE_LOCAL_ADDRESSES", ""));
}

WebRTCCLient::~WebRTCCLient() {
  // A microphone pull still waiting on the loop's pool would keep the pool from joining.
  if (input_pulls.load() > 0) frontend->stop();
  // Senders and receivers must be stopped before they go away.
  try {
    // A stop that was given up does not resume on this last run; the close below does its work.
    if (_conversion && _conversion->stop_task.valid() && !_conversion->stop_task.done())
      _conversion->stop_task.cancel();
    if (pc && pc->connectionState() != "closed" && !loop->is_running()) {
      auto p = pc;
      auto closing = [](std::shared_ptr<rtc::RTCPeerConnection> p) -> rtc::Awaitable<void> {
        co_await rtc::wait_for(p->close(), 3.0);
      };
      loop->run_until_complete(closing(p));
    }
  } catch (const std::exception& e) {
    QLOG_WARNING(logger(), "Peer connection not closed at exit: {}", e.what());
  }
}

#define QUORVEL_ACCESSOR(name, field)                               \
  std::optional<std::string> WebRTCCLient::name() const {           \
    std::lock_guard lock(_fields);                                  \
    return field;                                                   \
  }                                                                 \
  void WebRTCCLient::set_##name(std::optional<std::string> value) { \
    std::lock_guard lock(_fields);                                  \
    field = std::move(value);                                       \
  }
QUORVEL_ACCESSOR(conversion_type, _conversion_type)
QUORVEL_ACCESSOR(language, _language)
QUORVEL_ACCESSOR(gender, _gender)
QUORVEL_ACCESSOR(token, _token)
QUORVEL_ACCESSOR(voice, _voice)
#undef QUORVEL_ACCESSOR

void WebRTCCLient::set_connected_callback(ConnectedCallback cb) {
  std::lock_guard lock(_fields);
  connected_callback = std::move(cb);
}
void WebRTCCLient::set_error_callback(ErrorCallback cb) {
  std::lock_guard lock(_fields);
  error_callback = std::move(cb);
}
void WebRTCCLient::set_stats_callback(StatsCallback cb) {
  std::lock_guard lock(_fields);
  stats_callback = std::move(cb);
}

AudioBlock WebRTCCLient::cur_out_buffer() const {
  std::lock_guard lock(_fields);
  return _cur_out_buffer;
}

nlohmann::ordered_json WebRTCCLient::voice_conversion_settings() {
  std::string url = network_protocol + "://" + network_address + "/service_settings";
  net::Response reply;
  try {
    net::RequestOptions request;
    request.auth = std::make_shared<auth::TokenAuth>(token().value_or(""));
    reply = session.get(url, std::move(request));
    reply.raise_for_status();
  } catch (const Error&) {
    std::throw_with_nested(VoiceConversionException(std::current_exception()));
  }
  nlohmann::ordered_json settings;
  try {
    settings = nlohmann::ordered_json::parse(reply.text);
  } catch (const nlohmann::json::exception&) {
    throw VoiceConversionException(std::make_exception_ptr(ValueError("The service settings are not JSON")),
                                   "Service or network problem. Try again later");
  }
  if (!settings.is_object())
    throw VoiceConversionException(
        std::make_exception_ptr(ValueError("The service settings are not an object")),
        "Service or network problem. Try again later");
  settings["input_sample_rate"] = rtc::opus::SAMPLE_RATE;
  settings["output_sample_rate"] = rtc::opus::SAMPLE_RATE;
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["convert_whisper"] = std::move(settings);
  return result;
}

void WebRTCCLient::process() {
  {
    std::lock_guard lock(_run_mutex);
    if (_stop_requested) {
      // Stopped before the loop ran.
      _stop_requested = false;
      QLOG_INFO(logger(), "Conversion stopped before it started");
      return;
    }
    _in_process = true;
  }
  _out_blocksize = frontend->out_blocksize();
  _out_samplerate = frontend->out_samplerate();
  _in_samplerate = frontend->in_samplerate();
  output.emplace(frontend->output_stream_generator());
  auto conversion = std::make_shared<Conversion>();
  std::shared_ptr<Conversion> previous;
  {
    std::lock_guard lock(_run_mutex);
    previous = std::exchange(_conversion, conversion);
  }
  if (previous) {
    // A stop given up on an earlier run never resumes into this one; its connection is closed.
    if (previous->stop_task.valid() && !previous->stop_task.done()) previous->stop_task.cancel();
    if (previous->pc && previous->pc->connectionState() != "closed")
      rtc::create_task(*loop, close_left_over(previous));
  }
  task = rtc::create_task(*loop, audio_process());
  conversion->task = task;
  task.add_done_callback(
      [this, conversion](rtc::Task<void> finished) { exit_function(finished, conversion); });
  try {
    loop->run_forever();
  } catch (...) {
    mark_stopped();
    throw;
  }
  mark_stopped();
}

void WebRTCCLient::mark_stopped() {
  std::lock_guard lock(_run_mutex);
  _in_process = false;
  _stop_requested = false;
  _run_cv.notify_all();
}

void WebRTCCLient::exit_function(rtc::Task<void> finished, std::shared_ptr<Conversion> conversion) {
  // The deadline stays: a signalling that ended well after the answer leaves the media to come up
  // within it.
  if (conversion->stopped || finished.cancelled()) return;
  if (auto e = finished.exception()) report_error(conversion, e);
}

void WebRTCCLient::report_error(const std::shared_ptr<Conversion>& conversion, std::exception_ptr error) {
  std::lock_guard report(_reporting);
  if (conversion->stopped || conversion->reported) {
    QLOG_INFO(logger(), "Not reported: {}", error_text(error));
    return;
  }
  conversion->reported = true;
  ErrorCallback cb;
  {
    std::lock_guard lock(_fields);
    cb = error_callback;
  }
  if (cb) cb(error);
}

void WebRTCCLient::mark_time_in(double t) {
  std::lock_guard lock(_fields);
  time_in = t;
}

void WebRTCCLient::mark_time_out(double t) {
  std::lock_guard lock(_fields);
  time_out = t;
}

rtc::Awaitable<void> WebRTCCLient::audio_process() {
  auto conversion = _conversion;
  rtc::RTCConfiguration configuration;
  rtc::RTCIceServer server;
  server.urls = {"turn:" + turn_host()};
  server.username = turn_user();
  server.credential = turn_credential();
  configuration.iceServers.push_back(std::move(server));
  auto peer_options = _options.peer;
  peer_options.loop = loop.get();
  conversion->pc = std::make_shared<rtc::RTCPeerConnection>(configuration, peer_options);
  pc = conversion->pc;
  std::weak_ptr<Conversion> weak = conversion;
  auto& p = *conversion->pc;
  p.on_connectionstatechange.connect([this, weak]() {
    if (auto c = weak.lock()) on_connectionstatechange(c);
  });
  p.on_error.connect([this, weak](std::exception_ptr error) {
    QLOG_INFO(logger(), "RTCPeerConnection error: {}", escape_control(error_text(error)));
    if (auto c = weak.lock()) report_error(c, error);
  });
  p.on_signalingstatechange.connect([weak]() {
    if (auto c = weak.lock()) QLOG_INFO(logger(), "pc.signalingState: {}", c->pc->signalingState());
  });
  p.on_icegatheringstatechange.connect([weak]() {
    if (auto c = weak.lock()) QLOG_INFO(logger(), "pc.iceGatheringState: {}", c->pc->iceGatheringState());
  });
  p.on_iceconnectionstatechange.connect([weak]() {
    if (auto c = weak.lock()) QLOG_INFO(logger(), "pc.iceConnectionState: {}", c->pc->iceConnectionState());
  });
  // Not a coroutine lambda: the event runs a copy of the handler, which dies before the coroutine.
  p.on_track.connect_async([this, weak](std::shared_ptr<rtc::MediaStreamTrack> track) {
    return on_track(weak.lock(), std::move(track));
  });
  p.addTransceiver("audio", "sendrecv");
  conversion->deadline = rtc::create_task(*loop, connect_deadline(conversion));
  co_await offer_on(conversion);
}

rtc::Awaitable<void> WebRTCCLient::connect_deadline(std::shared_ptr<Conversion> conversion) {
  double seconds = _options.connect_timeout_s > 0 ? _options.connect_timeout_s : connect_timeout_s();
  co_await rtc::sleep(seconds);
  if (conversion->stopped || engine_state.load() == State::CONNECTED) co_return;
  char text[96];
  std::snprintf(text, sizeof text, "No connection to the conversion service within %g s", seconds);
  // Not reported when an error came first; logged once that is decided.
  report_error(conversion, std::make_exception_ptr(Timeout(text)));
  QLOG_INFO(logger(), "{}", text);
}

void WebRTCCLient::on_connectionstatechange(const std::shared_ptr<Conversion>& conversion) {
  auto& p = *conversion->pc;
  const std::string state = p.connectionState();
  QLOG_INFO(logger(), "pc.connectionState: {}", state);
  if (conversion->stopped) return;
  if (state == "connected") {
    std::weak_ptr<Conversion> weak = conversion;
    // A microphone that fails mid-conversion (its device gone) ends the conversion with its error.
    auto track = std::make_shared<AudioTransformTrack>(this, [this, weak](std::exception_ptr error) {
      QLOG_WARNING(logger(), "The microphone failed: {}", escape_control(error_text(error)));
      if (auto c = weak.lock()) report_error(c, error);
    });
    p.addTrack(track);
    if (_options.before_connected_report_for_testing) _options.before_connected_report_for_testing();
    // Checked again under the lock a stop takes to mark the conversion: a "connected" that lands
    // after the stop began neither sets CONNECTED nor calls back (the track goes with the stop).
    std::lock_guard report(_reporting);
    if (conversion->stopped) return;
    engine_state.store(State::CONNECTED);
    conversion->statistics = rtc::create_task(*loop, stats());
    ConnectedCallback cb;
    {
      std::lock_guard lock(_fields);
      statistics_task = conversion->statistics;
      cb = connected_callback;
    }
    if (conversion->deadline.valid()) conversion->deadline.cancel();
    if (cb) cb();
  } else if (state == "failed") {
    p.emit_error(std::make_exception_ptr(Error("WebRTC error. Connection state - failed")));
    engine_state.store(State::FAILED);
  }
}

rtc::Awaitable<void> WebRTCCLient::on_track(std::shared_ptr<Conversion> conversion,
                                            std::shared_ptr<rtc::MediaStreamTrack> track) {
  QLOG_INFO(logger(), "Track {} received", track->kind);
  if (!conversion) co_return;
  auto sink = std::make_shared<rtc::MediaBlackhole>();
  conversion->sinks.push_back(sink);
  sink->addTrack(std::make_shared<AudioTransformTrackBlackHole>(track, this));
  co_await sink->start();
  // The id comes from the service's description.
  std::string text = escape_control("<" + track->kind + " track " + track->id() + ">");
  track->on_error.connect([text](std::string message) { QLOG_INFO(logger(), "Track {} error with {}", text, message); });
  std::weak_ptr<rtc::MediaBlackhole> weak_sink = sink;
  rtc::Loop* lp = loop.get();
  track->on_ended.connect([text, weak_sink, lp]() {
    QLOG_INFO(logger(), "Track ended: {}", text);
    if (auto s = weak_sink.lock()) {
      auto stopping = [](std::shared_ptr<rtc::MediaBlackhole> s) -> rtc::Awaitable<void> {
        co_await s->stop();
      };
      rtc::create_task(*lp, stopping(s));
    }
  });
}

rtc::Awaitable<void> WebRTCCLient::offer() { co_await offer_on(_conversion); }

rtc::Awaitable<void> WebRTCCLient::offer_on(std::shared_ptr<Conversion> conversion) {
  auto& p = *conversion->pc;
  conversion->ws = std::make_shared<SignallingSocket>(*loop);
  auto ws = conversion->ws;
  std::string target = "/ws?token=" + token().value_or("");
  try {
    co_await ws->connect(network_address, target);
    auto text_or_null = [](const std::optional<std::string>& v) {
      return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json settings_message = nlohmann::ordered_json::object();
    settings_message["settings"] = nlohmann::ordered_json::object();
    settings_message["settings"]["language"] = text_or_null(language());
    settings_message["settings"]["gender"] = text_or_null(gender());
    settings_message["settings"]["voice"] = text_or_null(voice());
    settings_message["type"] = "session-settings";
    co_await ws->send(net::dumps(settings_message));

    auto offer = co_await p.createOffer();
    co_await p.setLocalDescription(offer);
    while (true) {
      QLOG_INFO(logger(), "icegatheringstate: {}", p.iceGatheringState());
      if (p.iceGatheringState() == "complete") break;
      co_await rtc::sleep(0);
    }
    auto local = p.localDescription();
    if (!local) throw InvalidStateError("No local description");
    nlohmann::ordered_json offer_message = nlohmann::ordered_json::object();
    offer_message["sdp"] = filter_candidates(local->sdp, "host");
    offer_message["type"] = local->type;
    co_await ws->send(net::dumps(offer_message));

    // A normal close ends the negotiation as a failure only while no answer was applied; after
    // that the media may come up (or run) on their own, watched by the connect deadline and the
    // media watch.
    bool answer_applied = false;
    while (true) {
      auto message = co_await ws->recv();
      if (!message) break;
      const auto params = read_service_message(*message);
      if (params.kind == ServiceMessage::Kind::answer) {
        QLOG_INFO(logger(), "Answer: {}", escape_control(sdp_for_log(params.text)));
        rtc::RTCSessionDescription answer(filter_candidates(params.text, "srflx"), params.type);
        co_await p.setRemoteDescription(std::move(answer));
        answer_applied = true;
      } else if (params.kind == ServiceMessage::Kind::candidate) {
        QLOG_INFO(logger(), "Candidate: {}", escape_control(params.text));
        co_await p.addIceCandidate(candidate_of(params.text));
      }
    }
    if (!answer_applied && !conversion->stopped)
      throw ConnectionClosedOK(1000, "The service closed the signalling before it answered");
  } catch (...) {
    ws->close_now();
    throw;
  }
  ws->close_now();
  QLOG_INFO(logger(), "Websocket closed");
}

rtc::Awaitable<void> WebRTCCLient::stop_stream() { co_await stop_conversion(_conversion); }

// Every step works on the conversion it was given, never on whatever `pc` holds when it resumes.
rtc::Awaitable<void> WebRTCCLient::stop_conversion(std::shared_ptr<Conversion> conversion) {
  auto given_up = [&conversion] {
    if (conversion && conversion->stop_given_up.load()) throw CancelledError();
  };
  std::shared_ptr<rtc::RTCPeerConnection> p;
  if (conversion) {
    // This conversion's signalling and events end here, without a report.
    {
      std::lock_guard report(_reporting);
      conversion->stopped = true;
    }
    if (conversion->ws) co_await conversion->ws->close(1000);
    if (conversion->deadline.valid()) conversion->deadline.cancel();
    if (conversion->task.valid() && !conversion->task.done()) conversion->task.cancel();
    if (conversion->statistics.valid()) conversion->statistics.cancel();
    p = conversion->pc;
  }
  if (_options.before_stop_for_testing) co_await _options.before_stop_for_testing();
  given_up();
  if (p) {
    if (p->connectionState() != "failed") {
      for (auto& transceiver : p->getTransceivers())
        if (!transceiver->stopped()) {
          co_await transceiver->stop();
          given_up();
        }
      for (auto& sender : p->getSenders()) {
        co_await sender->stop();
        given_up();
      }
    }
    // A failed connection is closed too: its transports, relay allocation and tasks go.
    co_await p->close();
  }
  if (conversion)
    for (auto& sink : conversion->sinks) co_await sink->stop();
  QLOG_INFO(logger(), "WebRTC stream was closed");
}

// The connection of a conversion whose stop was given up, closed at the start of the next run.
rtc::Awaitable<void> WebRTCCLient::close_left_over(std::shared_ptr<Conversion> conversion) {
  try {
    auto closing = rtc::wait_for(conversion->pc->close(), _options.stop_timeout.count() / 1000.0);
    co_await std::move(closing);
    QLOG_INFO(logger(), "The connection of the earlier conversion was closed");
  } catch (...) {
    auto e = std::current_exception();
    if (is_cancellation(e)) throw;
    QLOG_WARNING(logger(), "Closing the connection of the earlier conversion failed: {}", error_text(e));
  }
}

namespace {

struct StopWait {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool given_up = false;
  std::exception_ptr error;
};

}  // namespace

void WebRTCCLient::async_stop_stream() {
  {
    std::unique_lock lock(_run_mutex);
    if (!_in_process) {
      if (_options.run_pending && _options.run_pending()) _stop_requested = true;
      return;
    }
  }
  auto wait = std::make_shared<StopWait>();
  auto given_up_conversion = std::make_shared<std::shared_ptr<Conversion>>();
  rtc::Loop* lp = loop.get();
  lp->call_soon_threadsafe([this, lp, wait, given_up_conversion]() {
    auto conversion = _conversion;
    {
      std::lock_guard lock(wait->m);
      // A stop the caller gave up before it began never starts on a later run.
      if (wait->given_up) return;
      *given_up_conversion = conversion;
    }
    auto run = [](WebRTCCLient* self, std::shared_ptr<Conversion> conversion,
                  std::shared_ptr<StopWait> wait) -> rtc::Awaitable<void> {
      std::exception_ptr error;
      try {
        co_await self->stop_conversion(std::move(conversion));
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(wait->m);
      wait->done = true;
      wait->error = error;
      wait->cv.notify_all();
    };
    auto stopping = rtc::create_task(*lp, run(this, conversion, wait));
    if (conversion) conversion->stop_task = stopping;
  });
  std::exception_ptr error;
  {
    std::unique_lock lock(wait->m);
    if (!wait->cv.wait_for(lock, _options.stop_timeout, [&] { return wait->done; })) {
      wait->given_up = true;
      if (*given_up_conversion) (*given_up_conversion)->stop_given_up = true;
      QLOG_WARNING(logger(), "The peer connection did not close in time; stopping the session loop anyway");
    }
    error = wait->error;
  }
  lp->stop();
  std::unique_lock lock(_run_mutex);
  if (!_run_cv.wait_for(lock, _options.stop_timeout, [&] { return !_in_process; }))
    QLOG_ERROR(logger(), "The session loop did not stop in time");
  lock.unlock();
  // The loop is stopped: a failed stream stop is only logged, so the caller can end its thread
  // and start again.
  if (error) QLOG_WARNING(logger(), "Stopping the stream failed: {}", error_text(error));
}

void WebRTCCLient::reset() {
  {
    // From here on nothing of the running conversion reaches the callbacks.
    std::lock_guard report(_reporting);
    engine_state.store(State::PENDING);
    std::lock_guard run(_run_mutex);
    if (_conversion && _in_process) _conversion->stopped = true;
  }
  if (_options.before_stop_handoff_for_testing) _options.before_stop_handoff_for_testing();
  async_stop_stream();
  std::lock_guard lock(_fields);
  _cur_out_buffer = AudioBlock();
  statistics_task = {};
  time_out.reset();
  time_in.reset();
}

// A frontend that fails to stop still gets the session stopped; its error comes after.
void WebRTCCLient::stop() {
  std::exception_ptr error;
  try {
    frontend->stop();
  } catch (...) {
    error = std::current_exception();
  }
  reset();
  if (error) std::rethrow_exception(error);
}

void WebRTCCLient::close() {
  std::exception_ptr error;
  try {
    frontend->close();
  } catch (...) {
    error = std::current_exception();
  }
  reset();
  if (error) std::rethrow_exception(error);
}

rtc::Awaitable<void> WebRTCCLient::_fill_in_out_queue(std::vector<int16_t> audio) {
  fill_in_out_queue_now(audio);
  co_return;
}

void WebRTCCLient::fill_in_out_queue_now(std::span<const int16_t> audio) {
  std::lock_guard lock(_fields);
  _cur_out_buffer.append(audio);
  if (!_out_blocksize || *_out_blocksize <= 0 || !output) return;
  const std::size_t blocksize = static_cast<std::size_t>(*_out_blocksize);
  while (_cur_out_buffer.rows() >= blocksize) {
    auto block = output->next();
    if (!block) return;
    std::copy_n(_cur_out_buffer.samples.begin(), blocksize, block->begin());
    _cur_out_buffer.drop_front(blocksize);
  }
}

rtc::Awaitable<void> WebRTCCLient::gather_stats(std::shared_ptr<rtc::RTCPeerConnection> p,
                                                nlohmann::ordered_json& blocks, int64_t& lost,
                                                int64_t& sent) {
  lost = 0;
  sent = 0;
  blocks = nlohmann::ordered_json::object();
  auto report = co_await p->getStats();
  for (const auto& [id, record] : report) {
    if (record->type == "inbound-rtp") {
      auto r = std::dynamic_pointer_cast<const rtc::RTCInboundRtpStreamStats>(record);
      if (!r) throw ValueError("inbound-rtp record without its fields");
      blocks["inbound-rtp"] = {{"packetsReceived", r->packetsReceived},
                               {"packetsLost", r->packetsLost},
                               {"nackCount", r->nackCount}};
      lost += r->packetsLost + r->nackCount;
    } else if (record->type == "outbound-rtp") {
      auto r = std::dynamic_pointer_cast<const rtc::RTCOutboundRtpStreamStats>(record);
      if (!r) throw ValueError("outbound-rtp record without its fields");
      blocks["outbound-rtp"] = {
          {"packetsSent", r->packetsSent}, {"bytesSent", r->bytesSent}, {"nackCount", r->nackCount}};
      lost += r->nackCount;
      sent += r->packetsSent;
    } else if (record->type == "remote-inbound-rtp") {
      auto r = std::dynamic_pointer_cast<const rtc::RTCRemoteInboundRtpStreamStats>(record);
      if (!r) throw ValueError("remote-inbound-rtp record without its fields");
      blocks["remote-inbound-rtp"] = {{"packetsReceived", r->packetsReceived},
                                      {"packetsLost", r->packetsLost}};
      lost += r->packetsLost;
    } else if (record->type == "remote-outbound-rtp") {
      auto r = std::dynamic_pointer_cast<const rtc::RTCRemoteOutboundRtpStreamStats>(record);
      if (!r) throw ValueError("remote-outbound-rtp record without its fields");
      blocks["remote-outbound-rtp"] = {{"packetsSent", r->packetsSent}, {"bytesSent", r->bytesSent}};
      sent += r->packetsSent;
    }
  }
}

nlohmann::ordered_json store_loss_sample(std::vector<int64_t>& lost_ring, std::vector<int64_t>& sent_ring,
                                         int64_t& stat_i, int64_t lost_packets, int64_t sent_packets) {
  std::size_t stat_pos = static_cast<std::size_t>(stat_i) % lost_ring.size();
  ++stat_i;
  lost_ring[stat_pos] = lost_packets;
  sent_ring[stat_pos] = sent_packets;
  auto [smin, smax] = std::minmax_element(sent_ring.begin(), sent_ring.end());
  auto [lmin, lmax] = std::minmax_element(lost_ring.begin(), lost_ring.end());
  int64_t sent_total = *smax - *smin;
  int64_t lost_total = *lmax - *lmin;
  if (sent_total == 0) return "0.0";
  return round3(static_cast<double>(lost_total) / static_cast<double>(sent_total) * 100);
}

rtc::Awaitable<void> WebRTCCLient::stats() {
  nlohmann::ordered_json connection_stats = nlohmann::ordered_json::object();
  connection_stats["packets-lost-percent"] = "0.0";
  QLOG_INFO(logger(), "Statistics task started");
  const double period_sec = _options.stats_period_s;
  const double stat_window_sec = 10.0;
  int64_t stat_i = 0;
  const auto slots = static_cast<std::size_t>(stat_window_sec / period_sec);
  packets_lost_sum_buffer = std::vector<int64_t>(slots, 0);
  packets_sent_sum_buffer = std::vector<int64_t>(slots, 0);
  auto conversion = _conversion;
  auto p = conversion->pc;
  while (engine_state.load() == State::CONNECTED) {
    co_await rtc::sleep(period_sec);
    if (p->connectionState() != "connected") continue;
    std::optional<double> t_in, t_out;
    {
      std::lock_guard lock(_fields);
      t_in = time_in;
      t_out = time_out;
    }
    if (!connection_stats.contains("delay") && t_in && t_out) {
      double start_delay = *t_out - *t_in;
      QLOG_INFO(logger(), "Delay: {}", start_delay);
      connection_stats["delay"] = round3(start_delay);
    }
    try {
      nlohmann::ordered_json blocks;
      int64_t lost_packets = 0, sent_packets = 0;
      co_await gather_stats(p, blocks, lost_packets, sent_packets);
      for (auto it = blocks.begin(); it != blocks.end(); ++it) connection_stats[it.key()] = it.value();
      connection_stats["packets-lost-percent"] = store_loss_sample(
          *packets_lost_sum_buffer, *packets_sent_sum_buffer, stat_i, lost_packets, sent_packets);
      std::lock_guard report(_reporting);
      if (conversion->stopped) continue;
      StatsCallback cb;
      {
        std::lock_guard lock(_fields);
        cb = stats_callback;
      }
      if (cb) cb(connection_stats);
      QLOG_DEBUG(logger(), "WebRTC stats: {}", net::dumps(connection_stats));
    } catch (...) {
      auto e = std::current_exception();
      if (is_cancellation(e)) throw;
      QLOG_ERROR(logger(), "Error retrieving WebRTC stats: {}", error_text(e));
    }
  }
  QLOG_INFO(logger(), "Statistics task done");
}

}  // namespace quorvel::session
