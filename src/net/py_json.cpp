/*
 * Builds JSON text by walking a parsed value recursively and appending to one output string. Both
 * dumps overloads start the walk with an empty string and pass it by reference through write,
 * which sends string values and object keys to write_string, where UTF-8 is decoded and escaped.
 * Bad input throws out of the whole walk, so a caller gets complete text or an exception.
 */
#include "net/py_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "foundation/errors.h"

namespace quorvel::net {
namespace {

void append_hex4(std::string& out, unsigned value) {
  static const char* digits = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

// Decodes one UTF-8 sequence starting at s[i]; advances i. Rejects overlong forms,
// surrogates and truncated sequences.
char32_t decode_utf8(const std::string& s, size_t& i) {
  // Plain char may be signed; the cast keeps bytes from 0x80 up positive for the comparisons and
  // masks below.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  int extra;
  char32_t cp;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    throw ValueError("JSON text: invalid UTF-8");
  }
  // i + extra is the index of the last byte needed, so it must be below the size; checking here
  // keeps the loop in bounds.
  if (i + extra >= s.size()) throw ValueError("JSON text: invalid UTF-8");
  for (int k = 1; k <= extra; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) throw ValueError("JSON text: invalid UTF-8");
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
  // Overlong forms show up as a value too small for their length: C0 AF decodes to 0x2F, below the
  // 0x80 minimum for one continuation byte.
  if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    throw ValueError("JSON text: invalid UTF-8");
  i += extra + 1;
  return cp;
}

void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t start = i;
      const char32_t cp = decode_utf8(s, i);
      // Decoding has already validated the sequence, so even text copied through unescaped is
      // valid UTF-8.
      if (!ensure_ascii) {
        out.append(s, start, i - start);
      } else if (cp >= 0x10000) {
        // Surrogate pair: U+1F600 gives v = 0xF600, whose top ten bits make D83D and low ten bits
        // DE00.
        const char32_t v = cp - 0x10000;
        append_hex4(out, 0xD800 | (v >> 10));
        append_hex4(out, 0xDC00 | (v & 0x3FF));
      } else {
        append_hex4(out, cp);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {  // Python escapes everything outside ' '..'~'
          append_hex4(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

template <class Json>
void write(std::string& out, const Json& v, const DumpOptions& o) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    // Kept apart from the signed case because values above the int64 maximum would not survive it.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      // dump() writes null for non-finite numbers, so these are spelled out first.
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        out += v.dump();  // shortest round-trip form, "1.0" for integral values
      }
      return;
    }
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const std::string&>(), o.ensure_ascii);
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += o.item_separator;
        first = false;
        write(out, item, o);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      // Sorting pointers leaves the const value untouched and copies no subtree. Keys compare byte
      // by byte, which for UTF-8 is also code point order.
      std::vector<std::pair<const std::string*, const Json*>> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      if (o.sort_keys)
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      bool first = true;
      for (const auto& [key, value] : items) {
        if (!first) out += o.item_separator;
        first = false;
        write_string(out, *key, o.ensure_ascii);
        out += o.key_separator;
        write(out, *value, o);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      throw ValueError("JSON text: value cannot be written");
  }
}

}  // namespace

std::string dumps(const nlohmann::ordered_json& value, const DumpOptions& options) {
  std::string out;
  write(out, value, options);
  return out;
}

std::string dumps(const nlohmann::json& value, const DumpOptions& options) {
  std::string out;
  write(out, value, options);
  return out;
}

}  // namespace quorvel::net
