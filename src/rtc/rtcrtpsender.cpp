/*
 * Drives one outgoing RTP stream with two loop tasks that send starts and stop ends. The RTP task
 * pulls frames from the track, encodes them, and numbers, stores and sends the packets; the RTCP
 * task periodically reports the counters the RTP task leaves in members. Incoming RTCP feeds back
 * through the same members: NACKs read the packet history, PLI raises a flag for the next encode,
 * and receiver reports are matched with the last sender report to measure the round trip. Stopping
 * relies on a started and an exited event per task, so each task must set both whatever happens.
 */
#include "rtc/rtcrtpsender.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "foundation/errors.h"
#include "rtc/lazy_text.h"
#include "rtc/codecs.h"

namespace quorvel::rtc {

namespace {

const char* LOGGER_NAME = "aiortc.rtcrtpsender";

double seconds_of(MonotonicTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// The error's kind (its type name, without our namespace) and text, for the warnings of the
// sender's tasks.
std::string describe_failure(const std::exception_ptr& e) {
  // The argument must hold an exception, since rethrowing a null pointer is undefined. An
  // exception that is not a std::exception leaves the text empty, and then the kind alone is
  // returned.
  std::string kind = "unknown failure";
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (...) {
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      int status = 0;
      // The demangled name is allocated with malloc, hence std::free as the deleter. If demangling
      // fails, the mangled name is used.
      std::unique_ptr<char, void (*)(void*)> name(
          abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
      kind = status == 0 && name ? name.get() : type->name();
      if (kind.rfind("quorvel::", 0) == 0) kind.erase(0, std::string("quorvel::").size());
    }
    try {
      throw;
    } catch (const std::exception& ex) {
      text = ex.what();
    } catch (...) {
    }
  }
  return text.empty() ? kind : kind + ": " + text;
}


// Tests the type by rethrowing and catching by reference, so exceptions derived from E match too.
template <class E>
bool is_a(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace


RTCRtpSender::RTCRtpSender(TrackOrKind trackOrKind, std::shared_ptr<RtpTransport> transport,
                           RTCRtpSenderOptions options)
    : _clock(options.clock),
      _random(std::move(options.random)),
      _encoder_factory(options.encoder_factory ? std::move(options.encoder_factory)
                                               : EncoderFactory(get_encoder)),
      _logger(get_logger(LOGGER_NAME)) {
  // Both checks come before any state is set up; the transport must not be null.
  if (transport->state() == "closed") throw InvalidStateError("");
  Loop* loop = options.loop ? options.loop : Loop::current();
  if (!loop) throw InvalidStateError("no running event loop");

  if (auto* track = std::get_if<std::shared_ptr<MediaStreamTrack>>(&trackOrKind)) {
    _kind = (*track)->kind;
    replaceTrack(*track);
  } else {
    _kind = std::get<std::string>(trackOrKind);
    // A sender made from a kind alone has no track yet. It still gets a random track id, and the
    // RTP task idles until replaceTrack supplies a track.
    replaceTrack(nullptr);
  }
  _cname.reset();
  _ssrc = random32(_random);
  _rtx_ssrc = random32(_random);
  _stream_id = uuid4();
  _enabled = true;
  _encoder.reset();
  _force_keyframe = false;
  _loop = loop;
  _mid.reset();
  _rtx_payload_type.reset();
  _rtx_sequence_number = random16(_random);
  _started = false;
  _stats = std::make_shared<RTCStatsReport>();
  _transport = std::move(transport);
  _log_debug_enabled = _logger->should_log(spdlog::level::debug);
}

void RTCRtpSender::_write_log(spdlog::level::level_enum level, const char* prefix,
                              const spdlog::source_loc& loc, const std::string& message) const {
  // The finished text is passed as an argument, so braces inside it are not parsed as a format
  // again.
  _logger->log(loc, level, "{}({}) {}", prefix, _kind, message);
}

RTCRtpCapabilities RTCRtpSender::getCapabilities(const std::string& kind) { return get_capabilities(kind); }

// The counts cover packets whose send has completed. Callers share the returned report, so a later
// call or an incoming receiver report changes the one they already hold.
Awaitable<std::shared_ptr<RTCStatsReport>> RTCRtpSender::getStats() {
  _stats->add(std::make_shared<RTCOutboundRtpStreamStats>(
      current_datetime(_clock), "outbound-rtp", "outbound-rtp_" + identity_number(this), _ssrc, _kind,
      _transport->_stats_id(), static_cast<int64_t>(_packet_count), static_cast<int64_t>(_octet_count),
      identity_number(_track.get()), static_cast<int64_t>(_nack_count)));
  _stats->update(_transport->_get_stats());
  co_return _stats;
}

// Null is allowed and makes the RTP task idle. The old track is released without being stopped,
// and the encoder is kept for the new one.
void RTCRtpSender::replaceTrack(std::shared_ptr<MediaStreamTrack> track) {
  _track = std::move(track);
  _track_id = _track ? _track->id() : uuid4();
}

void RTCRtpSender::setTransport(std::shared_ptr<RtpTransport> transport) {
  _transport = std::move(transport);
}

Awaitable<void> RTCRtpSender::send(RTCRtpSendParameters parameters) {
  if (_started) co_return;

  _cname = parameters.rtcp.cname;
  _mid = parameters.muxId;

  _transport->_register_rtp_sender(this, parameters);
  _rtp_header_extensions_map.configure(parameters);

  // Finds the RTX codec whose apt names the first codec, the one that is sent. With first payload
  // type 96, an RTX entry 97 with apt=96 sets 97; RTX entries for other codecs are passed over.
  // Without a match, lost packets are resent unwrapped.
  for (const auto& codec : parameters.codecs) {
    if (!is_rtx(codec)) continue;
    if (!codec.parameters.contains("apt")) throw ValueError("RTX codec without an apt parameter");
    const auto apt = codec.parameters.get_int("apt");
    if (apt && apt == parameters.codecs.front().payloadType) {
      _rtx_payload_type = codec.payloadType;
      break;
    }
  }

  if (parameters.codecs.empty()) throw ValueError("send parameters hold no codec");
  _rtp_task = create_task(*_loop, _run_rtp(parameters.codecs.front()));
  _rtcp_task = create_task(*_loop, _run_rtcp());
  // Set only once both tasks exist, because stop waits for events that only they set. It is never
  // cleared, so a stopped sender cannot be started again.
  _started = true;
}

Awaitable<void> RTCRtpSender::stop() {
  if (!_started) co_return;
  _transport->_unregister_rtp_sender(this);
  // Each exited event is set at the end of its task's body, so both bodies must have been entered
  // before the cancel; otherwise the waits below might never end.
  co_await _rtp_started.wait();
  co_await _rtcp_started.wait();
  _rtp_task.cancel();
  _rtcp_task.cancel();
  co_await _rtp_exited.wait();
  co_await _rtcp_exited.wait();
}

Awaitable<void> RTCRtpSender::_handle_rtcp_packet(AnyRtcpPacket packet) {
  // Receiver and sender reports: the far end's SSRC and its report blocks.
  const std::vector<RtcpReceiverInfo>* reports = nullptr;
  uint32_t packet_ssrc = 0;
  if (const auto* rr = std::get_if<RtcpRrPacket>(&packet)) {
    reports = &rr->reports;
    packet_ssrc = rr->ssrc;
  } else if (const auto* sr = std::get_if<RtcpSrPacket>(&packet)) {
    reports = &sr->reports;
    packet_ssrc = sr->ssrc;
  }

  if (reports) {
    for (const auto& report : *reports) {
      if (report.ssrc != _ssrc) continue;
      // A sample needs a report that echoes the latest sender report; a dlsr of 0 means the far
      // end has not received one. dlsr counts 1/65536 s: a report arriving 0.6 s after ours with
      // dlsr 32768 (0.5 s) gives a round trip of 0.1 s.
      if (_lsr && *_lsr == report.lsr && report.dlsr != 0 && _lsr_time) {
        const double rtt = seconds_of((_clock ? *_clock : system_clock()).monotonic()) - *_lsr_time -
                           static_cast<double>(report.dlsr) / 65536.0;
        // A negative sample comes from a clock or report fault, not from the path: skip it.
        if (rtt >= 0) {
          // The first sample is taken whole, later ones are smoothed: 0.1 s followed by a sample
          // of 0.2 s gives 0.85 * 0.1 + 0.15 * 0.2 = 0.115 s.
          if (!_rtt)
            _rtt = rtt;
          else
            _rtt = RTT_ALPHA * *_rtt + (1 - RTT_ALPHA) * rtt;
        }
      }
      _stats->add(std::make_shared<RTCRemoteInboundRtpStreamStats>(
          current_datetime(_clock), "remote-inbound-rtp", "remote-inbound-rtp_" + identity_number(this),
          packet_ssrc, _kind, _transport->_stats_id(),
          static_cast<int64_t>(_packet_count) - report.packets_lost, report.packets_lost,
          static_cast<int64_t>(report.jitter), _rtt, static_cast<double>(report.fraction_lost)));
    }
  } else if (auto* rtpfb = std::get_if<RtcpRtpfbPacket>(&packet)) {
    if (rtpfb->fmt == RTCP_RTPFB_NACK) {
      for (uint16_t seq : rtpfb->lost) co_await _retransmit(seq);
    }
  } else if (auto* psfb = std::get_if<RtcpPsfbPacket>(&packet)) {
    if (psfb->fmt == RTCP_PSFB_PLI) {
      _send_keyframe();
    } else if (psfb->fmt == RTCP_PSFB_APP) {
      try {
        auto [bitrate, ssrcs] = unpack_remb_fci(psfb->fci);
        // The estimate counts only if it lists our SSRC. It is capped at INT32_MAX before the cast
        // to int, and a malformed message is dropped through the ValueError handler.
        if (std::find(ssrcs.begin(), ssrcs.end(), _ssrc) != ssrcs.end()) {
          _log_debug("- receiver estimated maximum bitrate {} bps", bitrate);
          if (_encoder && _encoder->has_target_bitrate())
            _encoder->set_target_bitrate(static_cast<int>(std::min<uint64_t>(bitrate, INT32_MAX)));
        }
      } catch (const ValueError&) {
      }
    }
  }
}

Awaitable<std::optional<RTCEncodedFrame>> RTCRtpSender::_next_encoded_frame(RTCRtpCodecParameters codec) {
  // Held here so that a replaceTrack during the wait cannot free the track under recv.
  auto track = _track;
  auto data = co_await track->recv();
  // Checked after recv, so a disabled sender keeps draining the track and drops the frames instead
  // of sending stale ones later.
  if (!_enabled) co_return std::nullopt;

  std::optional<int> audio_level;
  // Created for the first frame and then kept, so that encoder state carries over from frame to
  // frame.
  if (!_encoder) _encoder = _encoder_factory(codec);

  EncodeResult encoded;
  if (std::holds_alternative<AudioFrame>(data) || std::holds_alternative<VideoFrame>(data)) {
    if (const auto* audio = std::get_if<AudioFrame>(&data)) audio_level = compute_audio_level_dbov(*audio);
    // Read and cleared before the wait: a PLI that arrives during this encode sets the flag again
    // and is honoured by the next frame.
    const bool force_keyframe = _force_keyframe;
    _force_keyframe = false;
    // The pool thread shares the encoder: an abandoned wait must not free it mid-encode.
    auto job = [encoder = _encoder, frame = std::move(data), force_keyframe]() {
      return encoder->encode(frame, force_keyframe);
    };
    // Built outside the co_await expression: g++ 12 destroys temporaries there twice.
    auto encoding = run_in_executor(*_loop, std::move(job));
    encoded = co_await std::move(encoding);
  } else if (const auto* packet = std::get_if<Packet>(&data)) {
    // Already encoded data is only split into payloads, directly on the loop. It has no audio
    // level and leaves a pending keyframe request set.
    encoded = _encoder->pack(*packet);
  } else {
    throw ValueError("the track gave no frame");
  }
  co_return RTCEncodedFrame(std::move(encoded.payloads), encoded.timestamp, audio_level);
}

Awaitable<void> RTCRtpSender::_retransmit(int64_t sequence_number) {
  // The double modulo keeps the slot non-negative for a negative argument. With 32 slots, 100 and
  // 68 both map to slot 4, so the stored number must be compared as well; a packet that has been
  // overwritten is silently not resent.
  const auto slot =
      static_cast<size_t>(((sequence_number % RTP_HISTORY_SIZE) + RTP_HISTORY_SIZE) % RTP_HISTORY_SIZE);
  const auto& stored = _rtp_history[slot];
  if (!stored || stored->sequence_number != sequence_number) co_return;

  // Copied because the slot may be overwritten by the RTP task while the send is awaited.
  RtpPacket packet = *stored;
  if (_rtx_payload_type) {
    packet = wrap_rtx(packet, *_rtx_payload_type, _rtx_sequence_number, _rtx_ssrc);
    // Advanced before the await, so another retransmission running meanwhile takes a different
    // number.
    _rtx_sequence_number = uint16_add(_rtx_sequence_number, 1);
  }
  _log_debug("> {}", lazy([&] { return packet.to_string(); }));
  auto data = packet.serialize(_rtp_header_extensions_map);
  // The local reference keeps the transport alive if setTransport replaces it during the send.
  auto transport = _transport;
  co_await transport->_send_rtp(std::move(data));
  // Counts packets resent, not NACK messages received.
  _nack_count += 1;
}

void RTCRtpSender::_send_keyframe() { _force_keyframe = true; }

Awaitable<void> RTCRtpSender::_run_rtp(RTCRtpCodecParameters codec) {
  _log_debug("- RTP started");
  _rtp_started.set();

  std::exception_ptr failure;
  try {
    uint16_t sequence_number = random16(_random);
    const uint32_t timestamp_origin = random32(_random);
    while (true) {
      // Polls every 20 ms until there is a track.
      if (!_track) {
        co_await sleep(0.02);
        continue;
      }
      auto enc_frame = co_await _next_encoded_frame(codec);
      if (!enc_frame) continue;
      // Every packet of a frame carries the same time stamp, wrapped at 2^32: origin 4294967000
      // plus 3000 gives 2704.
      const uint32_t timestamp = uint32_add(timestamp_origin, enc_frame->timestamp);
      for (size_t i = 0; i < enc_frame->payloads.size(); ++i) {
        RtpPacket packet(codec.payloadType.value_or(0), sequence_number, timestamp);
        packet.ssrc = _ssrc;
        packet.payload = std::move(enc_frame->payloads[i]);
        // The marker is set on the frame's last packet only.
        packet.marker = (i == enc_frame->payloads.size() - 1) ? 1 : 0;

        // Takes 6 bits of seconds and 18 bits of fraction from the 64-bit NTP time, so one second
        // is 262144 units and the value wraps every 64 s.
        packet.extensions.abs_send_time = static_cast<uint32_t>((current_ntp_time(_clock) >> 14) & 0xFFFFFF);
        packet.extensions.mid = _mid;
        if (enc_frame->audio_level)
          packet.extensions.audio_level = AudioLevel{false, -*enc_frame->audio_level};

        _log_debug("> {}", lazy([&] { return packet.to_string(); }));
        // Stored before the send is awaited, so a NACK handled meanwhile can already find it.
        _rtp_history[sequence_number % RTP_HISTORY_SIZE] = packet;
        auto data = packet.serialize(_rtp_header_extensions_map);
        auto transport = _transport;
        co_await transport->_send_rtp(std::move(data));

        // Updated after the send, so a packet whose send failed is not counted. The two time
        // stamps belong together: sender reports use them to tie media time to wall-clock time.
        _ntp_timestamp = current_ntp_time(_clock);
        _rtp_timestamp = packet.timestamp;
        _octet_count += packet.payload.size();
        _packet_count += 1;
        sequence_number = uint16_add(sequence_number, 1);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The loop ends only by an exception, so failure is set here. Being stopped, losing the
  // connection and the track ending are normal ends and are not logged.
  if (!is_cancellation(failure) && !is_a<ConnectionError>(failure) && !is_a<MediaStreamError>(failure))
    _log_warning("{}", describe_failure(failure));

  // The exit steps must not keep the exited event from being set, or stop would wait for ever.
  try {
    if (_track) {
      auto track = std::move(_track);
      _track = nullptr;
      track->stop();
    }
  } catch (...) {
    _log_warning("{}", describe_failure(std::current_exception()));
  }
  // Drops only this reference; an encode still running on the pool holds its own.
  _encoder.reset();
  _log_debug("- RTP finished");
  _rtp_exited.set();
}

Awaitable<void> RTCRtpSender::_run_rtcp() {
  _log_debug("- RTCP started");
  _rtcp_started.set();

  std::exception_ptr failure;
  try {
    while (true) {
      // The first report follows a wait too. The random part keeps senders from reporting in step.
      co_await sleep(0.5 + random_uniform(_random));

      // RFC 3550 lets the sender's packet and octet counts wrap around 2^32.
      RtcpSrPacket sr;
      sr.ssrc = _ssrc;
      sr.sender_info.ntp_timestamp = _ntp_timestamp;
      sr.sender_info.rtp_timestamp = _rtp_timestamp;
      sr.sender_info.packet_count = static_cast<uint32_t>(_packet_count & 0xFFFFFFFFu);
      sr.sender_info.octet_count = static_cast<uint32_t>(_octet_count & 0xFFFFFFFFu);
      std::vector<AnyRtcpPacket> packets{sr};
      // The middle 32 bits of the NTP time, which the far end echoes as lsr: 0x1122334455667788
      // gives 0x33445566. The monotonic time beside it keeps wall-clock changes out of the round
      // trip.
      _lsr = static_cast<uint32_t>((_ntp_timestamp >> 16) & 0xFFFFFFFFu);
      _lsr_time = seconds_of((_clock ? *_clock : system_clock()).monotonic());

      if (_cname) {
        RtcpSdesPacket sdes;
        sdes.chunks.push_back(RtcpSourceInfo{
            _ssrc, {{static_cast<uint8_t>(RTCP_SDES_CNAME), Bytes(_cname->begin(), _cname->end())}}});
        packets.emplace_back(std::move(sdes));
      }
      co_await _send_rtcp(std::move(packets));
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (is_cancellation(failure)) {
    // Stopped: say goodbye. The cancel has been absorbed, so the send can be awaited.
    co_await reset_cancellation();
    std::exception_ptr bye_failure;
    std::vector<AnyRtcpPacket> bye{RtcpByePacket{{_ssrc}}};
    try {
      co_await _send_rtcp(std::move(bye));
    } catch (...) {
      bye_failure = std::current_exception();
    }
    if (bye_failure && !is_cancellation(bye_failure)) _log_warning("{}", describe_failure(bye_failure));
  } else {
    // Any other end must still set the exited event, or stop would wait for ever.
    _log_warning("{}", describe_failure(failure));
  }
  _log_debug("- RTCP finished");
  _rtcp_exited.set();
}

// Joins the packets into one compound datagram in the given order, so the sender report stays
// first. A ConnectionError is swallowed, which lets the RTCP task carry on where the RTP task
// would end.
Awaitable<void> RTCRtpSender::_send_rtcp(std::vector<AnyRtcpPacket> packets) {
  Bytes payload;
  for (const auto& packet : packets) {
    _log_debug("> {}", lazy([&] { return to_string(packet); }));
    auto bytes = serialize(packet);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
  }
  auto transport = _transport;
  try {
    co_await transport->_send_rtp(std::move(payload));
  } catch (const ConnectionError&) {
  }
}

}  // namespace quorvel::rtc
