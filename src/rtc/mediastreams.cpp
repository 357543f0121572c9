/*
 * Gives every media track a fresh random UUID as its id at construction, and moves it once from
 * live to ended when it is stopped.
 */
#include "rtc/mediastreams.h"

#include <openssl/rand.h>

#include <cstdio>

namespace quorvel::rtc {

std::string uuid4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw Error("random source failed");
  // Byte 6 now prints as 4x and byte 8 as 8x to bx; the other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

MediaStreamTrack::MediaStreamTrack(std::string kind_) : kind(std::move(kind_)), _id(uuid4()) {}

void MediaStreamTrack::stop() {
  if (_ended) return;
  // Set before emitting, so a listener that calls stop() again returns at once.
  _ended = true;
  on_ended.emit();
  on_ended.disconnect_all();
  on_error.disconnect_all();
}

}  // namespace quorvel::rtc
