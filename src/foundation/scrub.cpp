/*
 * Copies text from left to right and puts a fixed mask in place of credential values. At each
 * position it tries an authorization header, then a bearer credential, then a named value; the
 * first match writes its label and mask and moves the index past the value. Whatever matches none
 * of them is copied unchanged. The index only moves forward, so the text is handled in one pass
 * and a masked value is not examined again.
 */
#include "foundation/scrub.h"

#include <array>
#include <cctype>

namespace quorvel {

namespace {

constexpr std::string_view kMask = "***";

// Compared with a whole name, ignoring case: "idtoken" also covers idToken, while "keyboard" and
// "zipcode" are left alone.
constexpr std::array<std::string_view, 10> kSecretNames = {
    "key",     "token",        "access_token", "id_token", "refresh_token",
    "idtoken", "refreshtoken", "password",     "code",     "client_secret"};

// The cast matters: tolower is undefined for negative values, which bytes above 127 become where
// char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view text, size_t pos, std::string_view prefix) {
  // Needs pos to be at most text.size(), or the unsigned subtraction wraps round.
  return text.size() - pos >= prefix.size() && iequals(text.substr(pos, prefix.size()), prefix);
}

bool is_secret_name(std::string_view name) {
  for (auto n : kSecretNames)
    if (iequals(name, n)) return true;
  return false;
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Characters that end a parameter value or a bearer credential in running text.
bool ends_value(char c) {
  // The backslash is among them so that a URL inside an escaped JSON string ends before its
  // escaped quote.
  switch (c) {
    case '&':
    case '#':
    case '"':
    case '\'':
    case '<':
    case '>':
    case ')':
    case ']':
    case '}':
    case ',':
    case ';':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '\\':
      return true;
    default:
      return false;
  }
}

// Characters after which a parameter name may begin.
bool starts_parameter(char c) {
  switch (c) {
    case '?':
    case '&':
    case ';':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '(':
    case ',':
    case '"':
    case '\'':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string scrub_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // "Authorization: <value to the end of the line>"
    if ((i == 0 || !is_name_char(text[i - 1])) && istarts_with(text, i, "authorization")) {
      // 13 is the length of "authorization". Without a colon after it, the text falls through to
      // the forms below.
      size_t j = i + 13;
      size_t k = j;
      while (k < n && (text[k] == ' ' || text[k] == '\t')) ++k;
      if (k < n && text[k] == ':') {
        ++k;
        while (k < n && (text[k] == ' ' || text[k] == '\t')) ++k;
        // The value runs to the line's end or a quote, spaces included, so the scheme is masked
        // too: "Authorization: Basic abc" becomes "Authorization: ***".
        size_t end = k;
        while (end < n && text[end] != '\r' && text[end] != '\n' && text[end] != '"' && text[end] != '\'')
          ++end;
        out.append(text.substr(i, k - i));
        if (end > k) out.append(kMask);
        i = end;
        continue;
      }
    }
    // "Bearer <credential>"
    if ((i == 0 || !is_name_char(text[i - 1])) && istarts_with(text, i, "bearer ")) {
      // 7 is the length of "bearer " with its space. "Bearer abc, next" becomes "Bearer ***,
      // next"; when no credential follows, no mask is written.
      size_t k = i + 7;
      while (k < n && text[k] == ' ') ++k;
      size_t end = k;
      while (end < n && !ends_value(text[end])) ++end;
      out.append(text.substr(i, k - i));
      if (end > k) out.append(kMask);
      i = end;
      continue;
    }
    // name=value in a query, a form body or running text; "name": "value" in JSON.
    if (is_name_char(text[i]) && (i == 0 || starts_parameter(text[i - 1]))) {
      size_t j = i;
      while (j < n && is_name_char(text[j])) ++j;
      std::string_view name = text.substr(i, j - i);
      if (is_secret_name(name)) {
        if (j < n && text[j] == '=') {
          // "?token=abc&x=1" becomes "?token=***&x=1": the scan stops at '&', which is then copied
          // as ordinary text. An empty value gets no mask.
          size_t end = j + 1;
          while (end < n && !ends_value(text[end])) ++end;
          out.append(text.substr(i, j + 1 - i));
          if (end > j + 1) out.append(kMask);
          i = end;
          continue;
        }
        // The opening quote has already been copied; it is checked here to tell a JSON member from
        // a bare word.
        if (i > 0 && text[i - 1] == '"' && j < n && text[j] == '"') {
          size_t k = j + 1;
          while (k < n && (text[k] == ' ' || text[k] == '\t')) ++k;
          if (k < n && text[k] == ':') {
            ++k;
            while (k < n && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) ++k;
            if (k < n && text[k] == '"') {
              // A backslash skips two characters, so an escaped quote does not end the value. A
              // string that is never closed is masked to the end of the text.
              size_t end = k + 1;
              while (end < n && text[end] != '"') end += (text[end] == '\\' && end + 1 < n) ? 2 : 1;
              out.append(text.substr(i, k + 1 - i));
              out.append(kMask);
              i = end;  // the closing quote is copied as ordinary text
              continue;
            }
          }
        }
      }
      // Copies the name in one step; no form could begin inside it, as each needs a boundary
      // before its first character.
      out.append(name);
      i = j;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace quorvel
