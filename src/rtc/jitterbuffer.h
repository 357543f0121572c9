// Reassembles encoded frames from RTP packets in sequence-number order.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "rtc/rtp.h"

namespace quorvel::rtc {

// One complete encoded frame: the depayloaded data of its packets and its RTP timestamp
// (which the receiver may replace by a value on a continuous 64-bit timeline).
struct JitterFrame {
  Bytes data;
  int64_t timestamp = 0;
  bool operator==(const JitterFrame&) const = default;
};

// Packets are held in a ring of `capacity` slots (a power of two) from the origin, the oldest
// sequence number not yet released. A frame is complete when a packet with another timestamp
// follows it without a gap; with prefetch p, the first complete frame is released once p
// further frames are complete too.
//
// - A packet up to MAX_MISORDER numbers older than the origin is dropped; one older than that
//   means the sender restarted: everything is dropped and the packet becomes the origin.
// - A packet `capacity` or more numbers ahead of the origin makes room by dropping the oldest
//   packets, whole frames at a time (never part of a frame).
// - In video mode every such reset or overflow asks for a picture loss indication.
// - Audio: once an overflow skipped a packet that never arrived, the frames that piled up
//   behind the gap are dropped but the newest complete one, so the buffer's delay returns to
//   its prefetch instead of keeping the wait for the lost packet for good.
class JitterBuffer {
 public:
  static constexpr int MAX_MISORDER = 100;

  // Fails with ValueError unless capacity is a power of two.
  JitterBuffer(int capacity, int prefetch = 0, bool is_video = false);

  int capacity() const { return _capacity; }
  int prefetch() const { return _prefetch; }
  bool is_video() const { return _is_video; }

  // Stores the packet (its sequence_number, timestamp and _data) and returns (a picture loss
  // indication is due, the next released frame or none).
  std::pair<bool, std::optional<JitterFrame>> add(const RtpPacket& packet);

  // The next complete frame already held, or none; no packet is added. After a gap is filled
  // (a retransmission arrived) several frames are complete at once: an audio receiver takes
  // them all, so the wait for the missing packet does not stay in the buffer as delay.
  std::optional<JitterFrame> pop_frame();

  // Drops `count` slots from the origin (count <= capacity).
  void remove(int count);
  // Drops at least `count` slots from the origin, continuing to the end of the frame that is
  // cut; true when the whole ring was emptied.
  bool smart_remove(int count);

  // Packets held (for tests and statistics).
  int size() const;
  std::optional<uint16_t> origin() const { return _origin; }

 private:
  struct Slot {
    uint16_t sequence_number = 0;
    uint32_t timestamp = 0;
    Bytes data;
  };
  std::optional<JitterFrame> _remove_frame(bool drain);
  size_t pos(uint32_t sequence_number) const { return sequence_number & (_capacity - 1); }

  int _capacity;
  std::optional<uint16_t> _origin;
  std::vector<std::optional<Slot>> _packets;
  int _prefetch;
  bool _is_video;
};

}  // namespace quorvel::rtc
