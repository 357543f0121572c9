// What RTP receivers and senders need of the DTLS transport under them. The real DTLS-SRTP
// transport implements it; tests use recording fakes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/stats.h"

namespace quorvel::rtc {

class RTCRtpReceiver;
class RTCRtpSender;
struct RTCRtpReceiveParameters;
struct RTCRtpSendParameters;

class RtpTransport {
 public:
  virtual ~RtpTransport() = default;

  // "new", "connecting", "connected", "closed" or "failed".
  virtual std::string state() const = 0;

  virtual void _register_rtp_receiver(RTCRtpReceiver* receiver, const RTCRtpReceiveParameters& parameters) = 0;
  virtual void _unregister_rtp_receiver(RTCRtpReceiver* receiver) = 0;
  virtual void _register_rtp_sender(RTCRtpSender* sender, const RTCRtpSendParameters& parameters) = 0;
  virtual void _unregister_rtp_sender(RTCRtpSender* sender) = 0;

  // Sends one RTP or RTCP datagram (protected on the way); fails with ConnectionError once
  // the transport is closed.
  virtual boost::asio::awaitable<void> _send_rtp(std::vector<uint8_t> data) = 0;

  // The id of this transport's "transport" record.
  virtual std::string _stats_id() const = 0;
  virtual RTCStatsReport _get_stats() const = 0;
};

}  // namespace quorvel::rtc
