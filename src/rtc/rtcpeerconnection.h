// The peer connection: offer/answer negotiation over one BUNDLEd transport, ICE (through the
// configured TURN relay), DTLS-SRTP, and the RTP senders and receivers of its transceivers.
// Used from the session loop only.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "foundation/errors.h"
#include "rtc/dtls.h"
#include "rtc/ice.h"
#include "rtc/loop.h"
#include "rtc/mediastreams.h"
#include "rtc/rtcp.h"
#include "rtc/rtcrtpparameters.h"
#include "rtc/rtcrtpreceiver.h"
#include "rtc/rtcrtpsender.h"
#include "rtc/rtcrtptransceiver.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"
#include "rtc/stats.h"

namespace quorvel::rtc {

// A description or operation that cannot be applied (no common codec, for example).
class OperationError : public Error {
 public:
  using Error::Error;
};

// A track that already has a sender.
class InvalidAccessError : public Error {
 public:
  using Error::Error;
};

// Codecs of ours that the remote side also lists: the remote payload type when dynamic, and
// only the feedback both sides list; RTX only for an accepted base codec.
std::vector<RTCRtpCodecParameters> find_common_codecs(
    const std::vector<RTCRtpCodecParameters>& local_codecs,
    const std::vector<RTCRtpCodecParameters>& remote_codecs);
// The remote extensions (with the remote ids) whose URI we know.
std::vector<RTCRtpHeaderExtensionParameters> find_common_header_extensions(
    const std::vector<RTCRtpHeaderExtensionParameters>& local_extensions,
    const std::vector<RTCRtpHeaderExtensionParameters>& remote_extensions);
// The codecs in the order of the preferences (with their RTX when RTX is preferred).
std::vector<RTCRtpCodecParameters> filter_preferred_codecs(
    const std::vector<RTCRtpCodecParameters>& codecs, const std::vector<RTCRtpCodecCapability>& preferred);
bool is_codec_compatible(const RTCRtpCodecParameters& a, const RTCRtpCodecParameters& b);

// One event of the peer connection. Plain handlers run at once, in connection order;
// coroutine handlers are started as tasks. A handler that fails (either kind) is reported
// through the connection's "error" event, and the other handlers still run.
template <class... Args>
class PeerEvent {
 public:
  using Handler = std::function<void(Args...)>;
  using AsyncHandler = std::function<Awaitable<void>(Args...)>;

  uint64_t connect(Handler handler) {
    _handlers.push_back({++_next, std::move(handler), {}});
    return _next;
  }
  uint64_t connect_async(AsyncHandler handler) {
    _handlers.push_back({++_next, {}, std::move(handler)});
    return _next;
  }
  void disconnect(uint64_t id) {
    std::erase_if(_handlers, [id](const Entry& e) { return e.id == id; });
  }
  void disconnect_all() { _handlers.clear(); }
  std::size_t size() const { return _handlers.size(); }

  void emit(const Args&... args) const {
    auto handlers = _handlers;
    for (auto& h : handlers) {
      try {
        if (h.plain) {
          h.plain(args...);
        } else if (_spawn) {
          _spawn(h.async(args...));
        }
      } catch (...) {
        if (_report) _report(std::current_exception());
      }
    }
  }

  // Set by the owner.
  std::function<void(std::exception_ptr)> _report;
  std::function<void(Awaitable<void>)> _spawn;

 private:
  struct Entry {
    uint64_t id;
    Handler plain;
    AsyncHandler async;
  };
  std::vector<Entry> _handlers;
  uint64_t _next = 0;
};

// What the senders and receivers of a transceiver see of the DTLS transport: it forwards to
// the DTLS transport, hands the packets that transport routes to the receiver and sender
// objects, notes when media last arrived, and has a seam for dropping outgoing RTP in tests.
class PeerRtpTransport : public RtpTransport {
 public:
  PeerRtpTransport(Loop& loop, std::shared_ptr<RTCDtlsTransport> dtls);
  ~PeerRtpTransport() override;

  const std::shared_ptr<RTCDtlsTransport>& dtls() const { return _dtls; }
  const std::shared_ptr<RTCIceTransport>& ice() const { return _dtls->transport(); }

  std::string state() const override { return _dtls->state(); }
  void _register_rtp_receiver(RTCRtpReceiver* receiver, const RTCRtpReceiveParameters& parameters) override;
  void _unregister_rtp_receiver(RTCRtpReceiver* receiver) override;
  void _register_rtp_sender(RTCRtpSender* sender, const RTCRtpSendParameters& parameters) override;
  void _unregister_rtp_sender(RTCRtpSender* sender) override;
  Awaitable<void> _send_rtp(std::vector<uint8_t> data) override;
  std::string _stats_id() const override { return _dtls->_stats_id(); }
  RTCStatsReport _get_stats() const override { return _dtls->_get_stats(); }

  // The receiver and sender objects (owned by their transceivers) whose raw pointers may
  // register here.
  void _know(const std::shared_ptr<RTCRtpReceiver>& receiver, const std::shared_ptr<RTCRtpSender>& sender);
  // Test seam: an outgoing RTP packet (not RTCP) for which this returns true is not sent.
  std::function<bool(const std::vector<uint8_t>&)> drop_outgoing_rtp;
  // Loop time of the last RTP or RTCP packet delivered; negative before the first.
  double _last_received_s = -1;

  // Nothing is delivered afterwards.
  Awaitable<void> stop();

 private:
  void hook();
  void unhook();
  std::shared_ptr<RTCRtpReceiver> shared_receiver(RTCRtpReceiver* receiver) const;
  std::shared_ptr<RTCRtpSender> shared_sender(RTCRtpSender* sender) const;

  Loop& _loop;
  std::shared_ptr<RTCDtlsTransport> _dtls;
  std::vector<std::weak_ptr<RTCRtpReceiver>> _known_receivers;
  std::vector<std::weak_ptr<RTCRtpSender>> _known_senders;
};

// Test and deployment seams of a peer connection besides its configuration.
struct RTCPeerConnectionOptions {
  // Null: the loop running on the constructing thread.
  Loop* loop = nullptr;
  // Interface addresses for host candidates; empty means every interface.
  std::vector<std::string> local_addresses;
  // See PeerRtpTransport::drop_outgoing_rtp.
  std::function<bool(const std::vector<uint8_t>&)> drop_outgoing_rtp;
  // Longest wait for ICE connectivity before the connection fails; 0 keeps the transport's.
  std::chrono::milliseconds ice_checking_timeout{0};
  // Media silence (no SRTP or SRTCP received) after which a connected peer counts as gone
  // and the connection fails; 0 disables the watch.
  double media_timeout_s = 10.0;
  // Longest wait of the close for the relay's answer to the release of its allocation.
  std::chrono::milliseconds ice_release_timeout{150};
};

class RTCPeerConnection {
 public:
  using Options = RTCPeerConnectionOptions;

  explicit RTCPeerConnection(RTCConfiguration configuration = {}, Options options = {});
  ~RTCPeerConnection();
  RTCPeerConnection(const RTCPeerConnection&) = delete;
  RTCPeerConnection& operator=(const RTCPeerConnection&) = delete;

  // "new", "connecting", "connected", "closed", "failed".
  const std::string& connectionState() const { return _connectionState; }
  // "new", "checking", "completed", "closed", "failed".
  const std::string& iceConnectionState() const { return _iceConnectionState; }
  // "new", "gathering", "complete".
  const std::string& iceGatheringState() const { return _iceGatheringState; }
  // "stable", "have-local-offer", "have-remote-offer", "closed".
  const std::string& signalingState() const { return _signalingState; }
  std::optional<RTCSessionDescription> localDescription() const;
  std::optional<RTCSessionDescription> remoteDescription() const;

  // The candidate needs sdpMid or sdpMLineIndex (ValueError otherwise).
  Awaitable<void> addIceCandidate(RTCIceCandidate candidate);
  // The sender of the first transceiver of the track's kind that has no track, or of a new one.
  std::shared_ptr<RTCRtpSender> addTrack(std::shared_ptr<MediaStreamTrack> track);
  std::shared_ptr<RTCRtpTransceiver> addTransceiver(const std::string& kind,
                                                    const std::string& direction = "sendrecv");
  std::shared_ptr<RTCRtpTransceiver> addTransceiver(std::shared_ptr<MediaStreamTrack> track,
                                                    const std::string& direction = "sendrecv");
  // Releases everything (transceivers, transports, sockets, the TURN allocation, tasks) in any
  // state; later calls do nothing.
  Awaitable<void> close();
  Awaitable<RTCSessionDescription> createAnswer();
  Awaitable<RTCSessionDescription> createOffer();
  std::vector<std::shared_ptr<RTCRtpReceiver>> getReceivers() const;
  std::vector<std::shared_ptr<RTCRtpSender>> getSenders() const;
  // The senders' reports, then the receivers', merged.
  Awaitable<RTCStatsReport> getStats();
  std::vector<std::shared_ptr<RTCRtpTransceiver>> getTransceivers() const { return _transceivers; }
  // Returns once every candidate (relay ones included) has been gathered.
  Awaitable<void> setLocalDescription(RTCSessionDescription sessionDescription);
  Awaitable<void> setRemoteDescription(RTCSessionDescription sessionDescription);

  // Events.
  PeerEvent<> on_connectionstatechange;
  PeerEvent<> on_iceconnectionstatechange;
  PeerEvent<> on_icegatheringstatechange;
  PeerEvent<> on_signalingstatechange;
  PeerEvent<std::shared_ptr<MediaStreamTrack>> on_track;
  PeerEvent<std::exception_ptr> on_error;
  // Emits "error" (as a failing handler does).
  void emit_error(std::exception_ptr error) { on_error.emit(error); }

 private:
  // index: this attempt's place in _connect_tasks.
  Awaitable<void> connect(std::size_t index);
  RTCSessionDescription answer_now();
  RTCSessionDescription offer_now();
  Awaitable<void> watch_media();
  void assert_not_closed() const;
  std::shared_ptr<PeerRtpTransport> create_transport();
  std::shared_ptr<RTCRtpTransceiver> create_transceiver(const std::string& direction, const std::string& kind,
                                                        std::shared_ptr<MediaStreamTrack> track);
  std::shared_ptr<RTCRtpTransceiver> transceiver_by_mid(const std::string& mid) const;
  std::shared_ptr<RTCRtpTransceiver> transceiver_by_mline(int index) const;
  MediaDescription media_for_transceiver(const RTCRtpTransceiver& transceiver, const std::string& direction,
                                         const std::string& mid) const;
  void add_transport_description(MediaDescription& media, const PeerRtpTransport& transport) const;
  const SessionDescription* local() const;
  const SessionDescription* remote() const;
  RTCRtpSendParameters local_rtp(const RTCRtpTransceiver& transceiver) const;
  RTCRtpReceiveParameters remote_rtp(const RTCRtpTransceiver& transceiver) const;
  void validate(const SessionDescription& description, bool is_local) const;
  void set_signaling_state(const std::string& state);
  void update_connection_state();
  void update_ice_connection_state();
  void update_ice_gathering_state();
  void spawn_handler(Awaitable<void> handler);
  void report_error(std::exception_ptr error);
  std::vector<std::shared_ptr<PeerRtpTransport>> transports() const;

  Loop& _loop;
  Options _options;
  RTCConfiguration _configuration;
  std::vector<std::shared_ptr<RTCCertificate>> _certificates;
  std::string _cname;
  std::string _stream_id;
  std::vector<std::shared_ptr<PeerRtpTransport>> _all_transports;  // in creation order
  std::set<PeerRtpTransport*> _ice_role_set;
  std::map<const RTCRtpTransceiver*, RTCDtlsParameters> _remoteDtls;
  std::map<const RTCRtpTransceiver*, RTCIceParameters> _remoteIce;
  std::set<std::string> _seenMids;
  std::vector<std::shared_ptr<RTCRtpTransceiver>> _transceivers;

  std::string _connectionState = "new";
  std::string _iceConnectionState = "new";
  std::string _iceGatheringState = "new";
  bool _isClosed = false;
  std::string _signalingState = "stable";

  std::optional<SessionDescription> _currentLocalDescription;
  std::optional<SessionDescription> _currentRemoteDescription;
  std::optional<SessionDescription> _pendingLocalDescription;
  std::optional<SessionDescription> _pendingRemoteDescription;

  std::vector<Task<void>> _connect_tasks;
  std::vector<Task<void>> _handler_tasks;
  Task<void> _watch_task;
  bool _media_timed_out = false;
  double _last_media_time = 0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// A media sink that pulls frames from its tracks without pause and discards them.
class MediaBlackhole {
 public:
  MediaBlackhole() = default;
  ~MediaBlackhole();
  MediaBlackhole(const MediaBlackhole&) = delete;
  MediaBlackhole& operator=(const MediaBlackhole&) = delete;

  void addTrack(std::shared_ptr<MediaStreamTrack> track);
  // Starts pulling from every track added so far.
  Awaitable<void> start();
  // Stops pulling; returns once every pull has ended.
  Awaitable<void> stop();

 private:
  std::vector<std::pair<std::shared_ptr<MediaStreamTrack>, std::optional<Task<void>>>> _tracks;
};

}  // namespace quorvel::rtc
