// Compound RTCP parsing; parsed packets written again must parse to the same packets (NACK
// lists compared as sets, since their packing may regroup them).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "foundation/errors.h"
#include "fuzz_common.h"
#include "rtc/rtcp.h"

using namespace quorvel::rtc;

static void normalise(std::vector<AnyRtcpPacket>& packets) {
  for (auto& p : packets) {
    if (auto* fb = std::get_if<RtcpRtpfbPacket>(&p)) {
      std::sort(fb->lost.begin(), fb->lost.end());
      fb->lost.erase(std::unique(fb->lost.begin(), fb->lost.end()), fb->lost.end());
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<AnyRtcpPacket> packets;
  try {
    packets = RtcpPacket::parse({data, size});
  } catch (const quorvel::ValueError&) {
    return 0;
  }
  for (const auto& p : packets) (void)to_string(p);
  const Bytes again = serialize(packets);
  auto back = RtcpPacket::parse(again);
  normalise(packets);
  normalise(back);
  FUZZ_CHECK(back == packets);
  return 0;
}
