// H.264 RTP payloads from the network: depayloading must either give an Annex B stream or fail
// with ValueError, never read out of bounds. What it gives is split and packetised again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/errors.h"
#include "rtc/h264_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::uint8_t> payload(data, data + size);
  try {
    auto out = quorvel::rtc::h264_depayload(payload);
    auto units = quorvel::rtc::h264_split_bitstream(out);
    for (const auto& p : quorvel::rtc::h264_packetize(units))
      if (p.size() > static_cast<std::size_t>(quorvel::rtc::H264Encoder::PACKET_MAX)) std::abort();
  } catch (const quorvel::ValueError&) {
  }
  return 0;
}
