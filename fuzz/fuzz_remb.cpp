// REMB FCI decoding, and encoding of an arbitrary bitrate.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/errors.h"
#include "fuzz_common.h"
#include "rtc/rtcp.h"

using namespace quorvel::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 8) {
    uint64_t bitrate = 0;
    std::memcpy(&bitrate, data, 8);
    const auto [rounded, none] = unpack_remb_fci(pack_remb_fci(bitrate, {}));
    FUZZ_CHECK(none.empty());
    FUZZ_CHECK(rounded <= bitrate);
    // 18 significant bits are kept: the loss is below 2^-17 of the value.
    FUZZ_CHECK(bitrate - rounded <= (bitrate >> 17));
  }
  try {
    const auto [bitrate, ssrcs] = unpack_remb_fci({data, size});
    const auto back = unpack_remb_fci(pack_remb_fci(bitrate, ssrcs));
    FUZZ_CHECK(back.first == bitrate);
    FUZZ_CHECK(back.second == ssrcs);
  } catch (const quorvel::ValueError&) {
  }
  return 0;
}
