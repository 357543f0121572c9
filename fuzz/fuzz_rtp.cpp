// RTP parsing with every known header extension mapped; a parsed packet written again must
// parse to the same fields.
#include <cstddef>
#include <cstdint>

#include "foundation/errors.h"
#include "fuzz_common.h"
#include "rtc/rtp.h"

using namespace quorvel::rtc;

// Built once and used for parsing and writing alike, since the ids mean nothing without the same
// map. Id 20 lies above 14, the highest id of the one-byte extension form, so the two-byte form is
// needed for it.
static const HeaderExtensionsMap& extensions_map() {
  static const HeaderExtensionsMap map = [] {
    HeaderExtensionsMap m;
    m.configure({{1, URI_MID},
                 {2, URI_AUDIO_LEVEL},
                 {3, URI_ABS_SEND_TIME},
                 {4, URI_TOFFSET},
                 {5, URI_TRANSPORT_CC},
                 {6, URI_RTP_STREAM_ID},
                 {20, URI_REPAIRED_RTP_STREAM_ID}});
    return m;
  }();
  return map;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RtpPacket packet;
  try {
    packet = RtpPacket::parse({data, size}, extensions_map());
  } catch (const quorvel::ValueError&) {
    return 0;
  }
  (void)packet.to_string();
  // Writing and parsing again stand outside the try block: a ValueError here means an accepted
  // packet could not be written back, and it ends the run as a failure.
  const Bytes again = packet.serialize(extensions_map());
  const RtpPacket back = RtpPacket::parse(again, extensions_map());
  FUZZ_CHECK(back.marker == packet.marker);
  FUZZ_CHECK(back.payload_type == packet.payload_type);
  FUZZ_CHECK(back.sequence_number == packet.sequence_number);
  FUZZ_CHECK(back.timestamp == packet.timestamp);
  FUZZ_CHECK(back.ssrc == packet.ssrc);
  FUZZ_CHECK(back.csrc == packet.csrc);
  // Padding is compared by its size only, not by the content of its bytes.
  FUZZ_CHECK(back.padding_size == packet.padding_size);
  FUZZ_CHECK(back.payload == packet.payload);
  FUZZ_CHECK(back.extensions == packet.extensions);
  return 0;
}
