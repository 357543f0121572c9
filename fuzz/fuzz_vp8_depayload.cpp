// VP8 payload descriptors from the network: depayloading must either give the data after the
// descriptor or fail with ValueError, never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/errors.h"
#include "rtc/vpx_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::uint8_t> payload(data, data + size);
  try {
    auto out = quorvel::rtc::vp8_depayload(payload);
    if (out.size() >= size) std::abort();  // the descriptor takes at least one byte
    auto [descr, offset] = quorvel::rtc::VpxPayloadDescriptor::parse(payload.data(), payload.size());
    if (offset + out.size() != size) std::abort();
    // What was parsed serialises to a descriptor that parses back the same.
    auto bytes = descr.serialize();
    auto [again, off2] = quorvel::rtc::VpxPayloadDescriptor::parse(bytes.data(), bytes.size());
    if (off2 != bytes.size() || again.picture_id != descr.picture_id || again.keyidx != descr.keyidx ||
        again.tid != descr.tid || again.tl0picidx != descr.tl0picidx)
      std::abort();
  } catch (const quorvel::ValueError&) {
  }
  return 0;
}
