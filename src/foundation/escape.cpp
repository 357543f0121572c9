/*
 * Rewrites a text in one pass from left to right, copying printable ASCII and escaping control
 * characters. For bytes from 0x80 up, utf8_sequence decides whether a whole character can be
 * copied or a single byte must be escaped.
 */
#include "foundation/escape.h"

#include <cstdint>

namespace quorvel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly two hex digits from the low eight bits: 0x1B with prefix "\x" gives "\x1b".
void append_hex_escape(std::string& out, std::string_view prefix, unsigned value) {
  out.append(prefix);
  out.push_back(kHex[(value >> 4) & 0xF]);
  out.push_back(kHex[value & 0xF]);
}

// Length of the well-formed UTF-8 sequence at text[i] (2 to 4 bytes), or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below: a sequence cut off by the end of the text gives 0 instead of
  // reading past it.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

}  // namespace

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\t') {
      out.append("\\t");
      ++i;
    } else if (c == '\n') {
      out.append("\\n");
      ++i;
    } else if (c == '\r') {
      out.append("\\r");
      ++i;
    } else if (c < 0x80) {
      append_hex_escape(out, "\\x", c);  // the other C0 characters and DEL
      ++i;
    } else if (std::size_t length = utf8_sequence(text, i); length == 0) {
      // Only one byte is consumed, so scanning resumes at the very next one: E2 82 followed by "A"
      // becomes "\xe2\x82A", and the "A" survives.
      append_hex_escape(out, "\\x", c);
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) {
      append_hex_escape(out, "\\u00", static_cast<std::uint8_t>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace quorvel
