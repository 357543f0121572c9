// ICE over libnice. The agent lives on a GLib main-loop thread of its own inside the gatherer;
// every result (candidates, state changes, received datagrams) is posted to the session loop's
// executor, so the public classes are used from the session loop only, like the rest of the layer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/signals.h"

namespace quorvel::rtc {

struct RTCIceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  std::string credentialType = "password";
};

struct RTCConfiguration {
  std::vector<RTCIceServer> iceServers;
  // "all" or "relay" (only relay candidates are gathered and used).
  std::string iceTransportPolicy = "all";
};

struct RTCIceCandidate {
  int component = 1;
  std::string foundation;
  std::string ip;
  int port = 0;
  uint32_t priority = 0;
  std::string protocol = "udp";
  std::string type = "host";
  std::optional<std::string> relatedAddress;
  std::optional<int> relatedPort;
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;
  std::optional<std::string> tcpType;

  bool operator==(const RTCIceCandidate&) const = default;
};

// The value of an SDP "candidate" attribute (with or without its "candidate:" prefix), as
// "foundation component protocol priority ip port typ type [raddr a rport p] [tcptype t]".
// Malformed text raises ValueError.
RTCIceCandidate candidate_from_sdp(const std::string& sdp);
std::string candidate_to_sdp(const RTCIceCandidate& candidate);

struct RTCIceParameters {
  std::string usernameFragment;
  std::string password;
  bool iceLite = false;
};

// One ICE server URL: "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]",
// "turns:host[:port][?transport=tcp]". Malformed URLs raise ValueError.
struct IceServerUrl {
  std::string scheme;  // "stun", "turn" or "turns"
  std::string host;
  int port = 0;
  std::string transport;  // "udp" or "tcp"
};
IceServerUrl parse_ice_server_url(const std::string& url);

namespace detail {
class NiceCore;
struct Waiter;
}  // namespace detail

struct RTCIceGathererOptions {
  // Interface addresses to gather host candidates from; empty means every interface.
  std::vector<std::string> local_addresses;
  // Longest wait of close() for the relay to answer the release of its allocations (no wait
  // once ICE has failed); the release then goes on without the caller.
  std::chrono::milliseconds release_timeout{150};
};

class RTCIceGatherer {
 public:
  using Options = RTCIceGathererOptions;

  RTCIceGatherer(boost::asio::any_io_executor executor, std::vector<RTCIceServer> iceServers = {},
                 std::string iceTransportPolicy = "all", Options options = {});
  ~RTCIceGatherer();
  RTCIceGatherer(const RTCIceGatherer&) = delete;
  RTCIceGatherer& operator=(const RTCIceGatherer&) = delete;

  // "new", "gathering", "complete" (or "closed" after close()).
  const std::string& state() const { return _state; }
  // Gathers every candidate; completes once gathering is complete. Only the first call gathers.
  boost::asio::awaitable<void> gather();
  std::vector<RTCIceCandidate> getLocalCandidates() const;
  RTCIceParameters getLocalParameters() const;
  // Releases sockets, the TURN allocations, timers and the agent's thread. Safe in any state.
  void close();

  Signal<> on_statechange;

  const std::shared_ptr<detail::NiceCore>& _core() const { return _core_ptr; }
  const boost::asio::any_io_executor& _executor() const { return _exec; }

 private:
  void set_state(const std::string& state);
  boost::asio::any_io_executor _exec;
  std::shared_ptr<detail::NiceCore> _core_ptr;
  std::string _state = "new";
  bool _gathered = false;
  std::shared_ptr<detail::Waiter> _done;
  // Cleared by the destructor: a suspended gather() must not touch a destroyed gatherer.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

class RTCIceTransport {
 public:
  explicit RTCIceTransport(std::shared_ptr<RTCIceGatherer> gatherer);
  ~RTCIceTransport();
  RTCIceTransport(const RTCIceTransport&) = delete;
  RTCIceTransport& operator=(const RTCIceTransport&) = delete;

  const std::shared_ptr<RTCIceGatherer>& iceGatherer() const { return _gatherer; }
  // "controlling" or "controlled"; set before start().
  std::string role() const;
  void set_role(const std::string& role);
  // "new", "checking", "completed", "failed", "closed".
  const std::string& state() const { return _state; }

  // Adds a remote candidate; std::nullopt marks the end of the remote candidates.
  void addRemoteCandidate(const std::optional<RTCIceCandidate>& candidate);
  std::vector<RTCIceCandidate> getRemoteCandidates() const { return _remote_candidates; }

  // Runs the connectivity checks; completes when a pair is selected, raises ConnectionError when
  // the checks fail or the transport is stopped meanwhile, InvalidStateError once closed.
  boost::asio::awaitable<void> start(RTCIceParameters remoteParameters);
  // Closes the transport and its gatherer.
  boost::asio::awaitable<void> stop();
  void close();

  // Sends one datagram on the selected pair; raises ConnectionError when there is none.
  void _send(const uint8_t* data, std::size_t size);

  // Called on the session loop for every received datagram.
  std::function<void(std::vector<uint8_t>)> on_datagram;
  Signal<> on_statechange;

  // Longest wait for a selected pair before the transport fails.
  std::chrono::milliseconds checking_timeout{30000};
  // Consent to send lapses when nothing at all (media, RTCP, DTLS) came from the peer for this
  // long once connected; the transport then fails. 0 turns the rule off.
  std::chrono::milliseconds consent_timeout{30000};

 private:
  void component_state(int state);
  void set_state(const std::string& state);
  void push_remote(const RTCIceCandidate& candidate);
  void watch_consent();

  std::shared_ptr<RTCIceGatherer> _gatherer;
  std::string _state = "new";
  bool _started = false;
  bool _end_of_candidates = false;
  bool _end_sent = false;
  std::vector<RTCIceCandidate> _remote_candidates;
  std::vector<RTCIceCandidate> _pending_remote;
  std::shared_ptr<detail::Waiter> _waiter;
  bool _controlling = true;
  std::chrono::steady_clock::time_point _last_heard{};
  std::shared_ptr<boost::asio::steady_timer> _consent_timer;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace quorvel::rtc
