/*
 * Pairs a sender with a receiver and does the set algebra on directions. A direction's position in
 * DIRECTIONS serves as a two-bit mask, so intersecting or joining two directions is a bitwise
 * operation on their positions. The transceiver also lets the receiver read the sender's measured
 * round trip and keeps a checked list of preferred codecs.
 */
#include "rtc/rtcrtptransceiver.h"

#include <algorithm>

#include "foundation/errors.h"
#include "rtc/codecs.h"

namespace quorvel::rtc {

namespace {
int direction_index(const std::string& direction) {
  auto it = std::find(DIRECTIONS.begin(), DIRECTIONS.end(), direction);
  if (it == DIRECTIONS.end()) throw ValueError("Invalid direction \"" + direction + "\"");
  return static_cast<int>(it - DIRECTIONS.begin());
}
}  // namespace

// Keeps what both allow: sendrecv (3) and recvonly (2) give 2, recvonly.
std::string and_direction(const std::string& a, const std::string& b) {
  return DIRECTIONS[direction_index(a) & direction_index(b)];
}

// Joins what either allows: sendonly (1) or recvonly (2) gives 3, sendrecv.
std::string or_direction(const std::string& a, const std::string& b) {
  return DIRECTIONS[direction_index(a) | direction_index(b)];
}

// Gives the direction as the other peer sees it. Other strings come back unchanged and unchecked.
std::string reverse_direction(const std::string& direction) {
  if (direction == "sendonly") return "recvonly";
  if (direction == "recvonly") return "sendonly";
  return direction;
}

RTCRtpTransceiver::RTCRtpTransceiver(std::string kind, std::shared_ptr<RTCRtpReceiver> receiver,
                                     std::shared_ptr<RTCRtpSender> sender, std::string direction)
    : _kind(std::move(kind)), _receiver(std::move(receiver)), _sender(std::move(sender)) {
  setDirection(direction);
  // The receiver bounds its wait for a lost packet by the round trip its sender measured.
  if (_receiver && _sender)
    _receiver->_set_round_trip_source(
        [sender = std::weak_ptr<RTCRtpSender>(_sender)]() -> std::optional<double> {
          // The weak pointer keeps the receiver from owning the sender; once the sender is gone
          // there is no round trip.
          auto s = sender.lock();
          return s ? s->round_trip_time() : std::nullopt;
        });
}

void RTCRtpTransceiver::setDirection(const std::string& direction) {
  // Called only for its ValueError, which leaves the old direction in place.
  direction_index(direction);
  _direction = direction;
}

void RTCRtpTransceiver::setCodecPreferences(const std::vector<RTCRtpCodecCapability>& codecs) {
  if (codecs.empty()) {
    _preferred_codecs.clear();
    return;
  }
  const auto capabilities = get_capabilities(_kind).codecs;
  std::vector<RTCRtpCodecCapability> unique;
  // Walking backwards and inserting at the front keeps the order but retains the last of any
  // duplicates: A, B, A becomes B, A. The list is built aside, so a rejected codec leaves the old
  // preferences untouched.
  for (auto it = codecs.rbegin(); it != codecs.rend(); ++it) {
    if (std::find(capabilities.begin(), capabilities.end(), *it) == capabilities.end())
      throw ValueError("Codec is not in capabilities");
    if (std::find(unique.begin(), unique.end(), *it) == unique.end()) unique.insert(unique.begin(), *it);
  }
  _preferred_codecs = std::move(unique);
}

Awaitable<void> RTCRtpTransceiver::stop() {
  co_await _receiver->stop();
  co_await _sender->stop();
  // Reached only when both stops have finished without throwing.
  _stopped = true;
}

}  // namespace quorvel::rtc
