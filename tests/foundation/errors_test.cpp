#include "foundation/errors.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

using namespace quorvel;

namespace {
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
  FirebaseException f(e);
  ASSERT_NE(f.http_error(), nullptr);
  EXPECT_EQ(*f.http_error()->body(), "{}");
  FirebaseException m(std::string("Password mismatch"));
  EXPECT_EQ(m.http_error(), nullptr);
  EXPECT_STREQ(m.what(), "Password mismatch");
}
