// Bounds-checked big-endian reading and writing for the packet parsers (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/errors.h"

namespace quorvel::rtc {

// Every read checks the remaining length first and fails with ValueError, so a parser
// built on it cannot read past its buffer even where it forgot its own check.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : _data(data) {}
  size_t remaining() const { return _data.size() - _pos; }
  size_t position() const { return _pos; }
  uint8_t u8() {
    need(1);
    return _data[_pos++];
  }
  uint16_t u16() {
    need(2);
    uint16_t v = static_cast<uint16_t>((_data[_pos] << 8) | _data[_pos + 1]);
    _pos += 2;
    return v;
  }
  uint32_t u32() {
    need(4);
    // Each byte is widened to unsigned first so that the top one cannot land in an int's sign bit.
    uint32_t v = (uint32_t{_data[_pos]} << 24) | (uint32_t{_data[_pos + 1]} << 16) |
                 (uint32_t{_data[_pos + 2]} << 8) | _data[_pos + 3];
    _pos += 4;
    return v;
  }
  uint64_t u64() {
    // Read in its own statement because the operands of | have no fixed evaluation order. With
    // four to seven bytes left, the first half is consumed before the second throws.
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  // Returns a view into the caller's buffer, valid only as long as that buffer; nothing is copied.
  std::span<const uint8_t> bytes(size_t n) {
    need(n);
    auto s = _data.subspan(_pos, n);
    _pos += n;
    return s;
  }
  void skip(size_t n) { bytes(n); }

 private:
  void need(size_t n) const {
    // Compares against what is left instead of adding n to _pos, which could wrap for a huge n.
    if (remaining() < n) throw ValueError("packet is truncated");
  }
  std::span<const uint8_t> _data;
  size_t _pos = 0;
};

// Grows an owned buffer, appending high bytes first so that ByteReader reads the same values back.
class ByteWriter {
 public:
  void reserve(size_t n) { _out.reserve(n); }
  void u8(uint8_t v) { _out.push_back(v); }
  void u16(uint16_t v) {
    _out.push_back(static_cast<uint8_t>(v >> 8));
    _out.push_back(static_cast<uint8_t>(v));
  }
  // Bits above the low 24 are dropped silently.
  void u24(uint32_t v) {
    _out.push_back(static_cast<uint8_t>(v >> 16));
    _out.push_back(static_cast<uint8_t>(v >> 8));
    _out.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void bytes(std::span<const uint8_t> b) { _out.insert(_out.end(), b.begin(), b.end()); }
  size_t size() const { return _out.size(); }
  std::vector<uint8_t>& buffer() { return _out; }
  // Moves the bytes out without a copy and leaves the writer empty.
  std::vector<uint8_t> take() { return std::move(_out); }

 private:
  std::vector<uint8_t> _out;
};

}  // namespace quorvel::rtc
