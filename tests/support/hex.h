// Bytes from a hex text ("80 60" without blanks: "8060"), for packet fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing {

inline std::vector<uint8_t> hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace quorvel::testing
