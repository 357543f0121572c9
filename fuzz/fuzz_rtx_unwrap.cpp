// RTX unwrapping of parsed packets; wrapping the result again must give the RTX packet back.
#include <cstddef>
#include <cstdint>

#include "foundation/errors.h"
#include "fuzz_common.h"
#include "rtc/rtp.h"

using namespace quorvel::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RtpPacket rtx;
  try {
    HeaderExtensionsMap map;
    map.configure({{1, URI_MID}, {3, URI_ABS_SEND_TIME}});
    rtx = RtpPacket::parse({data, size}, map);
  } catch (const quorvel::ValueError&) {
    return 0;
  }
  RtpPacket original;
  try {
    // The payload type and SSRC given here are arbitrary; the wrap below puts the RTX packet's own
    // values back.
    original = unwrap_rtx(rtx, 96, 0x12345678);
  } catch (const quorvel::ValueError&) {
    // The payload starts with the two-byte original sequence number, so a payload shorter than
    // that is the one permitted reason to fail.
    FUZZ_CHECK(rtx.payload.size() < 2);
    return 0;
  }
  FUZZ_CHECK(original.payload.size() + 2 == rtx.payload.size());
  // Unwrapping replaced the payload type, sequence number and SSRC, so these three must come from
  // the RTX packet.
  const RtpPacket again = wrap_rtx(original, rtx.payload_type, rtx.sequence_number, rtx.ssrc);
  FUZZ_CHECK(again.payload == rtx.payload);
  FUZZ_CHECK(again.marker == rtx.marker);
  FUZZ_CHECK(again.timestamp == rtx.timestamp);
  FUZZ_CHECK(again.csrc == rtx.csrc);
  FUZZ_CHECK(again.extensions == rtx.extensions);
  FUZZ_CHECK(again.sequence_number == rtx.sequence_number);
  return 0;
}
