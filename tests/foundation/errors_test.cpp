/*
 * Checks how failures are sorted, worded and printed. Exceptions of several kinds are wrapped in
 * exception_ptr, the form in which the classifiers, the wrapping exceptions and error_trace take
 * them. The first test sorts them into cancellations and ordinary failures, the next two read back
 * what wrapping and HTTP errors keep, and the last feeds control bytes through close reasons and
 * traces and expects readable escapes.
 */
#include "foundation/errors.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

using namespace quorvel;

namespace {
// Builds the exception_ptr without a throw and catch, keeping the static type E that later
// classification depends on.
template <typename E>
std::exception_ptr make(E e) {
  return std::make_exception_ptr(std::move(e));
}
}  // namespace

TEST(Errors, CancellationIsNotAnOrdinaryFailure) {
  struct Row {
    const char* name;
    std::exception_ptr e;
    bool cancellation;
    bool ordinary;
  };
  // The two answers are not opposites: an exception_ptr holding the int 42 is neither a
  // cancellation nor an ordinary failure, so both columns are needed.
  const Row rows[] = {
      {"own cancel", make(CancelledError{}), true, false},
      {"asio aborted", make(boost::system::system_error(boost::asio::error::operation_aborted)), true, false},
      {"asio other", make(boost::system::system_error(boost::asio::error::connection_refused)), false, true},
      {"value error", make(ValueError("bad")), false, true},
      {"std runtime", make(std::runtime_error("x")), false, true},
      {"not std", std::make_exception_ptr(42), false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_cancellation(r.e), r.cancellation) << r.name;
    EXPECT_EQ(is_ordinary_failure(r.e), r.ordinary) << r.name;
  }
}

TEST(Errors, VoiceConversionExceptionFromParentAloneHasEmptyTextAndIsShown) {
  VoiceConversionException e(make(ConnectionRefusedError("refused")));
  EXPECT_STREQ(e.what(), "");
  EXPECT_TRUE(e.show_in_gui());
  EXPECT_TRUE(e.parent_exception());
}

TEST(Errors, DetailedHttpErrorShowsStatusAndBody) {
  HTTPError e("400 Client Error: Bad Request for url: https://h/x", 400, "https://h/x", std::string("{}"));
  EXPECT_TRUE(e.is_detailed());
  EXPECT_NE(std::string(e.what()).find("400 Client Error"), std::string::npos);
  EXPECT_NE(std::string(e.what()).find("{}"), std::string::npos);
  // Wrapping an HTTPError keeps it reachable with its body, while building from a plain string
  // leaves http_error() null.
  FirebaseException f(e);
  ASSERT_NE(f.http_error(), nullptr);
  EXPECT_EQ(*f.http_error()->body(), "{}");
  FirebaseException m(std::string("Password mismatch"));
  EXPECT_EQ(m.http_error(), nullptr);
  EXPECT_STREQ(m.what(), "Password mismatch");
}

// A close reason and any failure text come from the far side: logged, they stay on one line
// and carry no control byte.
TEST(Errors, FarSideTextsAreEscapedInCloseErrorsAndTraces) {
  static const char kReason[] = "bye\0\r\n\x1b[2J";
  // The explicit length keeps the embedded NUL; building from the bare pointer would stop after
  // "bye".
  const std::string reason(kReason, sizeof kReason - 1);
  ConnectionClosedError received(4001, reason);
  EXPECT_STREQ(received.what(), "received 4001 (bye\\x00\\r\\n\\x1b[2J)");
  // Escaping touches what() alone; reason() still returns the raw bytes.
  EXPECT_EQ(received.reason(), reason);
  EXPECT_FALSE(received.sent());
  ConnectionClosedError sent(1009, "message too big", true);
  EXPECT_STREQ(sent.what(), "sent 1009 (message too big)");
  EXPECT_TRUE(sent.sent());
  EXPECT_STREQ(ConnectionClosedError(std::nullopt, "").what(), "no close frame received or sent");

  auto trace = error_trace(make(ValueError("Invalid candidate address: 'a\nb\x1b'")));
  EXPECT_EQ(trace.find('\x1b'), std::string::npos);
  EXPECT_NE(trace.find("ValueError: Invalid candidate address: 'a\\nb\\x1b'"), std::string::npos) << trace;
  // The trace's own structure keeps its line breaks.
  VoiceConversionException wrapped(make(ValueError("x\ty")), "shown");
  // The tab inside the message is escaped, yet the blank line between the two linked exceptions
  // stays a real one.
  auto nested = error_trace(std::make_exception_ptr(wrapped));
  EXPECT_NE(nested.find("x\\ty\n\nThe above exception was the direct cause"), std::string::npos) << nested;
}
