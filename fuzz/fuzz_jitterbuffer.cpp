// Jitter buffer fed with arbitrary sequence numbers and timestamps (peers choose both): no
// crash, never more packets than slots, released frames hold only data that was added. With
// 0x40 in the first byte the buffer is in frame-per-packet (audio) mode, where a byte pattern
// also gives up gaps; there every released frame is exactly one added packet.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "rtc/jitterbuffer.h"

using namespace quorvel::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int capacity = 1 << (data[0] % 8);  // 1 .. 128
  const bool is_video = data[0] & 0x80;
  const bool frame_per_packet = !is_video && (data[0] & 0x40);
  JitterBuffer jb(capacity, (data[0] >> 3) & 3, is_video, frame_per_packet);
  size_t added = 0;
  size_t released = 0;
  for (size_t i = 1; i + 3 <= size; i += 3) {
    RtpPacket p(96, static_cast<uint16_t>((data[i] << 8) | data[i + 1]), data[i + 2] % 4);
    p._data = {data[i + 2]};
    ++added;
    auto [pli, frame] = jb.add(p, static_cast<double>(i));
    FUZZ_CHECK(!pli || is_video);
    if (frame) released += frame->data.size();
    if (frame_per_packet) {
      if (frame) FUZZ_CHECK(frame->data.size() == 1);
      while (auto more = jb.pop_frame()) released += more->data.size();
      if (jb.gap_since() && (data[i + 2] & 0xF0) == 0xF0) {
        FUZZ_CHECK(jb.skip_gap() > 0);
        while (auto more = jb.pop_frame()) released += more->data.size();
      }
      FUZZ_CHECK(!jb.gap_since() || jb.size() > 0);
    }
    FUZZ_CHECK(jb.size() <= capacity);
    FUZZ_CHECK(released <= added);
  }
  return 0;
}
