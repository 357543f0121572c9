// JSON text with the byte layout that Python's json.dumps writes by default: ", " and ": "
// separators, every non-ASCII character as a lower-case \uXXXX escape (surrogate pairs above
// the BMP). Peers compare and sign these exact bytes, so request bodies are written with it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::net {

struct DumpOptions {
  const char* item_separator = ", ";
  const char* key_separator = ": ";
  bool sort_keys = false;
  bool ensure_ascii = true;
};

// Compact form used inside signed tokens: "," and ":" with sorted keys.
inline constexpr DumpOptions kCompactSorted{",", ":", true, true};

// Throws quorvel::ValueError for strings that are not valid UTF-8.
std::string dumps(const nlohmann::ordered_json& value, const DumpOptions& options = {});
std::string dumps(const nlohmann::json& value, const DumpOptions& options = {});

}  // namespace quorvel::net
