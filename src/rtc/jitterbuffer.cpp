/*
 * Files each packet into a ring slot chosen by the low bits of its sequence number and reads
 * frames back from the origin onward. add() first places the packet relative to the origin, which
 * may drop it, restart the buffer or make room, and only then stores it and tries to release a
 * single frame. The two modes share ring and origin but not the release path: one joins runs of
 * equal timestamps in _remove_frame, the other takes single slots in _take_origin and queues
 * displaced frames in _ready.
 */
#include "rtc/jitterbuffer.h"

#include <algorithm>

#include "foundation/errors.h"
#include "rtc/rtp_utils.h"

namespace quorvel::rtc {

namespace {
// Given-up numbers remembered to tell a late packet from a duplicate (more than MAX_MISORDER).
constexpr size_t kGivenUpMemory = 128;
}  // namespace

JitterBuffer::JitterBuffer(int capacity, int prefetch, bool is_video, bool frame_per_packet)
    : _capacity(capacity), _prefetch(prefetch), _is_video(is_video), _frame_per_packet(frame_per_packet) {
  // A power of two lets pos() mask instead of divide and keeps slots consecutive when numbers
  // wrap: with 16 slots, 65535 maps to 15 and 0 to 0. The upper bound is half the 16-bit range,
  // beyond which ahead and behind could not be told apart.
  if (capacity <= 0 || (capacity & (capacity - 1)) != 0 || capacity > 32768) {
    throw ValueError("capacity must be a power of 2");
  }
  if (prefetch < 0) throw ValueError("prefetch must not be negative");
  _packets.resize(static_cast<size_t>(capacity));
}

int JitterBuffer::size() const {
  return static_cast<int>(
      std::count_if(_packets.begin(), _packets.end(), [](const auto& s) { return s.has_value(); }));
}

std::pair<bool, std::optional<JitterFrame>> JitterBuffer::add(const RtpPacket& packet, double arrival) {
  if (_frame_per_packet) {
    const uint16_t seq = packet.sequence_number;
    if (!_origin) _origin = seq;
    // Both distances are modulo 65536 and the shorter one gives the direction: with origin 65534,
    // packet 1 has delta 3 and misorder 65533, so it is ahead.
    const int delta = uint16_add(seq, -int64_t{*_origin});
    const int misorder = uint16_add(*_origin, -int64_t{seq});
    if (misorder < delta) {
      if (misorder < MAX_MISORDER) {
        // Already released, or given up: only the latter is a loss that came too late.
        if (_given_up(seq)) ++_late;
        return {false, pop_frame()};
      }
      // The sender restarted: what is held still goes out, then the packet starts anew.
      _advance_to(uint16_add(*_origin, _capacity));
      _origin = seq;
      // Gaps in the old numbering must not be charged to the new stream's first frame; the frames
      // just queued already carry their own counts.
      _missing = 0;
      _given_up_numbers.clear();
    } else if (delta >= _capacity) {
      // The packet must land in the last slot: with capacity 16, origin 100 and packet 120, the
      // origin moves to 105 and the packet sits at offset 15.
      _advance_to(uint16_add(seq, 1 - int64_t{_capacity}));
    }
    _packets[pos(seq)] = Slot{seq, packet.timestamp, packet._data, arrival};
    return {false, pop_frame()};
  }

  bool pli_flag = false;
  int delta = 0;
  int misorder = 0;
  if (!_origin) {
    _origin = packet.sequence_number;
  } else {
    delta = uint16_add(packet.sequence_number, -int64_t{*_origin});
    misorder = uint16_add(*_origin, -int64_t{packet.sequence_number});
  }

  if (misorder < delta) {
    // Older than the origin.
    if (misorder >= MAX_MISORDER) {
      remove(_capacity);
      _origin = packet.sequence_number;
      // The old delta is more than half the number range, so leaving it would trigger the overflow
      // branch below as well.
      delta = 0;
      if (_is_video) pli_flag = true;
    } else {
      return {pli_flag, std::nullopt};
    }
  }

  bool skipped = false;
  if (delta >= _capacity) {
    // Make just enough room for this packet.
    const int excess = delta - _capacity + 1;
    // An emptied ring leaves the origin just one capacity further on, which may still be too far
    // back: with capacity 4 and origin 0, packet 50 would not fit from 4, so it becomes the origin
    // itself.
    if (smart_remove(excess)) _origin = packet.sequence_number;
    if (_is_video) pli_flag = true;
    skipped = true;
  }

  _packets[pos(packet.sequence_number)] = Slot{packet.sequence_number, packet.timestamp, packet._data};
  return {pli_flag, _remove_frame(skipped && !_is_video)};
}

std::optional<JitterFrame> JitterBuffer::pop_frame() {
  if (!_origin) return std::nullopt;
  if (_frame_per_packet) {
    // Queued frames precede everything still in the ring, so they must leave first.
    if (!_ready.empty()) {
      JitterFrame frame = std::move(_ready.front());
      _ready.pop_front();
      return frame;
    }
    return _take_origin();
  }
  return _remove_frame(false);
}

std::optional<JitterFrame> JitterBuffer::_take_origin() {
  auto& slot = _packets[pos(*_origin)];
  // The origin stays put on an empty slot, which is what makes a gap hold back the frames behind
  // it.
  if (!slot) return std::nullopt;
  JitterFrame frame{std::move(slot->data), slot->timestamp, _missing};
  _missing = 0;
  slot.reset();
  _origin = uint16_add(*_origin, 1);
  return frame;
}

std::optional<double> JitterBuffer::gap_since() const {
  if (!_frame_per_packet || !_origin || !_ready.empty() || _packets[pos(*_origin)]) return std::nullopt;
  // Slots are ordered by number, not by arrival, so the whole ring is scanned; with nothing held
  // the result stays empty.
  std::optional<double> since;
  for (const auto& slot : _packets)
    if (slot && (!since || slot->arrival < *since)) since = slot->arrival;
  return since;
}

int JitterBuffer::skip_gap() {
  if (!_frame_per_packet || !_origin || _packets[pos(*_origin)]) return 0;
  // With origin 10 and the first held packet 13, this gives up 10, 11 and 12, moves the origin to
  // 13 and returns 3. An empty ring offers nothing to skip to, so the origin stays.
  for (int k = 1; k < _capacity; ++k) {
    if (_packets[pos(uint32_t{*_origin} + static_cast<uint32_t>(k))]) {
      for (int i = 0; i < k; ++i) _give_up(uint16_add(*_origin, i));
      _origin = uint16_add(*_origin, k);
      return k;
    }
  }
  return 0;
}

void JitterBuffer::_give_up(uint16_t sequence_number) {
  ++_missing;
  _given_up_numbers.push_back(sequence_number);
  if (_given_up_numbers.size() > kGivenUpMemory) _given_up_numbers.pop_front();
}

bool JitterBuffer::_given_up(uint16_t sequence_number) {
  auto it = std::find(_given_up_numbers.begin(), _given_up_numbers.end(), sequence_number);
  if (it == _given_up_numbers.end()) return false;
  // Forgetting the number on a match means a second copy of the same late packet is not counted
  // again.
  _given_up_numbers.erase(it);
  return true;
}

void JitterBuffer::_advance_to(uint16_t new_origin) {
  // Held frames on the way are queued for release, missing numbers given up; past one turn of
  // the ring every slot is empty, so the rest is counted without walking it.
  const int steps = uint16_add(new_origin, -int64_t{*_origin});
  const int walked = std::min(steps, _capacity);
  for (int i = 0; i < walked; ++i) {
    if (auto frame = _take_origin()) {
      _ready.push_back(std::move(*frame));
    } else {
      _give_up(*_origin);
      _origin = uint16_add(*_origin, 1);
    }
  }
  const int rest = steps - walked;
  const int remembered = std::min(rest, static_cast<int>(kGivenUpMemory));
  // Only the newest numbers are worth remembering, but all are counted: 1000 steps over 16 slots
  // leave 984, of which 856 are added here and 128 by _give_up below.
  _missing += rest - remembered;
  for (int i = rest - remembered; i < rest; ++i) _give_up(uint16_add(*_origin, i));
  _origin = new_origin;
}

std::optional<JitterFrame> JitterBuffer::_remove_frame(bool drain) {
  // Complete frames found from the origin: (first slot offset, slot count, timestamp).
  struct Found {
    int start;
    int count;
    uint32_t timestamp;
  };
  std::vector<Found> complete;
  // Prefetch 0 and 1 both wait for one complete frame, prefetch 2 for two.
  const int wanted = std::max(_prefetch, 1);
  int frame_start = 0;
  std::optional<uint32_t> timestamp;
  int count = 0;
  for (; count < _capacity; ++count) {
    const auto& slot = _packets[pos(uint32_t{*_origin} + static_cast<uint32_t>(count))];
    if (!slot) break;
    if (!timestamp) {
      timestamp = slot->timestamp;
    } else if (slot->timestamp != *timestamp) {
      // Only a change of timestamp closes a frame, so the last run before a gap is never taken as
      // complete. Timestamps 10, 10, 20 close a frame of two packets and leave the third held.
      complete.push_back({frame_start, count - frame_start, *timestamp});
      if (!drain && static_cast<int>(complete.size()) >= wanted) break;
      frame_start = count;
      timestamp = slot->timestamp;
    }
  }
  if (static_cast<int>(complete.size()) < wanted) return std::nullopt;

  // Normally the oldest complete frame; when draining, the one `wanted` frames from the end,
  // dropping those before it.
  const Found& f = drain ? complete[complete.size() - static_cast<size_t>(wanted)] : complete.front();
  JitterFrame frame;
  frame.timestamp = f.timestamp;
  for (int i = 0; i < f.count; ++i) {
    const auto& slot = _packets[pos(uint32_t{*_origin} + static_cast<uint32_t>(f.start + i))];
    frame.data.insert(frame.data.end(), slot->data.begin(), slot->data.end());
  }
  // The start is above zero only when draining; counting from the origin then frees the skipped
  // older frames too.
  remove(f.start + f.count);
  return frame;
}

void JitterBuffer::remove(int count) {
  count = std::min(count, _capacity);
  for (int i = 0; i < count; ++i) {
    _packets[pos(*_origin)].reset();
    _origin = uint16_add(*_origin, 1);
  }
}

bool JitterBuffer::smart_remove(int count) {
  // Unset compares unequal to any timestamp, so if the required slots were all empty, removal
  // stops at the first held packet after them.
  std::optional<uint32_t> timestamp;
  for (int i = 0; i < _capacity; ++i) {
    auto& slot = _packets[pos(*_origin)];
    if (slot) {
      // Past the required count, stop at the first packet of another frame.
      if (i >= count && timestamp != slot->timestamp) break;
      timestamp = slot->timestamp;
    }
    slot.reset();
    _origin = uint16_add(*_origin, 1);
    if (i == _capacity - 1) return true;
  }
  return false;
}

}  // namespace quorvel::rtc
