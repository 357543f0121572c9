#include "rtc/jitterbuffer.h"

#include <algorithm>

#include "foundation/errors.h"
#include "rtc/rtp_utils.h"

namespace quorvel::rtc {

JitterBuffer::JitterBuffer(int capacity, int prefetch, bool is_video)
    : _capacity(capacity), _prefetch(prefetch), _is_video(is_video) {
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

std::pair<bool, std::optional<JitterFrame>> JitterBuffer::add(const RtpPacket& packet) {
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
    if (smart_remove(excess)) _origin = packet.sequence_number;
    if (_is_video) pli_flag = true;
    skipped = true;
  }

  _packets[pos(packet.sequence_number)] = Slot{packet.sequence_number, packet.timestamp, packet._data};
  return {pli_flag, _remove_frame(skipped && !_is_video)};
}

std::optional<JitterFrame> JitterBuffer::pop_frame() {
  if (!_origin) return std::nullopt;
  return _remove_frame(false);
}

std::optional<JitterFrame> JitterBuffer::_remove_frame(bool drain) {
  // Complete frames found from the origin: (first slot offset, slot count, timestamp).
  struct Found {
    int start;
    int count;
    uint32_t timestamp;
  };
  std::vector<Found> complete;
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
