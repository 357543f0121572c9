/*
 * Runs one table of texts through escape_control and compares each result with the expected text.
 * Every row also has to come out without ASCII control bytes and unchanged by a second pass. The
 * rows cover plain text, line ends, C1 controls encoded in UTF-8, and byte sequences that are not
 * valid UTF-8.
 */
#include "foundation/escape.h"

#include <gtest/gtest.h>

#include <string>

using namespace quorvel;

namespace {

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

// GoogleTest prints a parameter through this operator, so a failure shows the row's name instead
// of raw control bytes.
std::ostream& operator<<(std::ostream& os, const EscapeCase& c) { return os << c.name; }

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

// Looks at single bytes, so it sees ASCII controls and DEL but not a C1 control such as C2 85; the
// expected texts cover those. The unsigned char matters: with a signed char, bytes from 0x80 up
// would count as below 0x20.
bool has_control_byte(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

TEST_P(EscapeTable, ControlCharactersBecomeEscapes) {
  const auto& c = GetParam();
  const std::string escaped = escape_control(c.in);
  EXPECT_EQ(escaped, c.out);
  EXPECT_FALSE(has_control_byte(escaped));
  // Escaping what is already escaped changes nothing.
  EXPECT_EQ(escape_control(escaped), escaped);
}

// Names become part of the test names, so they must be unique and use letters, digits and
// underscores. A hex escape takes every hex digit that follows, which is why one literal is split
// before "31m" and an "e" is written as \x65.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeTable,
    ::testing::Values(
        EscapeCase{"empty", "", ""},
        EscapeCase{"plain_text_unchanged", "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ relay",
                   "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ relay"},
        EscapeCase{"backslashes_and_quotes_unchanged", R"({"a": "b\"c\\d"})", R"({"a": "b\"c\\d"})"},
        EscapeCase{"sdp_line_ends", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n",
                   "v=0\\r\\no=- 1 1 IN IP4 0.0.0.0\\r\\n"},
        EscapeCase{"tab_and_lone_newline", "a\tb\nc", "a\\tb\\nc"},
        EscapeCase{"nul_inside", std::string("before\0after", 12), "before\\x00after"},
        EscapeCase{"terminal_sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        EscapeCase{"bell_backspace_del", "\a\b\x7f", "\\x07\\x08\\x7f"},
        EscapeCase{"utf8_kept", "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x98\x80",
                   "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x98\x80"},
        EscapeCase{"c1_next_line", "a\xc2\x85z", "a\\u0085z"},
        EscapeCase{"c1_csi",
                   "\xc2\x9b"
                   "31m",
                   "\\u009b31m"},
        EscapeCase{"nbsp_is_no_control", "a\xc2\xa0z", "a\xc2\xa0z"},
        EscapeCase{"lone_continuation_byte", "a\x9bz", "a\\x9bz"},
        EscapeCase{"invalid_lead_bytes", "\xc0\xaf\xff", "\\xc0\\xaf\\xff"},
        EscapeCase{"truncated_sequence_at_end", "ok\xe2\x82", "ok\\xe2\\x82"},
        EscapeCase{"surrogate_encoded", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"overlong_and_above_range", "\xe0\x80\x80\xf4\x90\x80\x80",
                   "\\xe0\\x80\\x80\\xf4\\x90\\x80\\x80"}),
    [](const auto& info) { return std::string(info.param.name); });
