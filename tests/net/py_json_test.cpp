/*
 * Checks that dumps writes the same text as Python's json.dumps, in the default and the compact
 * sorted form, and that it refuses invalid UTF-8.
 */
#include "net/py_json.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"

namespace quorvel::net {
namespace {

using ojson = nlohmann::ordered_json;

struct Case {
  ojson value;
  const char* python;  // json.dumps(value) as CPython 3.11 writes it
};

TEST(NetPyJson, MatchesPythonDefaults) {
  const Case cases[] = {
      {ojson{{"email", "a@b.c"}, {"password", "p"}, {"returnSecureToken", true}},
       R"({"email": "a@b.c", "password": "p", "returnSecureToken": true})"},
      {ojson{{"z", 1}, {"a", 2}}, R"({"z": 1, "a": 2})"},  // insertion order, not sorted
      {"\xc3\xa9", R"("\u00e9")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"q\"b\\s/\n\r\t\b\f", R"("q\"b\\s/\n\r\t\b\f")"},
      {ojson::array({1, 2.5, nullptr, false, ojson::object(), ojson::array()}),
       "[1, 2.5, null, false, {}, []]"},
      {1.0, "1.0"},
      {1e16, "1e+16"},
      {-0.0, "-0.0"},
      {1e-7, "1e-07"},
      {123456789.123, "123456789.123"},
      {0.1, "0.1"},
      {18446744073709551615ull, "18446744073709551615"},
      {-5, "-5"},
      {ojson{{"a", {{"b", {1, {{"c", "\xc3\xbc"}}}}}}}, R"({"a": {"b": [1, {"c": "\u00fc"}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps(c.value), c.python) << c.value.dump();
}

TEST(NetPyJson, CompactSortedForTokens) {
  nlohmann::json v{{"b", 1}, {"a", "\xc3\xa9"}};
  EXPECT_EQ(dumps(v, kCompactSorted), R"({"a":"\u00e9","b":1})");
  ojson o{{"b", 1}, {"a", 2}};
  // Sorting applies even to an ordered object that was filled with b first.
  EXPECT_EQ(dumps(o, kCompactSorted), R"({"a":2,"b":1})");
}

TEST(NetPyJson, RejectsInvalidUtf8) {
  // In order: a lead byte alone, an overlong zero, the surrogate U+D800, a byte that UTF-8 never
  // uses, and a three-byte character cut short after valid text.
  for (const char* bad : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xff", "a\xe2\x82"})
    EXPECT_THROW(dumps(ojson(std::string(bad))), ValueError) << bad;
}

}  // namespace
}  // namespace quorvel::net
