// A permanent pairing of an RTP sender and an RTP receiver of one media kind, with the state
// the peer connection negotiates for it (mid, directions, codecs, header extensions).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/loop.h"
#include "rtc/rtcrtpparameters.h"
#include "rtc/rtcrtpreceiver.h"
#include "rtc/rtcrtpsender.h"

namespace quorvel::rtc {

class PeerRtpTransport;

// "sendrecv", "sendonly", "recvonly", "inactive" in the bit order the direction algebra uses:
// index bit 0 is "receives", bit 1 "sends".
inline const std::vector<std::string> DIRECTIONS = {"inactive", "sendonly", "recvonly", "sendrecv"};

std::string and_direction(const std::string& a, const std::string& b);
std::string or_direction(const std::string& a, const std::string& b);
std::string reverse_direction(const std::string& direction);

class RTCRtpTransceiver {
 public:
  // ValueError for a direction not in DIRECTIONS.
  RTCRtpTransceiver(std::string kind, std::shared_ptr<RTCRtpReceiver> receiver,
                    std::shared_ptr<RTCRtpSender> sender, std::string direction = "sendrecv");

  // The negotiated direction; none before an answer was applied.
  const std::optional<std::string>& currentDirection() const { return _currentDirection; }
  // The preferred direction, used when creating offers and answers.
  const std::string& direction() const { return _direction; }
  void setDirection(const std::string& direction);
  const std::string& kind() const { return _kind; }
  const std::optional<std::string>& mid() const { return _mid; }
  const std::shared_ptr<RTCRtpReceiver>& receiver() const { return _receiver; }
  const std::shared_ptr<RTCRtpSender>& sender() const { return _sender; }
  bool stopped() const { return _stopped; }

  // Codec preferences in decreasing order; an empty list restores the defaults. ValueError for
  // a codec that is not among the kind's capabilities.
  void setCodecPreferences(const std::vector<RTCRtpCodecCapability>& codecs);

  // Stops the receiver, then the sender, for good.
  Awaitable<void> stop();

  void _set_mid(std::string mid) { _mid = std::move(mid); }
  std::optional<int> _get_mline_index() const { return _mline_index; }
  void _set_mline_index(int index) { _mline_index = index; }

  std::optional<std::string> _currentDirection;
  std::optional<std::string> _offerDirection;
  std::vector<RTCRtpCodecCapability> _preferred_codecs;
  std::shared_ptr<PeerRtpTransport> _transport;
  bool _bundled = false;
  std::vector<RTCRtpCodecParameters> _codecs;
  std::vector<RTCRtpHeaderExtensionParameters> _headerExtensions;

 private:
  std::string _direction;
  std::string _kind;
  std::optional<std::string> _mid;
  std::optional<int> _mline_index;
  std::shared_ptr<RTCRtpReceiver> _receiver;
  std::shared_ptr<RTCRtpSender> _sender;
  bool _stopped = false;
};

}  // namespace quorvel::rtc
