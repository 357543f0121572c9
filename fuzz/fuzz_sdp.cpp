// Session descriptions from the network: parsing never crashes, and what we write back parses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/errors.h"
#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quorvel::rtc::SessionDescription parsed;
  try {
    parsed = quorvel::rtc::SessionDescription::parse(text);
  } catch (const quorvel::ValueError&) {
    return 0;
  }
  const std::string written = parsed.str();
  try {
    auto again = quorvel::rtc::SessionDescription::parse(written);
    if (again.str() != written) std::abort();
  } catch (const quorvel::ValueError&) {
    std::abort();
  }
  return 0;
}
