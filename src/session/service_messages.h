// The conversion service's signalling messages, read the way the negotiation acts on them.
// No I/O here, so that the reading can be tested and fuzzed on its own.
#pragma once

#include <string>
#include <string_view>

#include "rtc/ice.h"

namespace quorvel::session {

struct ServiceMessage {
  enum class Kind { answer, candidate, other };
  Kind kind = Kind::other;
  // The message's "type"; empty when it is not a text.
  std::string type;
  // answer: its "sdp" as received; candidate: its "candidate", a JSON text of its own.
  std::string text;
};

// One message, from a text or a byte frame. Raises ValueError when it is not JSON, is not an
// object with a "type", or when an answer has no text "sdp" or a candidate message no text
// "candidate". Any other "type", a text or not, is a message to ignore.
ServiceMessage read_service_message(std::string_view message);

// The ICE candidate of a "new-ice-candidate" message, from its "candidate" text: the object's
// "candidate" parsed as an SDP candidate attribute and its "sdpMid". "sdpMLineIndex" must be
// there but counts only as an integer in range: the candidate is matched by its "sdpMid", and a
// service that writes the index as a text is no reason to end the conversion. A null "sdpMid"
// leaves the index to match. Raises ValueError when the text is not a JSON object, a member is
// missing or of the wrong kind, or the candidate does not parse.
rtc::RTCIceCandidate candidate_of(const std::string& text);

}  // namespace quorvel::session
