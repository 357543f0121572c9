/*
 * Runs a WebRTC peer connection for audio and video: it builds and applies offers and answers,
 * brings up ICE and DTLS and starts senders and receivers. Setting a description updates the
 * transceivers and queues a connect() task; the one that finds both local candidates and remote
 * parameters starts the media. Each transceiver begins with its own transport, and a BUNDLE group
 * moves its members onto the first one's. The connection, ICE and gathering states are recomputed
 * from the transports as these change. Background tasks and event callbacks check the _alive
 * token, because the connection can be destroyed while they wait.
 */
#include "rtc/rtcpeerconnection.h"

#include <algorithm>
#include <cctype>

#include "foundation/escape.h"
#include "foundation/log.h"
#include "rtc/clock.h"
#include "rtc/codecs.h"

namespace quorvel::rtc {

namespace {

const std::string DISCARD_HOST = "0.0.0.0";
constexpr int DISCARD_PORT = 9;

std::shared_ptr<spdlog::logger>& lg() {
  static auto logger = get_logger("aiortc.rtcpeerconnection");
  return logger;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives integers and strings the same text form, so a parameter held as the number 1 equals one
// held as the text "1". A missing key or a value of another type gives the fallback.
std::string param_text(const ParametersDict& p, const std::string& key, const std::string& fallback) {
  const ParameterValue* v = p.find(key);
  if (!v) return fallback;
  if (auto i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
  if (auto t = std::get_if<std::string>(v)) return *t;
  return fallback;
}

bool is_dynamic_payload_type(int pt) { return pt >= 96 && pt <= 127; }

// Takes the lowest number whose text is not in mids and adds it, so repeated calls with the same
// set differ: {"0", "audio"} gives "1", then "2".
std::string allocate_mid(std::set<std::string>& mids) {
  for (int i = 0;; ++i) {
    std::string mid = std::to_string(i);
    if (mids.insert(mid).second) return mid;
  }
}

// The track id of an m-line's "a=msid:<stream> <track>" when its stream is announced.
std::optional<std::string> webrtc_track_id(const SessionDescription& description,
                                           const MediaDescription& media) {
  // For "s1 t1 extra" the stream is s1 and the track t1. The id counts only if a WMS group lists
  // s1 or *; otherwise the remote track is created without one.
  if (!media.msid || media.msid->find(' ') == std::string::npos) return std::nullopt;
  const auto space = media.msid->find(' ');
  const std::string stream = media.msid->substr(0, space);
  std::string track = media.msid->substr(space + 1);
  if (auto sp = track.find(' '); sp != std::string::npos) track = track.substr(0, sp);
  for (const auto& group : description.msid_semantic) {
    if (group.semantic != "WMS") continue;
    for (const auto& item : group.items)
      if (item == stream || item == "*") return track;
  }
  return std::nullopt;
}

std::string session_origin() {
  const auto ntp_seconds = std::to_string(current_ntp_time() >> 32);
  return "- " + ntp_seconds + " " + ntp_seconds + " IN IP4 0.0.0.0";
}

// Runs a coroutine event handler; its failure goes to the connection's "error" event while
// the connection exists.
Awaitable<void> run_handler(Awaitable<void> handler, std::weak_ptr<bool> alive,
                            std::function<void(std::exception_ptr)> report) {
  // Cancellation passes through so that the task ends as cancelled. report uses a raw pointer to
  // the connection, so alive has to be checked before it is called.
  try {
    co_await std::move(handler);
  } catch (...) {
    auto e = std::current_exception();
    if (is_cancellation(e)) throw;
    if (alive.lock()) report(e);
  }
}

// The parameters are taken by value so that they live in the coroutine frame: receiver and packet
// stay valid however long the handling is suspended. A null receiver drops the packet.
Awaitable<void> deliver_rtp(std::shared_ptr<RTCRtpReceiver> receiver, RtpPacket packet,
                            int64_t arrival_time_ms) {
  if (receiver) co_await receiver->_handle_rtp_packet(std::move(packet), arrival_time_ms);
}

Awaitable<void> deliver_rtcp(std::shared_ptr<RTCRtpReceiver> receiver, std::shared_ptr<RTCRtpSender> sender,
                             AnyRtcpPacket packet) {
  if (receiver) co_await receiver->_handle_rtcp_packet(packet);
  if (sender) co_await sender->_handle_rtcp_packet(packet);
}

// Waits for a task to end, whatever its outcome.
Awaitable<void> settle(Task<void> task) {
  if (!task.valid() || task.done()) co_return;
  try {
    co_await task.wait();
  } catch (...) {
    // the task's own failure or cancel is its business; a cancel of the waiter is not
    if (!task.done()) throw;
  }
}

// Stops what a connection destroyed without close() left running.
Awaitable<void> teardown(std::vector<std::shared_ptr<RTCRtpTransceiver>> transceivers,
                         std::vector<std::shared_ptr<PeerRtpTransport>> transports) {
  // The vectors keep the objects alive after the connection is gone. Transceivers stop before the
  // transports they use, and DTLS stops before the ICE transport below it. A failure is logged and
  // the loop goes on with the next object.
  for (auto& t : transceivers) {
    try {
      if (!t->stopped()) co_await t->stop();
    } catch (const std::exception& e) {
      QLOG_DEBUG(lg(), "RTCPeerConnection() transceiver stop failed: {}", e.what());
    }
  }
  for (auto& t : transports) {
    try {
      co_await t->stop();
      co_await t->dtls()->stop();
      co_await t->ice()->stop();
    } catch (const std::exception& e) {
      QLOG_DEBUG(lg(), "RTCPeerConnection() transport stop failed: {}", e.what());
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Codec negotiation

std::vector<RTCRtpCodecParameters> filter_preferred_codecs(
    const std::vector<RTCRtpCodecParameters>& codecs, const std::vector<RTCRtpCodecCapability>& preferred) {
  // The result follows the order of preferred. An RTX entry there is only a switch: when present,
  // each kept codec is followed by the RTX codec whose apt names its payload type. VP8 on 97 and
  // RTX on 98 with apt 97 give 97, 98, or just 97 if RTX is not among the preferred.
  if (preferred.empty()) return codecs;
  std::vector<RTCRtpCodecParameters> rtx_codecs;
  for (const auto& c : codecs)
    if (is_rtx(c)) rtx_codecs.push_back(c);
  const bool rtx_enabled =
      std::any_of(preferred.begin(), preferred.end(), [](const auto& p) { return is_rtx(p); });

  std::vector<RTCRtpCodecParameters> filtered;
  for (const auto& pref : preferred) {
    if (is_rtx(pref)) continue;
    for (const auto& codec : codecs) {
      if (lower(codec.mimeType) == lower(pref.mimeType) && codec.parameters == pref.parameters) {
        filtered.push_back(codec);
        if (rtx_enabled) {
          for (const auto& rtx : rtx_codecs) {
            if (rtx.parameters.get_int("apt") == codec.payloadType) {
              filtered.push_back(rtx);
              break;
            }
          }
        }
        break;
      }
    }
  }
  return filtered;
}

// For H.264 the packetization mode and the first two hex digits of profile-level-id must match;
// the other digits are ignored, so 42E01F and 42001f fit together. Absent parameters take the
// defaults, mode 0 and 42E01F.
bool is_codec_compatible(const RTCRtpCodecParameters& a, const RTCRtpCodecParameters& b) {
  if (lower(a.mimeType) != lower(b.mimeType) || a.clockRate != b.clockRate) return false;
  if (lower(a.mimeType) == "video/h264") {
    // Without a profile-level-id, "constrained baseline level 3.1" is meant.
    auto profile = [](const RTCRtpCodecParameters& c) {
      return lower(param_text(c.parameters, "profile-level-id", "42E01F")).substr(0, 2);
    };
    return param_text(a.parameters, "packetization-mode", "0") ==
               param_text(b.parameters, "packetization-mode", "0") &&
           profile(a) == profile(b);
  }
  return true;
}

// Follows the order of the remote list and takes the first compatible local codec for each entry.
// The result is the local codec with the remote payload type if that lies in 96..127; otherwise
// the local number stays. common_base remembers accepted codecs by payload type, so an RTX entry
// needs its base earlier in the remote list.
std::vector<RTCRtpCodecParameters> find_common_codecs(
    const std::vector<RTCRtpCodecParameters>& local_codecs,
    const std::vector<RTCRtpCodecParameters>& remote_codecs) {
  std::vector<RTCRtpCodecParameters> common;
  std::map<int, RTCRtpCodecParameters> common_base;
  for (const auto& c : remote_codecs) {
    if (is_rtx(c)) {
      // RTX only for a base codec that was accepted.
      auto apt = c.parameters.get_int("apt");
      if (apt) {
        auto it = common_base.find(static_cast<int>(*apt));
        if (it != common_base.end() && c.clockRate == it->second.clockRate) common.push_back(c);
      }
      continue;
    }
    for (const auto& local : local_codecs) {
      if (!is_codec_compatible(local, c)) continue;
      RTCRtpCodecParameters codec = local;
      if (c.payloadType && is_dynamic_payload_type(*c.payloadType)) codec.payloadType = c.payloadType;
      std::vector<RTCRtcpFeedback> feedback;
      for (const auto& fb : codec.rtcpFeedback)
        if (std::find(c.rtcpFeedback.begin(), c.rtcpFeedback.end(), fb) != c.rtcpFeedback.end())
          feedback.push_back(fb);
      codec.rtcpFeedback = std::move(feedback);
      common.push_back(codec);
      common_base[codec.payloadType.value_or(-1)] = codec;
      break;
    }
  }
  return common;
}

std::vector<RTCRtpHeaderExtensionParameters> find_common_header_extensions(
    const std::vector<RTCRtpHeaderExtensionParameters>& local_extensions,
    const std::vector<RTCRtpHeaderExtensionParameters>& remote_extensions) {
  std::vector<RTCRtpHeaderExtensionParameters> common;
  for (const auto& rx : remote_extensions)
    for (const auto& lx : local_extensions)
      if (lx.uri == rx.uri) common.push_back(rx);
  return common;
}

// ---------------------------------------------------------------------------------------------
// PeerRtpTransport

PeerRtpTransport::PeerRtpTransport(Loop& loop, std::shared_ptr<RTCDtlsTransport> dtls)
    : _loop(loop), _dtls(std::move(dtls)) {
  hook();
}

// The DTLS transport is shared and may live longer, so its callbacks, which capture this, have to
// be cleared.
PeerRtpTransport::~PeerRtpTransport() { unhook(); }

// Routes what the DTLS transport receives. It hands over raw pointers, which are turned into
// shared_ptr before the coroutine starts, so a receiver or sender can't disappear while its
// handler waits; an unknown one becomes null and the packet is dropped. Each RTP or RTCP delivery
// also stamps _last_received_s, which watch_media reads.
void PeerRtpTransport::hook() {
  _dtls->on_rtp = [this](RTCRtpReceiver* receiver, const RtpPacket& packet, int64_t arrival_time_ms) {
    _last_received_s = _loop.time();
    return deliver_rtp(shared_receiver(receiver), packet, arrival_time_ms);
  };
  _dtls->on_rtcp_for_receiver = [this](RTCRtpReceiver* receiver, const AnyRtcpPacket& packet) {
    _last_received_s = _loop.time();
    return deliver_rtcp(shared_receiver(receiver), nullptr, packet);
  };
  _dtls->on_rtcp_for_sender = [this](RTCRtpSender* sender, const AnyRtcpPacket& packet) {
    _last_received_s = _loop.time();
    return deliver_rtcp(nullptr, shared_sender(sender), packet);
  };
  _dtls->on_receiver_disconnect = [this](RTCRtpReceiver* receiver) {
    if (auto r = shared_receiver(receiver)) r->_handle_disconnect();
  };
}

void PeerRtpTransport::unhook() {
  _dtls->on_rtp = nullptr;
  _dtls->on_rtcp_for_receiver = nullptr;
  _dtls->on_rtcp_for_sender = nullptr;
  _dtls->on_receiver_disconnect = nullptr;
}

// Holds weak references, so knowing an object doesn't keep it alive. Needed for each receiver and
// sender that uses this transport, including those moved here by BUNDLE: without it their packets
// would find no owner.
void PeerRtpTransport::_know(const std::shared_ptr<RTCRtpReceiver>& receiver,
                             const std::shared_ptr<RTCRtpSender>& sender) {
  _known_receivers.push_back(receiver);
  _known_senders.push_back(sender);
}

std::shared_ptr<RTCRtpReceiver> PeerRtpTransport::shared_receiver(RTCRtpReceiver* receiver) const {
  for (const auto& w : _known_receivers)
    if (auto r = w.lock(); r && r.get() == receiver) return r;
  return nullptr;
}

std::shared_ptr<RTCRtpSender> PeerRtpTransport::shared_sender(RTCRtpSender* sender) const {
  for (const auto& w : _known_senders)
    if (auto s = w.lock(); s && s.get() == sender) return s;
  return nullptr;
}

void PeerRtpTransport::_register_rtp_receiver(RTCRtpReceiver* receiver,
                                              const RTCRtpReceiveParameters& parameters) {
  _dtls->_register_rtp_receiver(receiver, parameters);
}

void PeerRtpTransport::_unregister_rtp_receiver(RTCRtpReceiver* receiver) {
  _dtls->_unregister_rtp_receiver(receiver);
}

void PeerRtpTransport::_register_rtp_sender(RTCRtpSender* sender, const RTCRtpSendParameters& parameters) {
  // The sending parameters carry the SSRC in the RTCP part; the DTLS transport routes
  // feedback to senders by their encodings' SSRCs.
  RTCRtpSendParameters routed = parameters;
  const bool listed = std::any_of(routed.encodings.begin(), routed.encodings.end(),
                                  [sender](const auto& e) { return e.ssrc == sender->_ssrc; });
  // local_rtp sets no encodings, so for its parameters the entry is added here. The change is made
  // to a copy and the caller's parameters stay as they are.
  if (!listed) {
    RTCRtpEncodingParameters encoding;
    encoding.ssrc = sender->_ssrc;
    if (!routed.codecs.empty()) encoding.payloadType = routed.codecs.front().payloadType.value_or(0);
    routed.encodings.push_back(encoding);
  }
  _dtls->_register_rtp_sender(sender, routed);
}

void PeerRtpTransport::_unregister_rtp_sender(RTCRtpSender* sender) { _dtls->_unregister_rtp_sender(sender); }

// The hook can swallow RTP only; RTCP is sent regardless. The caller can't tell a dropped packet
// from a sent one.
Awaitable<void> PeerRtpTransport::_send_rtp(std::vector<uint8_t> data) {
  if (drop_outgoing_rtp && !is_rtcp(data) && drop_outgoing_rtp(data)) co_return;
  co_await _dtls->_send_rtp(std::move(data));
}

// Only detaches the callbacks; close(), teardown and the bundling code stop the DTLS and ICE
// transports after it.
Awaitable<void> PeerRtpTransport::stop() {
  unhook();
  co_return;
}

// ---------------------------------------------------------------------------------------------
// RTCPeerConnection

namespace {
Loop& loop_of(const RTCPeerConnection::Options& options) {
  if (options.loop) return *options.loop;
  if (Loop* current = Loop::current()) return *current;
  throw InvalidStateError("RTCPeerConnection needs a running event loop");
}
}  // namespace

RTCPeerConnection::RTCPeerConnection(RTCConfiguration configuration, Options options)
    : _loop(loop_of(options)),
      _options(std::move(options)),
      _configuration(std::move(configuration)),
      _certificates{RTCCertificate::generateCertificate()},
      _cname(uuid4()),
      _stream_id(uuid4()) {
  // The callbacks below are stored in the events and capture this. The weak token tells them
  // whether the connection still exists, and they do nothing once the destructor has cleared it.
  auto alive = std::weak_ptr<bool>(_alive);
  auto report = [this, alive](std::exception_ptr e) {
    if (alive.lock()) report_error(e);
  };
  auto spawn = [this, alive](Awaitable<void> aw) {
    if (alive.lock()) spawn_handler(std::move(aw));
  };
  for (auto* event : {&on_connectionstatechange, &on_iceconnectionstatechange, &on_icegatheringstatechange,
                      &on_signalingstatechange}) {
    event->_report = report;
    event->_spawn = spawn;
  }
  on_track._report = report;
  on_track._spawn = spawn;
  // A failing "error" handler has nowhere further to go.
  on_error._report = [](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      QLOG_ERROR(lg(), "RTCPeerConnection() error handler failed: {}", ex.what());
    } catch (...) {
    }
  };
  on_error._spawn = spawn;
}

// A destructor can't wait, so it clears the token, detaches the handlers that capture this and
// only requests cancellation of the tasks. If connect() or watch_media() resumes later, it sees
// the expired token and returns without touching members.
RTCPeerConnection::~RTCPeerConnection() {
  *_alive = false;
  _alive.reset();
  for (auto& t : _all_transports) {
    t->dtls()->on_statechange.disconnect_all();
    t->ice()->on_statechange.disconnect_all();
    t->ice()->iceGatherer()->on_statechange.disconnect_all();
  }
  for (auto& task : _connect_tasks)
    if (!task.done()) task.cancel();
  if (_watch_task.valid() && !_watch_task.done()) _watch_task.cancel();
  // A closed loop could not run the teardown task, so none is created then.
  if (!_isClosed && !_loop.is_closed()) {
    // Not closed by its owner: the rest is stopped on the loop's next turns.
    QLOG_DEBUG(lg(), "RTCPeerConnection() destroyed without close()");
    create_task(_loop, teardown(_transceivers, _all_transports));
  }
}

void RTCPeerConnection::report_error(std::exception_ptr error) { on_error.emit(error); }

// Finished tasks are removed first so that the list doesn't grow with each event. run_handler
// tests the token before it uses report, whose captured this could otherwise dangle.
void RTCPeerConnection::spawn_handler(Awaitable<void> handler) {
  std::erase_if(_handler_tasks, [](const Task<void>& t) { return t.done(); });
  auto alive = std::weak_ptr<bool>(_alive);
  auto report = [this](std::exception_ptr e) { report_error(e); };
  _handler_tasks.push_back(create_task(_loop, run_handler(std::move(handler), alive, report)));
}

void RTCPeerConnection::assert_not_closed() const {
  if (_isClosed) throw InvalidStateError("RTCPeerConnection is closed");
}

std::optional<RTCSessionDescription> RTCPeerConnection::localDescription() const {
  if (const auto* d = local()) return RTCSessionDescription(d->str(), d->type.value_or("offer"));
  return std::nullopt;
}

std::optional<RTCSessionDescription> RTCPeerConnection::remoteDescription() const {
  if (const auto* d = remote()) return RTCSessionDescription(d->str(), d->type.value_or("offer"));
  return std::nullopt;
}

// The pending description wins over the current one. The pointer refers to a member and is valid
// only until that member is replaced, so it must not be kept across a co_await.
const SessionDescription* RTCPeerConnection::local() const {
  if (_pendingLocalDescription) return &*_pendingLocalDescription;
  if (_currentLocalDescription) return &*_currentLocalDescription;
  return nullptr;
}

const SessionDescription* RTCPeerConnection::remote() const {
  if (_pendingRemoteDescription) return &*_pendingRemoteDescription;
  if (_currentRemoteDescription) return &*_currentRemoteDescription;
  return nullptr;
}

// sdpMid decides when both keys are given. A bundled transceiver is passed over, as its transport
// belongs to the first one of the group. A candidate that matches no transceiver is ignored
// without an error.
Awaitable<void> RTCPeerConnection::addIceCandidate(RTCIceCandidate candidate) {
  if (!candidate.sdpMid && !candidate.sdpMLineIndex)
    throw ValueError("Candidate must have either sdpMid or sdpMLineIndex");
  for (const auto& t : _transceivers) {
    const bool match =
        candidate.sdpMid ? candidate.sdpMid == t->mid() : candidate.sdpMLineIndex == t->_get_mline_index();
    if (match && !t->_bundled) {
      t->_transport->ice()->addRemoteCandidate(candidate);
      co_return;
    }
  }
  co_return;
}

// Reuses a transceiver of the same kind whose sender has no track, for instance one made for a
// remote offer, and adds sending to its direction. Otherwise a new sendrecv transceiver is
// created. A track may have one sender at most, compared by pointer.
std::shared_ptr<RTCRtpSender> RTCPeerConnection::addTrack(std::shared_ptr<MediaStreamTrack> track) {
  assert_not_closed();
  if (!track || (track->kind != "audio" && track->kind != "video"))
    throw ValueError("Invalid track kind \"" + (track ? track->kind : std::string()) + "\"");
  for (const auto& sender : getSenders())
    if (sender->track() == track) throw InvalidAccessError("Track already has a sender");
  for (const auto& t : _transceivers) {
    if (t->kind() == track->kind && !t->sender()->track()) {
      t->sender()->replaceTrack(track);
      t->setDirection(or_direction(t->direction(), "sendonly"));
      return t->sender();
    }
  }
  return create_transceiver("sendrecv", track->kind, track)->sender();
}

std::shared_ptr<RTCRtpTransceiver> RTCPeerConnection::addTransceiver(const std::string& kind,
                                                                     const std::string& direction) {
  // The arguments are checked before create_transceiver, which at once builds a transport and
  // updates the states; a refused call leaves the connection as it was.
  assert_not_closed();
  if (kind != "audio" && kind != "video") throw ValueError("Invalid track kind \"" + kind + "\"");
  if (std::find(DIRECTIONS.begin(), DIRECTIONS.end(), direction) == DIRECTIONS.end())
    throw ValueError("Invalid direction \"" + direction + "\"");
  return create_transceiver(direction, kind, nullptr);
}

std::shared_ptr<RTCRtpTransceiver> RTCPeerConnection::addTransceiver(std::shared_ptr<MediaStreamTrack> track,
                                                                     const std::string& direction) {
  assert_not_closed();
  if (!track) throw ValueError("Invalid track");
  if (track->kind != "audio" && track->kind != "video")
    throw ValueError("Invalid track kind \"" + track->kind + "\"");
  if (std::find(DIRECTIONS.begin(), DIRECTIONS.end(), direction) == DIRECTIONS.end())
    throw ValueError("Invalid direction \"" + direction + "\"");
  for (const auto& sender : getSenders())
    if (sender->track() == track) throw InvalidAccessError("Track already has a sender");
  return create_transceiver(direction, track->kind, track);
}

Awaitable<void> RTCPeerConnection::close() {
  if (_isClosed) co_return;
  // Set before the first co_await: a second close() returns at once, watch_media leaves its loop,
  // and the connection and ICE states are computed as "closed" from here on.
  _isClosed = true;
  set_signaling_state("closed");

  // stop senders / receivers
  for (const auto& t : _transceivers) {
    if (t->stopped()) continue;
    try {
      co_await t->stop();
    } catch (const Error& e) {
      QLOG_DEBUG(lg(), "RTCPeerConnection() transceiver stop failed: {}", e.what());
    }
  }
  // stop transports
  for (const auto& t : _all_transports) {
    co_await t->stop();
    // DTLS and ICE each have their own try, so a failing DTLS stop doesn't leave ICE running.
    try {
      co_await t->dtls()->stop();
    } catch (const Error& e) {
      QLOG_DEBUG(lg(), "RTCPeerConnection() DTLS stop failed: {}", e.what());
    }
    try {
      co_await t->ice()->stop();
    } catch (const Error& e) {
      QLOG_DEBUG(lg(), "RTCPeerConnection() ICE stop failed: {}", e.what());
    }
  }
  // tasks of our own
  for (auto& task : _connect_tasks) {
    // After the cancel the task is awaited, so it no longer uses the connection when close()
    // returns.
    if (!task.done()) task.cancel();
    co_await settle(task);
  }
  if (_watch_task.valid()) {
    if (!_watch_task.done()) _watch_task.cancel();
    co_await settle(_watch_task);
  }

  // The states must be refreshed before the handlers are disconnected, or nobody would hear of
  // "closed".
  update_ice_gathering_state();
  update_ice_connection_state();
  update_connection_state();

  // no more events will be emitted
  on_connectionstatechange.disconnect_all();
  on_iceconnectionstatechange.disconnect_all();
  on_icegatheringstatechange.disconnect_all();
  on_signalingstatechange.disconnect_all();
  on_track.disconnect_all();
  on_error.disconnect_all();
}

Awaitable<RTCSessionDescription> RTCPeerConnection::createAnswer() { co_return answer_now(); }

// Answers the remote offer section by section in its order, since validate compares kinds and mids
// pairwise. Codecs and header extensions are those setRemoteDescription negotiated, so that has to
// run first; the state check enforces it.
RTCSessionDescription RTCPeerConnection::answer_now() {
  assert_not_closed();
  if (_signalingState != "have-remote-offer" && _signalingState != "have-local-pranswer")
    throw InvalidStateError("Cannot create answer in signaling state \"" + _signalingState + "\"");

  SessionDescription description;
  description.origin = session_origin();
  description.msid_semantic.push_back(GroupDescription{"WMS", {"*"}});
  description.type = "answer";

  for (const auto& remote_m : remote()->media) {
    auto transceiver = transceiver_by_mid(remote_m.rtp.muxId);
    if (!transceiver) throw OperationError("No transceiver for media " + remote_m.rtp.muxId);
    // The direction is what both sides allow: the transceiver's own, narrowed by the one taken
    // from the offer.
    auto media = media_for_transceiver(
        *transceiver,
        and_direction(transceiver->direction(), transceiver->_offerDirection.value_or("inactive")),
        *transceiver->mid());
    const auto& role = transceiver->_transport->dtls()->_role();
    // With the role still open this side becomes the DTLS client, because an answer must name one.
    media.dtls->role = role == "auto" ? "client" : role;
    description.media.push_back(std::move(media));
  }
  GroupDescription bundle{"BUNDLE", {}};
  for (const auto& media : description.media) bundle.items.push_back(media.rtp.muxId);
  description.group.push_back(bundle);
  return RTCSessionDescription(description.str(), "answer");
}

Awaitable<RTCSessionDescription> RTCPeerConnection::createOffer() { co_return offer_now(); }

// The mids chosen here for new sections aren't stored in the transceivers. setLocalDescription
// finds each transceiver by the m-line index set here and gives it its mid, so new sections must
// pass through this function before they can be applied.
RTCSessionDescription RTCPeerConnection::offer_now() {
  assert_not_closed();
  if (_transceivers.empty())
    throw InvalidStateError("Cannot create an offer with no media and no data channels");

  // offer codecs
  for (const auto& t : _transceivers) {
    // Each offer starts again from the supported codecs, filtered by preference;
    // setRemoteDescription later narrows them to those in common.
    t->_codecs = filter_preferred_codecs(CODECS.at(t->kind()), t->_preferred_codecs);
    t->_headerExtensions = HEADER_EXTENSIONS.at(t->kind());
  }
  // A copy, so an offer that is never applied uses up no mids.
  auto mids = _seenMids;

  SessionDescription description;
  description.origin = session_origin();
  description.msid_semantic.push_back(GroupDescription{"WMS", {"*"}});
  description.type = "offer";

  // existing transceivers
  const std::vector<MediaDescription> no_media;
  const auto& local_media = local() ? local()->media : no_media;
  const auto& remote_media = remote() ? remote()->media : no_media;
  const std::size_t existing = std::max(local_media.size(), remote_media.size());
  for (std::size_t i = 0; i < existing; ++i) {
    // Sections known from an earlier description come first and in their old order, since m-lines
    // must not be reordered between offers. The local list is used as far as it goes, then the
    // remote one.
    const MediaDescription& m = i < local_media.size() ? local_media[i] : remote_media[i];
    auto transceiver = transceiver_by_mid(m.rtp.muxId);
    if (!transceiver) continue;
    transceiver->_set_mline_index(static_cast<int>(i));
    description.media.push_back(media_for_transceiver(*transceiver, transceiver->direction(), m.rtp.muxId));
  }
  // new transceivers
  for (const auto& t : _transceivers) {
    // A transceiver without a mid hasn't been in an applied description yet. Its section goes
    // after the existing ones: with two of those it gets index 2.
    if (t->mid() || t->stopped()) continue;
    t->_set_mline_index(static_cast<int>(description.media.size()));
    description.media.push_back(media_for_transceiver(*t, t->direction(), allocate_mid(mids)));
  }

  GroupDescription bundle{"BUNDLE", {}};
  for (const auto& media : description.media) bundle.items.push_back(media.rtp.muxId);
  description.group.push_back(bundle);
  return RTCSessionDescription(description.str(), "offer");
}

std::vector<std::shared_ptr<RTCRtpReceiver>> RTCPeerConnection::getReceivers() const {
  std::vector<std::shared_ptr<RTCRtpReceiver>> out;
  for (const auto& t : _transceivers) out.push_back(t->receiver());
  return out;
}

std::vector<std::shared_ptr<RTCRtpSender>> RTCPeerConnection::getSenders() const {
  std::vector<std::shared_ptr<RTCRtpSender>> out;
  for (const auto& t : _transceivers) out.push_back(t->sender());
  return out;
}

Awaitable<RTCStatsReport> RTCPeerConnection::getStats() {
  RTCStatsReport merged;
  for (const auto& sender : getSenders()) {
    auto report = co_await sender->getStats();
    merged.update(*report);
  }
  for (const auto& receiver : getReceivers()) {
    auto report = co_await receiver->getStats();
    merged.update(*report);
  }
  co_return merged;
}

// Applies a local offer or answer: check, signaling state, mids, roles, directions, gathering,
// then a connection attempt. The description is stored last, completed with the candidates found.
Awaitable<void> RTCPeerConnection::setLocalDescription(RTCSessionDescription sessionDescription) {
  QLOG_DEBUG(lg(), "RTCPeerConnection() setLocalDescription({})\n{}", sessionDescription.type,
             sessionDescription.sdp);
  auto description = SessionDescription::parse(sessionDescription.sdp);
  description.type = sessionDescription.type;
  // Must precede set_signaling_state, since it judges the type against the state before the
  // change.
  validate(description, true);

  // update signaling state
  if (description.type == "offer")
    set_signaling_state("have-local-offer");
  else if (description.type == "answer")
    set_signaling_state("stable");

  // assign MID
  for (std::size_t i = 0; i < description.media.size(); ++i) {
    const auto& mid = description.media[i].rtp.muxId;
    _seenMids.insert(mid);
    auto transceiver = transceiver_by_mline(static_cast<int>(i));
    if (!transceiver) throw ValueError("Media section " + std::to_string(i) + " has no transceiver");
    transceiver->_set_mid(mid);
  }

  // ICE role: the offerer controls
  if (description.type == "offer") {
    for (const auto& t : _all_transports) {
      // insert() succeeds only the first time, so a later offer doesn't change the ICE role of a
      // transport that already has one.
      if (_ice_role_set.insert(t.get()).second) t->ice()->set_role("controlling");
    }
  }

  // DTLS role
  if (description.type == "answer") {
    for (std::size_t i = 0; i < description.media.size(); ++i) {
      // The loop that assigned the mids has already thrown for a section without a transceiver, so
      // this lookup isn't null.
      auto transceiver = transceiver_by_mline(static_cast<int>(i));
      transceiver->_transport->dtls()->_set_role(description.media[i].dtls->role);
    }
  }

  // configure direction
  for (const auto& t : _transceivers) {
    // An offer alone settles nothing: the current direction changes only when an answer fixes both
    // sides.
    if (description.type == "answer" || description.type == "pranswer")
      t->_currentDirection = and_direction(t->direction(), t->_offerDirection.value_or("inactive"));
  }

  // gather candidates
  for (const auto& t : transports()) co_await t->ice()->iceGatherer()->gather();
  // Candidates and addresses are known only after gathering, so the parsed description is
  // completed here and localDescription() shows them.
  for (std::size_t i = 0; i < description.media.size(); ++i) {
    auto transceiver = transceiver_by_mline(static_cast<int>(i));
    add_transport_description(description.media[i], *transceiver->_transport);
  }

  // connect
  _connect_tasks.push_back(create_task(_loop, connect(_connect_tasks.size())));

  // replace description
  if (description.type == "answer") {
    // An answer becomes the current description and clears the pending one; an offer stays
    // pending, which is where local() looks first.
    _currentLocalDescription = std::move(description);
    _pendingLocalDescription.reset();
  } else {
    _pendingLocalDescription = std::move(description);
  }
}

// Applies a remote offer or answer in stages: for each section the transceiver, codecs, direction
// and roles, then bundling, candidates, track events and a connection attempt. Candidates wait
// until after bundling so that none goes to a transport about to be stopped.
Awaitable<void> RTCPeerConnection::setRemoteDescription(RTCSessionDescription sessionDescription) {
  QLOG_DEBUG(lg(), "RTCPeerConnection() setRemoteDescription({})\n{}",
             escape_control(sessionDescription.type), escape_control(sessionDescription.sdp));
  auto description = SessionDescription::parse(sessionDescription.sdp);
  description.type = sessionDescription.type;
  validate(description, false);

  std::vector<std::pair<std::shared_ptr<PeerRtpTransport>, std::size_t>> iceCandidates;
  std::vector<std::shared_ptr<RTCRtpTransceiver>> trackEvents;
  for (std::size_t i = 0; i < description.media.size(); ++i) {
    auto& media = description.media[i];
    _seenMids.insert(media.rtp.muxId);
    if (media.kind != "audio" && media.kind != "video") continue;

    // find transceiver
    std::shared_ptr<RTCRtpTransceiver> transceiver;
    // A local transceiver without a mid may be taken over, so a track added before the offer
    // arrives can serve its section. Once a mid is set, it has to match.
    for (const auto& t : _transceivers)
      if (t->kind() == media.kind && (!t->mid() || *t->mid() == media.rtp.muxId)) transceiver = t;
    if (!transceiver) transceiver = create_transceiver("recvonly", media.kind, nullptr);
    if (!transceiver->mid()) {
      transceiver->_set_mid(media.rtp.muxId);
      transceiver->_set_mline_index(static_cast<int>(i));
    }

    // negotiate codecs
    auto common = filter_preferred_codecs(find_common_codecs(CODECS.at(media.kind), media.rtp.codecs),
                                          transceiver->_preferred_codecs);
    if (common.empty())
      throw OperationError("Failed to set remote " + media.kind + " description send parameters");
    transceiver->_codecs = std::move(common);
    transceiver->_headerExtensions =
        find_common_header_extensions(HEADER_EXTENSIONS.at(media.kind), media.rtp.headerExtensions);

    // configure direction
    const auto direction = reverse_direction(media.direction.value_or("sendrecv"));
    if (description.type == "answer" || description.type == "pranswer")
      transceiver->_currentDirection = direction;
    else
      transceiver->_offerDirection = direction;

    // remote stream track
    if ((direction == "recvonly" || direction == "sendrecv") && !transceiver->receiver()->track()) {
      // The receiver keeps its track, so a later description brings no second track and no second
      // on_track event.
      transceiver->receiver()->_track =
          std::make_shared<RemoteStreamTrack>(media.kind, webrtc_track_id(description, media));
      trackEvents.push_back(transceiver);
    }

    // transport parameters
    _remoteDtls[transceiver.get()] = *media.dtls;
    // Stored for connect(), which runs as a task of its own, under the transceiver's address as
    // key.
    _remoteIce[transceiver.get()] = media.ice;
    auto transport = transceiver->_transport;
    iceCandidates.emplace_back(transport, i);

    // The side that receives the offer is controlled, except towards an ICE-lite peer, which
    // leaves the controlling role to the full agent. As in setLocalDescription, the role is set
    // once per transport.
    if (description.type == "offer" && _ice_role_set.insert(transport.get()).second)
      transport->ice()->set_role(media.ice.iceLite ? "controlling" : "controlled");
    // The two ends need opposite DTLS roles: a peer that answers as client makes this side the
    // server.
    if (description.type == "answer")
      transport->dtls()->_set_role(media.dtls->role == "client" ? "server" : "client");
  }

  // bundled media share the first media's transport
  for (const auto& group : description.group) {
    // Only the first BUNDLE group with items is applied. Its first mid names the transport that
    // stays; the other members are moved over and their old transports collected for stopping.
    if (group.semantic != "BUNDLE" || group.items.empty()) continue;
    auto master_transceiver = transceiver_by_mid(group.items.front());
    if (!master_transceiver) break;
    auto master = master_transceiver->_transport;
    std::vector<std::shared_ptr<PeerRtpTransport>> old;
    for (const auto& t : _transceivers) {
      if (!t->mid() || t->_bundled || t->_transport == master) continue;
      if (std::find(group.items.begin() + 1, group.items.end(), *t->mid()) == group.items.end()) continue;
      old.push_back(t->_transport);
      t->receiver()->setTransport(master);
      t->sender()->setTransport(master);
      // The master has to know them, or shared_receiver and shared_sender would return null for
      // their packets.
      master->_know(t->receiver(), t->sender());
      t->_bundled = true;
      t->_transport = master;
    }
    for (const auto& transport : old) {
      std::erase_if(iceCandidates, [&](const auto& e) { return e.first == transport; });
      std::erase(_all_transports, transport);
      // The handlers are removed before stopping, so the closing of an unused transport isn't
      // taken for a change of the connection. It has also left _all_transports by now and no
      // longer counts in the states.
      transport->dtls()->on_statechange.disconnect_all();
      transport->ice()->on_statechange.disconnect_all();
      transport->ice()->iceGatherer()->on_statechange.disconnect_all();
      co_await transport->stop();
      co_await transport->dtls()->stop();
      co_await transport->ice()->stop();
    }
    // Fewer transports can change the combined states, for instance when a removed one was the
    // last still "new".
    update_ice_gathering_state();
    update_ice_connection_state();
    update_connection_state();
    break;
  }

  // remote candidates
  for (const auto& [transport, index] : iceCandidates) {
    const auto& media = description.media[index];
    for (const auto& candidate : media.ice_candidates) transport->ice()->addRemoteCandidate(candidate);
    if (media.ice_candidates_complete) transport->ice()->addRemoteCandidate(std::nullopt);
  }

  // Raised only after bundling, so a handler sees the receivers on the transport they will use.
  for (const auto& t : trackEvents)
    on_track.emit(std::static_pointer_cast<MediaStreamTrack>(t->receiver()->track()));

  // connect
  _connect_tasks.push_back(create_task(_loop, connect(_connect_tasks.size())));

  // update signaling state
  if (description.type == "offer")
    set_signaling_state("have-remote-offer");
  else if (description.type == "answer")
    set_signaling_state("stable");

  // replace description
  if (description.type == "answer") {
    _currentRemoteDescription = std::move(description);
    _pendingRemoteDescription.reset();
  } else {
    _pendingRemoteDescription = std::move(description);
  }
}

// index is the task's own place in _connect_tasks, and it waits for those before it. For an
// offerer, the attempt queued by setLocalDescription finds no entry in _remoteIce and skips the
// transceivers; the one queued by setRemoteDescription has both sides' data and connects.
Awaitable<void> RTCPeerConnection::connect(std::size_t index) {
  // A connection destroyed without close() leaves this task to end on its own: after every
  // wait it looks whether the connection is still there.
  const std::weak_ptr<bool> alive = _alive;
  // One connection attempt at a time, in the order they were asked for.
  for (std::size_t i = 0; i < index && i < _connect_tasks.size(); ++i) {
    auto earlier = _connect_tasks[i];
    co_await settle(earlier);
    if (alive.expired()) co_return;
  }
  // Goes over a copy, because transceivers can be added during the waits below.
  for (const auto& t : std::vector(_transceivers)) {
    auto transport = t->_transport;
    auto ice = transport->ice();
    auto dtls = transport->dtls();
    if (ice->iceGatherer()->getLocalCandidates().empty() || !_remoteIce.count(t.get())) continue;
    // Copied because setRemoteDescription may overwrite the map entries while start() is pending.
    const auto remote_ice = _remoteIce[t.get()];
    const auto remote_dtls = _remoteDtls[t.get()];
    try {
      // Bundled transceivers share a transport, and later attempts meet it again; the tests for
      // "new" keep ICE and DTLS from being started twice. DTLS comes second because it runs over
      // the ICE connection.
      if (ice->state() == "new") {
        if (_options.ice_checking_timeout.count() > 0) ice->checking_timeout = _options.ice_checking_timeout;
        co_await ice->start(remote_ice);
        if (alive.expired()) co_return;
      }
      if (dtls->state() == "new") {
        co_await dtls->start(remote_dtls);
        if (alive.expired()) co_return;
      }
      // Media starts only on a connected DTLS transport and in the negotiated direction; while
      // that is unset, nothing is sent or received.
      if (dtls->state() == "connected") {
        const auto direction = t->currentDirection().value_or("");
        if (direction == "sendonly" || direction == "sendrecv") {
          co_await t->sender()->send(local_rtp(*t));
          if (alive.expired()) co_return;
        }
        if (direction == "recvonly" || direction == "sendrecv") {
          co_await t->receiver()->receive(remote_rtp(*t));
          if (alive.expired()) co_return;
        }
        // One watcher serves all transports, so the first transceiver to get here starts it and
        // the others don't.
        if (_options.media_timeout_s > 0 && !_watch_task.valid())
          _watch_task = create_task(_loop, watch_media());
      }
    } catch (const Error& e) {
      if (alive.expired()) co_return;
      // The transports' states tell the outcome.
      QLOG_INFO(lg(), "RTCPeerConnection() connection attempt ended: {}", e.what());
      update_connection_state();
      co_return;
    }
  }
}

// Declares the peer gone when a transport has had no RTP or RTCP for media_timeout_s. It sleeps a
// quarter of the timeout but no more than a second: 2 s gives 0.5 s, 30 s gives 1 s. Silence is
// judged only while the state is "connected".
Awaitable<void> RTCPeerConnection::watch_media() {
  const std::weak_ptr<bool> alive = _alive;
  const double started = _loop.time();
  while (!_isClosed) {
    co_await sleep(std::min(1.0, _options.media_timeout_s / 4));
    if (alive.expired()) co_return;
    if (_isClosed || _connectionState != "connected") continue;
    for (const auto& t : transports()) {
      // A transport that never received anything is measured from the start of the watch, so it
      // too gets the full timeout.
      const double last = std::max(t->_last_received_s, started);
      if (_loop.time() - last > _options.media_timeout_s) {
        QLOG_INFO(lg(), "RTCPeerConnection() no media received for {} s, the peer is gone",
                  _options.media_timeout_s);
        // The flag makes update_connection_state report "failed" although ICE and DTLS may still
        // look connected.
        _media_timed_out = true;
        update_connection_state();
        co_return;
      }
    }
  }
}

// Builds gatherer, ICE, DTLS and PeerRtpTransport, each on top of the one before. The state
// handlers capture this, so they must be disconnected before the connection goes, which the
// destructor does.
std::shared_ptr<PeerRtpTransport> RTCPeerConnection::create_transport() {
  RTCIceGatherer::Options gatherer_options;
  gatherer_options.local_addresses = _options.local_addresses;
  gatherer_options.release_timeout = _options.ice_release_timeout;
  auto gatherer = std::make_shared<RTCIceGatherer>(_loop.get_executor(), _configuration.iceServers,
                                                   _configuration.iceTransportPolicy, gatherer_options);
  gatherer->on_statechange.connect([this] { update_ice_gathering_state(); });
  auto ice = std::make_shared<RTCIceTransport>(gatherer);
  ice->on_statechange.connect([this] {
    update_ice_connection_state();
    update_connection_state();
  });
  auto dtls = std::make_shared<RTCDtlsTransport>(ice, _certificates);
  dtls->on_statechange.connect([this] { update_connection_state(); });
  auto transport = std::make_shared<PeerRtpTransport>(_loop, dtls);
  transport->drop_outgoing_rtp = _options.drop_outgoing_rtp;
  // Has to be listed before the updates below, since they read _all_transports. A new transport
  // can take the connection from "connected" back to "connecting".
  _all_transports.push_back(transport);

  update_ice_gathering_state();
  update_ice_connection_state();
  update_connection_state();
  return transport;
}

std::shared_ptr<RTCRtpTransceiver> RTCPeerConnection::create_transceiver(
    const std::string& direction, const std::string& kind, std::shared_ptr<MediaStreamTrack> track) {
  // Each transceiver gets its own transport, even if bundling later replaces it, because it isn't
  // known yet whether the peer will name a BUNDLE group.
  auto transport = create_transport();
  auto receiver = std::make_shared<RTCRtpReceiver>(kind, transport);
  RTCRtpSenderOptions sender_options;
  sender_options.loop = &_loop;
  RTCRtpSender::TrackOrKind trackOrKind = kind;
  if (track) trackOrKind = track;
  auto sender = std::make_shared<RTCRtpSender>(trackOrKind, transport, sender_options);
  auto transceiver = std::make_shared<RTCRtpTransceiver>(kind, receiver, sender, direction);
  // The receiver's RTCP uses the sender's SSRC, the one announced in the SDP. The senders share
  // one stream id, which groups their tracks into one stream for the peer.
  receiver->_set_rtcp_ssrc(sender->_ssrc);
  sender->_stream_id = _stream_id;
  transceiver->_transport = transport;
  transport->_know(receiver, sender);
  _transceivers.push_back(transceiver);
  return transceiver;
}

std::shared_ptr<RTCRtpTransceiver> RTCPeerConnection::transceiver_by_mid(const std::string& mid) const {
  for (const auto& t : _transceivers)
    if (t->mid() == mid) return t;
  return nullptr;
}

std::shared_ptr<RTCRtpTransceiver> RTCPeerConnection::transceiver_by_mline(int index) const {
  for (const auto& t : _transceivers)
    if (t->_get_mline_index() == index) return t;
  return nullptr;
}

// Builds one m-line for an offer or answer. The discard port is provisional:
// add_transport_description replaces it with the first candidate's port if there is one.
MediaDescription RTCPeerConnection::media_for_transceiver(const RTCRtpTransceiver& transceiver,
                                                          const std::string& direction,
                                                          const std::string& mid) const {
  std::vector<std::string> fmt;
  for (const auto& c : transceiver._codecs) fmt.push_back(std::to_string(c.payloadType.value_or(0)));
  MediaDescription media(transceiver.kind(), DISCARD_PORT, "UDP/TLS/RTP/SAVPF", fmt);
  media.direction = direction;
  media.msid = transceiver.sender()->_stream_id + " " + transceiver.sender()->_track_id;
  media.rtp.codecs = transceiver._codecs;
  media.rtp.headerExtensions = transceiver._headerExtensions;
  media.rtp.muxId = mid;
  media.rtcp_host = DISCARD_HOST;
  media.rtcp_port = DISCARD_PORT;
  media.rtcp_mux = true;
  SsrcDescription ssrc;
  ssrc.ssrc = transceiver.sender()->_ssrc;
  ssrc.cname = _cname;
  media.ssrc.push_back(ssrc);

  // RTX goes on an SSRC of its own
  if (std::any_of(media.rtp.codecs.begin(), media.rtp.codecs.end(),
                  [](const auto& c) { return is_rtx(c); })) {
    // The RTX SSRC goes second, after the media SSRC; remote_rtp reads a peer's list in this
    // order, and the FID group names the same pair.
    SsrcDescription rtx;
    rtx.ssrc = transceiver.sender()->_rtx_ssrc;
    rtx.cname = _cname;
    media.ssrc.push_back(rtx);
    media.ssrc_group.push_back(GroupDescription{
        "FID",
        {std::to_string(transceiver.sender()->_ssrc), std::to_string(transceiver.sender()->_rtx_ssrc)}});
  }
  add_transport_description(media, *transceiver._transport);
  return media;
}

void RTCPeerConnection::add_transport_description(MediaDescription& media,
                                                  const PeerRtpTransport& transport) const {
  const auto& gatherer = transport.ice()->iceGatherer();
  media.ice_candidates = gatherer->getLocalCandidates();
  media.ice_candidates_complete = gatherer->state() == "complete";
  media.ice = gatherer->getLocalParameters();
  if (!media.ice_candidates.empty()) {
    media.host = media.ice_candidates.front().ip;
    media.port = media.ice_candidates.front().port;
  } else {
    media.host = DISCARD_HOST;
    media.port = DISCARD_PORT;
  }
  // When the section already has DTLS parameters only the fingerprints are renewed, so the role
  // chosen in an answer isn't reset to the transport's own.
  if (!media.dtls)
    media.dtls = transport.dtls()->getLocalParameters();
  else
    media.dtls->fingerprints = transport.dtls()->getLocalParameters().fingerprints;
}

// connect() calls this with the negotiated codecs in place. The SSRC goes into the RTCP part, and
// _register_rtp_sender makes an encoding of it.
RTCRtpSendParameters RTCPeerConnection::local_rtp(const RTCRtpTransceiver& transceiver) const {
  RTCRtpSendParameters rtp;
  rtp.codecs = transceiver._codecs;
  rtp.headerExtensions = transceiver._headerExtensions;
  rtp.muxId = transceiver.mid().value_or("");
  rtp.rtcp.cname = _cname;
  rtp.rtcp.ssrc = transceiver.sender()->_ssrc;
  rtp.rtcp.mux = true;
  return rtp;
}

// Combines the negotiated codecs with the SSRCs of the remote section at the transceiver's m-line
// index. Without SSRC lines the encodings are not filled in.
RTCRtpReceiveParameters RTCPeerConnection::remote_rtp(const RTCRtpTransceiver& transceiver) const {
  const auto& media =
      remote()->media.at(static_cast<std::size_t>(transceiver._get_mline_index().value_or(0)));
  RTCRtpReceiveParameters parameters;
  parameters.codecs = transceiver._codecs;
  parameters.headerExtensions = transceiver._headerExtensions;
  parameters.muxId = media.rtp.muxId;
  parameters.rtcp = media.rtp.rtcp;
  if (!media.ssrc.empty()) {
    std::vector<RTCRtpDecodingParameters> encodings;
    // Each media codec gets an encoding on the first SSRC. An RTX codec adds the second SSRC to
    // the encoding its apt names, provided there are exactly two. Codecs 97 and 98 (apt 97) with
    // SSRCs 1000 and 1001 give one encoding: payload type 97, SSRC 1000, RTX 1001. This relies on
    // a base codec coming before its RTX, as the codec filters arrange.
    for (const auto& codec : transceiver._codecs) {
      if (is_rtx(codec)) {
        auto apt = codec.parameters.get_int("apt");
        for (auto& e : encodings)
          if (apt && e.payloadType == *apt && media.ssrc.size() == 2)
            e.rtx = RTCRtpRtxParameters{media.ssrc[1].ssrc};
        continue;
      }
      RTCRtpDecodingParameters encoding;
      encoding.ssrc = media.ssrc[0].ssrc;
      encoding.payloadType = codec.payloadType.value_or(0);
      encodings.push_back(encoding);
    }
    parameters.encodings = std::move(encodings);
  }
  return parameters;
}

// Throws on a description that doesn't fit the signaling state, lacks something the transports
// need or doesn't match its offer, and changes nothing itself. Both callers set type just before,
// so the dereference has a value.
void RTCPeerConnection::validate(const SessionDescription& description, bool is_local) const {
  const auto& type = *description.type;
  if (is_local) {
    // Repeating an offer from the same side is allowed, as it just replaces the pending one; an
    // offer while the other side's is open is not.
    if (type == "offer" && _signalingState != "stable" && _signalingState != "have-local-offer")
      throw InvalidStateError("Cannot handle offer in signaling state \"" + _signalingState + "\"");
    if (type == "answer" && _signalingState != "have-remote-offer" &&
        _signalingState != "have-local-pranswer")
      throw InvalidStateError("Cannot handle answer in signaling state \"" + _signalingState + "\"");
  } else {
    if (type == "offer" && _signalingState != "stable" && _signalingState != "have-remote-offer")
      throw InvalidStateError("Cannot handle offer in signaling state \"" + _signalingState + "\"");
    if (type == "answer" && _signalingState != "have-local-offer" &&
        _signalingState != "have-remote-pranswer")
      throw InvalidStateError("Cannot handle answer in signaling state \"" + _signalingState + "\"");
  }

  for (const auto& media : description.media) {
    if (media.ice.usernameFragment.empty() || media.ice.password.empty())
      throw ValueError("ICE username fragment or password is missing");
    if (!media.dtls) throw ValueError("DTLS setup attribute or fingerprint is missing");
    // Without one no certificate can be checked: the handshake could never be trusted.
    if (media.dtls->fingerprints.empty()) throw ValueError("DTLS fingerprint is missing");
    // An offer leaves the DTLS role open for the answer to choose. An answer must pick one, or the
    // two ends would not know who begins the handshake.
    if (type == "offer" && media.dtls->role != "auto")
      throw ValueError("DTLS setup attribute must be 'actpass' for an offer");
    if ((type == "answer" || type == "pranswer") && media.dtls->role != "client" &&
        media.dtls->role != "server")
      throw ValueError("DTLS setup attribute must be 'active' or 'passive' for an answer");
    if ((media.kind == "audio" || media.kind == "video") && !media.rtcp_mux)
      throw ValueError("RTCP mux is not enabled");
  }

  if (type == "answer" || type == "pranswer") {
    const SessionDescription* offer = is_local ? remote() : local();
    if (!offer) throw InvalidStateError("No offer to answer");
    // Order counts as well as content: to an offer of (audio, 0), (video, 1) an answer of (video,
    // 1), (audio, 0) is refused. Other code here finds sections by index.
    std::vector<std::pair<std::string, std::string>> offer_media, answer_media;
    for (const auto& m : offer->media) offer_media.emplace_back(m.kind, m.rtp.muxId);
    for (const auto& m : description.media) answer_media.emplace_back(m.kind, m.rtp.muxId);
    if (offer_media != answer_media) throw ValueError("Media sections in answer do not match offer");
  }
}

// Emits at each call, also when the state stays the same, unlike the three update functions below.
void RTCPeerConnection::set_signaling_state(const std::string& state) {
  _signalingState = state;
  on_signalingstatechange.emit();
}

// Returned by value, so a loop that awaits isn't upset when transports are added or bundled away.
std::vector<std::shared_ptr<PeerRtpTransport>> RTCPeerConnection::transports() const {
  return _all_transports;
}

// Combines the transports into one state; the order of the tests is the rule. "closed" comes
// first, then "failed", for which one transport is enough. With ICE completed but DTLS still new
// the result is "connecting". No transports at all count as "new", because only() is true for an
// empty set.
void RTCPeerConnection::update_connection_state() {
  std::set<std::string> dtls_states, ice_states;
  for (const auto& t : _all_transports) {
    dtls_states.insert(t->dtls()->state());
    ice_states.insert(t->ice()->state());
  }
  auto only = [](const std::set<std::string>& states, std::initializer_list<const char*> allowed) {
    for (const auto& s : states)
      if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return s == a; })) return false;
    return true;
  };
  std::string state;
  if (_isClosed)
    state = "closed";
  else if (ice_states.count("failed") || dtls_states.count("failed") || _media_timed_out)
    state = "failed";
  else if (only(ice_states, {"new", "closed"}) && only(dtls_states, {"new", "closed"}))
    state = "new";
  else if (ice_states.count("checking") || dtls_states.count("connecting"))
    state = "connecting";
  else if (dtls_states.count("new"))
    // no connecting -> connected -> connecting after ICE and before DTLS
    state = "connecting";
  else
    state = "connected";

  // The member is set before the event, so a handler that reads it sees the new state.
  if (state != _connectionState) {
    QLOG_DEBUG(lg(), "RTCPeerConnection() connectionState {} -> {}", _connectionState, state);
    _connectionState = state;
    on_connectionstatechange.emit();
  }
}

void RTCPeerConnection::update_ice_connection_state() {
  std::set<std::string> states;
  for (const auto& t : _all_transports) states.insert(t->ice()->state());
  std::string state;
  // "completed" needs every transport to be there, while one "failed" or "checking" decides for
  // all. Other mixtures, and an empty list, count as "new".
  if (_isClosed)
    state = "closed";
  else if (states.count("failed"))
    state = "failed";
  else if (states == std::set<std::string>{"completed"})
    state = "completed";
  else if (states.count("checking"))
    state = "checking";
  else
    state = "new";
  if (state != _iceConnectionState) {
    QLOG_DEBUG(lg(), "RTCPeerConnection() iceConnectionState {} -> {}", _iceConnectionState, state);
    _iceConnectionState = state;
    on_iceconnectionstatechange.emit();
  }
}

void RTCPeerConnection::update_ice_gathering_state() {
  std::set<std::string> states;
  for (const auto& t : _all_transports) states.insert(t->ice()->iceGatherer()->state());
  // Closed gatherers say nothing about how far gathering got, so they are left out. "complete"
  // needs the remaining ones all to be complete.
  states.erase("closed");
  std::string state;
  if (states.empty())
    state = _iceGatheringState;  // closing keeps what was reached
  else if (states == std::set<std::string>{"complete"})
    state = "complete";
  else if (states.count("gathering"))
    state = "gathering";
  else
    state = "new";
  if (state != _iceGatheringState) {
    QLOG_DEBUG(lg(), "RTCPeerConnection() iceGatheringState {} -> {}", _iceGatheringState, state);
    _iceGatheringState = state;
    on_icegatheringstatechange.emit();
  }
}

// ---------------------------------------------------------------------------------------------
// MediaBlackhole

namespace {
// Receives and discards until recv() throws MediaStreamError, the sign that the track has ended.
// The shared_ptr parameter keeps the track alive for the task.
Awaitable<void> blackhole_consume(std::shared_ptr<MediaStreamTrack> track) {
  while (true) {
    try {
      auto next = track->recv();
      co_await std::move(next);
    } catch (const MediaStreamError&) {
      co_return;
    }
  }
}
}  // namespace

// Only requests cancellation, as a destructor can't wait; stop() also waits for the tasks to end.
MediaBlackhole::~MediaBlackhole() {
  for (auto& [track, task] : _tracks)
    if (task && !task->done()) task->cancel();
}

// A track added twice is kept once. The empty task marks it as not started.
void MediaBlackhole::addTrack(std::shared_ptr<MediaStreamTrack> track) {
  for (const auto& entry : _tracks)
    if (entry.first == track) return;
  _tracks.emplace_back(std::move(track), std::nullopt);
}

// Can be called again after more tracks were added: those that have a task are left alone.
Awaitable<void> MediaBlackhole::start() {
  for (auto& [track, task] : _tracks)
    if (!task) task = create_task(get_running_loop(), blackhole_consume(track));
  co_return;
}

// The list is emptied at the end, so tracks have to be added again before another start().
Awaitable<void> MediaBlackhole::stop() {
  for (auto& [track, task] : _tracks) {
    if (!task) continue;
    if (!task->done()) task->cancel();
    co_await settle(*task);
  }
  _tracks.clear();
}

}  // namespace quorvel::rtc
