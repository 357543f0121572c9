// Reassembles encoded frames from RTP packets in sequence-number order.
#pragma once

#include <cstdint>
#include <deque>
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
  // Sequence numbers given up just before this frame (frame-per-packet mode only).
  int missing_before = 0;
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
//
// Frame-per-packet mode (audio, where one RTP packet carries one frame): a packet is a complete
// frame as soon as it arrives, so frames leave in sequence order without waiting for the next
// timestamp, and nothing that arrived is ever dropped. A missing packet holds the frames behind
// it until the owner gives it up with skip_gap; an overflow or a sender restart gives up the
// missing packets in the way and queues the held frames for release instead of dropping them.
// A packet that arrives after its number was given up is dropped and counted as late.
class JitterBuffer {
 public:
  static constexpr int MAX_MISORDER = 100;

  // Fails with ValueError unless capacity is a power of two.
  JitterBuffer(int capacity, int prefetch = 0, bool is_video = false, bool frame_per_packet = false);

  int capacity() const { return _capacity; }
  int prefetch() const { return _prefetch; }
  bool is_video() const { return _is_video; }
  bool frame_per_packet() const { return _frame_per_packet; }

  // Stores the packet (its sequence_number, timestamp and _data) and returns (a picture loss
  // indication is due, the next released frame or none). arrival is the owner's time of the
  // packet's arrival, read back by gap_since.
  std::pair<bool, std::optional<JitterFrame>> add(const RtpPacket& packet, double arrival = 0);

  // The next complete frame already held, or none; no packet is added. After a gap is filled
  // (a retransmission arrived) several frames are complete at once: an audio receiver takes
  // them all, so the wait for the missing packet does not stay in the buffer as delay.
  std::optional<JitterFrame> pop_frame();

  // Frame-per-packet mode: while the origin's packet is missing and later ones are held, the
  // earliest arrival among those (since when the gap is known); none otherwise.
  std::optional<double> gap_since() const;
  // Frame-per-packet mode: gives up the missing numbers from the origin to the first held
  // packet, which becomes the next frame out (its missing_before counts them). Returns how many.
  int skip_gap();
  // Packets dropped because their number had been given up.
  int64_t late_count() const { return _late; }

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
    double arrival = 0;
  };
  std::optional<JitterFrame> _remove_frame(bool drain);
  // Frame-per-packet mode.
  std::optional<JitterFrame> _take_origin();
  void _give_up(uint16_t sequence_number);
  void _advance_to(uint16_t new_origin);
  bool _given_up(uint16_t sequence_number);
  size_t pos(uint32_t sequence_number) const { return sequence_number & (_capacity - 1); }

  int _capacity;
  std::optional<uint16_t> _origin;
  std::vector<std::optional<Slot>> _packets;
  int _prefetch;
  bool _is_video;
  bool _frame_per_packet;
  // Frame-per-packet mode: frames released by an overflow or restart, not yet handed out; the
  // numbers given up since the last frame out; recently given-up numbers, to tell late packets.
  std::deque<JitterFrame> _ready;
  int _missing = 0;
  std::deque<uint16_t> _given_up_numbers;
  int64_t _late = 0;
};

}  // namespace quorvel::rtc
