// ICE candidates and server URLs from signalling: parsing never crashes, candidates round-trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/errors.h"
#include "rtc/ice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    // The result is dropped: only ValueError is an accepted failure, and any other exception ends
    // the run.
    quorvel::rtc::parse_ice_server_url(text);
  } catch (const quorvel::ValueError&) {
  }
  quorvel::rtc::RTCIceCandidate candidate;
  try {
    candidate = quorvel::rtc::candidate_from_sdp(text);
  } catch (const quorvel::ValueError&) {
    return 0;
  }
  try {
    // Rejecting the input was fine above, but once a candidate is accepted its written form must
    // parse too, so a ValueError here aborts.
    if (!(quorvel::rtc::candidate_from_sdp(quorvel::rtc::candidate_to_sdp(candidate)) == candidate)) std::abort();
  } catch (const quorvel::ValueError&) {
    std::abort();
  }
  return 0;
}
