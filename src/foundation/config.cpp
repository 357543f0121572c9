/*
 * Supplies the application's settings and checks JSON text before parsing it. Each value goes
 * through setting, which asks the environment on each call and falls back to a literal fixed when
 * the program was built, so nothing is cached here. parse_json_text hands bytes to the JSON parser
 * only after a byte-order mark and malformed UTF-8 have been ruled out.
 */
#include "foundation/config.h"

#include <cstdlib>

#include "foundation/errors.h"

#ifndef QUORVEL_BUILT_IN_COMPANY_DOMAIN
#define QUORVEL_BUILT_IN_COMPANY_DOMAIN ""
#endif
#ifndef QUORVEL_BUILT_IN_APP_ID_DARWIN
#define QUORVEL_BUILT_IN_APP_ID_DARWIN ""
#endif
#ifndef QUORVEL_BUILT_IN_COPYRIGHT
#define QUORVEL_BUILT_IN_COPYRIGHT ""
#endif
#ifndef QUORVEL_BUILT_IN_SENTRY_DSN
#define QUORVEL_BUILT_IN_SENTRY_DSN ""
#endif

#ifndef QUORVEL_BUILT_IN_SERVICE_HOST
#define QUORVEL_BUILT_IN_SERVICE_HOST ""
#endif
#ifndef QUORVEL_BUILT_IN_TURN_HOST
#define QUORVEL_BUILT_IN_TURN_HOST ""
#endif
#ifndef QUORVEL_BUILT_IN_TURN_USER
#define QUORVEL_BUILT_IN_TURN_USER ""
#endif
#ifndef QUORVEL_BUILT_IN_TURN_CREDENTIAL
#define QUORVEL_BUILT_IN_TURN_CREDENTIAL ""
#endif
#ifndef QUORVEL_BUILT_IN_CONNECT_TIMEOUT_S
#define QUORVEL_BUILT_IN_CONNECT_TIMEOUT_S "15"
#endif

namespace quorvel {

std::string setting(const char* env_name, std::string_view built_in) {
  if (const char* value = std::getenv(env_name)) return value;
  return std::string(built_in);
}

std::string company_domain() { return setting("QUORVEL_COMPANY_DOMAIN", QUORVEL_BUILT_IN_COMPANY_DOMAIN); }
std::string app_id_darwin() { return setting("QUORVEL_APP_ID_DARWIN", QUORVEL_BUILT_IN_APP_ID_DARWIN); }
std::string copyright() { return setting("QUORVEL_COPYRIGHT", QUORVEL_BUILT_IN_COPYRIGHT); }
std::string sentry_dsn() { return setting("QUORVEL_SENTRY_DSN", QUORVEL_BUILT_IN_SENTRY_DSN); }
std::string service_host() { return setting("QUORVEL_SERVICE_HOST", QUORVEL_BUILT_IN_SERVICE_HOST); }
std::string turn_host() { return setting("QUORVEL_TURN_HOST", QUORVEL_BUILT_IN_TURN_HOST); }
std::string turn_user() { return setting("QUORVEL_TURN_USER", QUORVEL_BUILT_IN_TURN_USER); }
std::string turn_credential() { return setting("QUORVEL_TURN_CREDENTIAL", QUORVEL_BUILT_IN_TURN_CREDENTIAL); }
// stod reads a leading number and ignores what follows, so "20s" gives 20. Text without a number
// or out of range throws, and zero, negative or NaN values fail the comparison; all of these end
// at 15 seconds.
double connect_timeout_s() {
  std::string text = setting("QUORVEL_CONNECT_TIMEOUT_S", QUORVEL_BUILT_IN_CONNECT_TIMEOUT_S);
  try {
    double value = std::stod(text);
    if (value > 0) return value;
  } catch (const std::exception&) {
  }
  return 15.0;
}

namespace {

// Offset of the first byte that is not part of a well-formed UTF-8 sequence, or npos.
size_t invalid_utf8_at(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // lo and hi narrow just the byte after the lead byte, where overlong forms, surrogates and
    // values past the limit show up; later bytes use the full 80 to BF range.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 and
      // above can't begin a sequence.
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, as is one with a bad
    // later byte: 41 C3 28 gives 1, not 2.
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace

nlohmann::json parse_json_text(std::string_view bytes, std::string_view origin) {
  // Both JSON parsers at hand skip a byte-order mark silently; the configuration must not have one.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
    throw ValueError("Unexpected UTF-8 BOM in " + std::string(origin));
  if (auto at = invalid_utf8_at(bytes); at != std::string_view::npos)
    throw ValueError("'utf-8' codec can't decode byte at position " + std::to_string(at) + " in " +
                     std::string(origin) + ": invalid UTF-8");
  return nlohmann::json::parse(bytes.begin(), bytes.end());
}

}  // namespace quorvel
