// DTLS 1.2 with the use_srtp extension over one ICE transport, and SRTP for the media on it.
// Datagrams are told apart by their first byte (STUN, DTLS, RTP/RTCP); the DTLS records travel
// through a BIO of our own that hands each record flight to ICE as one datagram.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/ice.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/stats.h"
#include "rtc/transport.h"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;
struct srtp_ctx_t_;

namespace quorvel::rtc {

struct RTCDtlsFingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // "AB:CD:..." upper-case hex
  bool operator==(const RTCDtlsFingerprint&) const = default;
};

struct RTCDtlsParameters {
  std::vector<RTCDtlsFingerprint> fingerprints;
  std::string role = "auto";  // "auto", "client" or "server"
};

// A self-signed ECDSA P-256 certificate with its key, valid from yesterday for 30 days.
class RTCCertificate {
 public:
  static std::shared_ptr<RTCCertificate> generateCertificate();
  ~RTCCertificate();
  RTCCertificate(const RTCCertificate&) = delete;
  RTCCertificate& operator=(const RTCCertificate&) = delete;

  std::vector<RTCDtlsFingerprint> getFingerprints() const;
  UtcTime expires() const { return _expires; }

  x509_st* _cert() const { return _x509; }
  evp_pkey_st* _key() const { return _pkey; }

 private:
  RTCCertificate(x509_st* cert, evp_pkey_st* key, UtcTime expires)
      : _x509(cert), _pkey(key), _expires(expires) {}
  x509_st* _x509;
  evp_pkey_st* _pkey;
  UtcTime _expires;
};

// "sha-256" fingerprint of a DER certificate: upper-case hex pairs joined by ':'.
std::string certificate_fingerprint(x509_st* cert);

// Where incoming RTP and RTCP go: receivers by SSRC, mid or payload type; senders by SSRC.
class RtpRouter {
 public:
  struct Recipients {
    std::vector<RTCRtpReceiver*> receivers;
    std::vector<RTCRtpSender*> senders;
  };

  void register_receiver(RTCRtpReceiver* receiver, const std::vector<uint32_t>& ssrcs,
                         const std::vector<int>& payload_types,
                         const std::optional<std::string>& mid = std::nullopt);
  void register_sender(RTCRtpSender* sender, uint32_t ssrc);
  void unregister_receiver(RTCRtpReceiver* receiver);
  void unregister_sender(RTCRtpSender* sender);

  // The receiver of a packet: its SSRC's, else its mid's, else its payload type's (both of the
  // latter teach the SSRC); none when SSRC and payload type name different receivers.
  RTCRtpReceiver* route_rtp(const RtpPacket& packet);
  // Sender reports and goodbyes to the receivers of their sources; report blocks, NACK, PLI and
  // REMB to the senders of the media they are about. Each recipient once, in discovery order.
  Recipients route_rtcp(const AnyRtcpPacket& packet) const;

  std::vector<RTCRtpReceiver*> receivers;
  std::vector<RTCRtpSender*> senders;

 private:
  std::map<std::string, RTCRtpReceiver*> _mid_table;
  std::map<uint32_t, RTCRtpReceiver*> _receiver_ssrc_table;
  std::map<uint32_t, RTCRtpSender*> _sender_ssrc_table;
  std::map<int, RTCRtpReceiver*> _payload_type_table;
};

class RTCDtlsTransport : public RtpTransport {
 public:
  RTCDtlsTransport(std::shared_ptr<RTCIceTransport> transport,
                   std::vector<std::shared_ptr<RTCCertificate>> certificates);
  ~RTCDtlsTransport() override;
  RTCDtlsTransport(const RTCDtlsTransport&) = delete;
  RTCDtlsTransport& operator=(const RTCDtlsTransport&) = delete;

  // "new", "connecting", "connected", "closed", "failed".
  std::string state() const override { return _state; }
  const std::shared_ptr<RTCIceTransport>& transport() const { return _transport; }
  RTCDtlsParameters getLocalParameters() const;

  // "client" (sends the ClientHello) or "server"; "auto" follows the ICE role (controlling
  // makes us the server). Set before start(), from the remote a=setup.
  void _set_role(const std::string& role);
  const std::string& _role() const { return _dtls_role; }

  // Runs the handshake over the connected ICE transport, checks the peer's certificate against
  // the remote fingerprints and keys SRTP. Raises InvalidStateError unless "new"; any other
  // failure leaves the state "failed" (or "closed" when stopped meanwhile): ValueError without
  // remote fingerprints, ConnectionError when ICE is not connected, the handshake fails or the
  // fingerprint does not match.
  boost::asio::awaitable<void> start(RTCDtlsParameters remoteParameters);
  // Sends close_notify when connected; state "closed". The ICE transport stays open.
  boost::asio::awaitable<void> stop();
  void close();

  // RtpTransport
  void _register_rtp_receiver(RTCRtpReceiver* receiver, const RTCRtpReceiveParameters& parameters) override;
  void _unregister_rtp_receiver(RTCRtpReceiver* receiver) override;
  void _register_rtp_sender(RTCRtpSender* sender, const RTCRtpSendParameters& parameters) override;
  void _unregister_rtp_sender(RTCRtpSender* sender) override;
  boost::asio::awaitable<void> _send_rtp(std::vector<uint8_t> data) override;
  std::string _stats_id() const override;
  RTCStatsReport _get_stats() const override;

  // Protects (RTP or RTCP by its packet type) and sends one packet at once.
  void _send_rtp_now(const std::vector<uint8_t>& data);

  const RtpRouter& _rtp_router() const { return _router; }

  // Delivery on the session loop, one packet at a time in arrival order: the next one is
  // handled only after the previous handler has finished. A handler that fails is logged at
  // debug level; receiving goes on.
  using RtpHandler =
      std::function<boost::asio::awaitable<void>(RTCRtpReceiver*, const RtpPacket&, int64_t arrival_time_ms)>;
  using RtcpReceiverHandler =
      std::function<boost::asio::awaitable<void>(RTCRtpReceiver*, const AnyRtcpPacket&)>;
  using RtcpSenderHandler = std::function<boost::asio::awaitable<void>(RTCRtpSender*, const AnyRtcpPacket&)>;
  RtpHandler on_rtp;
  RtcpReceiverHandler on_rtcp_for_receiver;
  RtcpSenderHandler on_rtcp_for_sender;
  // Called for every routed receiver when receiving ends (peer closed, ICE lost, stopped).
  std::function<void(RTCRtpReceiver*)> on_receiver_disconnect;
  Signal<> on_statechange;

  // Internal: the BIO's entry points.
  int _bio_read(char* out, int size);
  int _bio_write(const char* data, int size);

 private:
  struct Received;
  void set_state(const std::string& state);
  boost::asio::awaitable<void> handshake(RTCDtlsParameters remoteParameters);
  void on_datagram(std::vector<uint8_t> datagram);
  void handle_dtls(std::vector<uint8_t> datagram);
  void handle_srtp(std::vector<uint8_t> datagram);
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  void read_records();
  boost::asio::awaitable<void> receive_loop(std::shared_ptr<bool> alive);
  boost::asio::awaitable<void> dispatch(Received item, std::shared_ptr<bool> alive);
  boost::asio::awaitable<void> guarded(boost::asio::awaitable<void> work, const char* what);
  void end_receiving();
  void wake();
  void setup_srtp();
  void free_ssl();

  std::shared_ptr<RTCIceTransport> _transport;
  std::vector<std::shared_ptr<RTCCertificate>> _certificates;
  Signal<>::Connection _ice_state_connection = 0;
  std::string _state = "new";
  std::string _dtls_role = "auto";

  ssl_ctx_st* _ctx = nullptr;
  ssl_st* _ssl = nullptr;
  std::deque<std::vector<uint8_t>> _incoming;
  struct Wake;
  std::shared_ptr<Wake> _wake;
  bool _wake_pending = false;

  srtp_ctx_t_* _tx_srtp = nullptr;
  srtp_ctx_t_* _rx_srtp = nullptr;

  RtpRouter _router;
  HeaderExtensionsMap _rtp_header_extensions_map;
  // Decrypted datagrams (true: RTCP) with their arrival times, for the receive task.
  struct Received {
    bool rtcp;
    Bytes data;
    int64_t arrival_time_ms;
  };
  std::deque<Received> _rx_queue;
  std::shared_ptr<Wake> _rx_wake;
  bool _receiving = false;

  int64_t _packets_sent = 0;
  int64_t _packets_received = 0;
  int64_t _bytes_sent = 0;
  int64_t _bytes_received = 0;
};

}  // namespace quorvel::rtc
