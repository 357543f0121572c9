// The conversion service's signalling messages, from the text of each through to what the
// negotiation applies and logs: a malformed message ends only with ValueError; the answer as
// applied keeps no server-reflexive candidate line and parses or fails with ValueError; a
// candidate parses or fails with ValueError; every logged text carries no control byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/escape.h"
#include "fuzz_common.h"
#include "rtc/sdp.h"
#include "session/service_messages.h"
#include "session/webrtc_client.h"

namespace {

bool loggable(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// No "a=candidate:" line that has a line end and "srflx" after its marker.
bool no_srflx_candidate_line(const std::string& sdp) {
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    const std::size_t end = sdp.find_first_of("\r\n", pos);
    if (end == std::string::npos) return true;  // a last line without a line end stays
    std::string_view line(sdp.data() + pos, end - pos);
    const std::size_t at = line.find("a=candidate:");
    if (at != std::string_view::npos && line.find("srflx", at + 12) != std::string_view::npos) return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  session::ServiceMessage message;
  try {
    message = session::read_service_message(text);
  } catch (const ValueError& e) {
    FUZZ_CHECK(loggable(escape_control(e.what())));
    return 0;
  }
  if (message.kind == session::ServiceMessage::Kind::answer) {
    FUZZ_CHECK(message.type == "answer");
    FUZZ_CHECK(loggable(escape_control(session::sdp_for_log(message.text))));
    const std::string applied = session::filter_candidates(message.text, "srflx");
    FUZZ_CHECK(no_srflx_candidate_line(applied));
    try {
      rtc::SessionDescription::parse(applied);
    } catch (const ValueError& e) {
      FUZZ_CHECK(loggable(escape_control(e.what())));
    }
  } else if (message.kind == session::ServiceMessage::Kind::candidate) {
    FUZZ_CHECK(message.type == "new-ice-candidate");
    FUZZ_CHECK(loggable(escape_control(message.text)));
    try {
      const auto candidate = session::candidate_of(message.text);
      FUZZ_CHECK(!candidate.sdpMLineIndex || *candidate.sdpMLineIndex >= 0);
      // What the peer connection keeps of it writes back to the same candidate.
      FUZZ_CHECK(rtc::candidate_from_sdp(rtc::candidate_to_sdp(candidate)).foundation ==
                 candidate.foundation);
    } catch (const ValueError& e) {
      FUZZ_CHECK(loggable(escape_control(e.what())));
    }
  } else {
    FUZZ_CHECK(message.text.empty());
  }
  return 0;
}
