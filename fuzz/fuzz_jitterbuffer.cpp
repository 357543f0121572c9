// Jitter buffer fed with arbitrary sequence numbers and timestamps (peers choose both): no
// crash, never more packets than slots, released frames hold only data that was added.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "rtc/jitterbuffer.h"

using namespace quorvel::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int capacity = 1 << (data[0] % 8);  // 1 .. 128
  const bool is_video = data[0] & 0x80;
  JitterBuffer jb(capacity, (data[0] >> 3) & 3, is_video);
  size_t added = 0;
  size_t released = 0;
  for (size_t i = 1; i + 3 <= size; i += 3) {
    RtpPacket p(96, static_cast<uint16_t>((data[i] << 8) | data[i + 1]), data[i + 2] % 4);
    p._data = {data[i + 2]};
    ++added;
    auto [pli, frame] = jb.add(p);
    FUZZ_CHECK(!pli || is_video);
    if (frame) released += frame->data.size();
    FUZZ_CHECK(jb.size() <= capacity);
    FUZZ_CHECK(released <= added);
  }
  return 0;
}
