#include "foundation/error_display.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <optional>

#include "foundation/async_falseonfail.h"
#include "foundation/log_capture.h"

using namespace quorvel;
using quorvel::testing::LogCapture;

namespace {

template <typename E>
std::exception_ptr make(E e) {
  return std::make_exception_ptr(std::move(e));
}

HTTPError detailed(const std::string& body) {
  return HTTPError("400 Client Error: Bad Request for url: https://id.example/v1/accounts:signUp?key=AIzaXYZ",
                   400, "https://id.example/v1/accounts:signUp?key=AIzaXYZ", body);
}

struct Owner : ErrorReporter {
  std::vector<std::string> shown;
  void with_printer() {
    _show_error_info = [this](const std::string& text) { shown.push_back(text); };
  }
};

enum class Table { none, firebase, conversion };

struct Row {
  const char* name;
  std::exception_ptr failure;
  std::string text;
  bool shown;  // false: logged only, even with a printer
  Table table;
};

std::vector<Row> rows() {
  return {
      {"1 http error", make(detailed("{}")),
       "400 Client Error: Bad Request for url: https://id.example/v1/accounts:signUp?key=*** - {}", true,
       Table::none},
      {"2 firebase with http error",
       make(FirebaseException(detailed(R"({"error": {"message": "EMAIL_EXISTS"}})"))),
       "The email address is already in use by another account", true, Table::firebase},
      {"2 firebase with text", make(FirebaseException(std::string("Password mismatch"))), "Password mismatch",
       true, Table::none},
      {"3 analytics", make(AnalyticsException(detailed("oops"))),
       "400 Client Error: Bad Request for url: https://id.example/v1/accounts:signUp?key=*** - oops", false,
       Table::none},
      {"4 conversion with message",
       make(VoiceConversionException(make(ValueError("x")), "Voice sample cannot be played")),
       "Voice sample cannot be played", true, Table::none},
      {"4 conversion with message not shown",
       make(VoiceConversionException(make(ValueError("x")), "Quiet failure", false)), "Quiet failure", false,
       Table::none},
      {"4 conversion closed 1013", make(VoiceConversionException(make(ConnectionClosedError(1013, "busy")))),
       "Too many user connections. Try again later", true, Table::conversion},
      {"4 conversion without message not shown",
       make(VoiceConversionException(make(ConnectionRefusedError("refused")), "", false)),
       "Service or network problem. Try again later", false, Table::conversion},
      {"5 connection error", make(ConnectionError("refused")), "Connection error occurred", true,
       Table::none},
      {"5 connect time-out", make(ConnectTimeout("connect timed out")), "Connection error occurred", true,
       Table::none},
      {"6 read time-out", make(Timeout("read timed out")), "The request timed out. Check your connection",
       true, Table::none},
      {"7 value error", make(ValueError("Input device not found!")), "Input device not found!", true,
       Table::none},
      {"7 std error", make(std::runtime_error("plain")), "plain", true, Table::none},
  };
}

void expect_table(const Owner& owner, Table table, const char* name) {
  switch (table) {
    case Table::none:
      EXPECT_EQ(owner.errors, nullptr) << name;
      break;
    case Table::firebase:
      ASSERT_NE(dynamic_cast<const FirebaseErrors*>(owner.errors.get()), nullptr) << name;
      break;
    case Table::conversion:
      ASSERT_NE(dynamic_cast<const VoiceConversionErrors*>(owner.errors.get()), nullptr) << name;
      break;
  }
}

}  // namespace

TEST(Falseonfail, RowsInOrderWithAPrinter) {
  for (const auto& r : rows()) {
    LogCapture log;
    Owner owner;
    owner.with_printer();
    bool ok = falseonfail(owner, [&] { std::rethrow_exception(r.failure); });
    EXPECT_FALSE(ok) << r.name;
    expect_table(owner, r.table, r.name);
    auto lines = log.of("client.exceptions");
    if (r.shown) {
      EXPECT_EQ(owner.shown, std::vector<std::string>{r.text}) << r.name;
      EXPECT_TRUE(lines.empty()) << r.name;
    } else {
      EXPECT_TRUE(owner.shown.empty()) << r.name;
      ASSERT_EQ(lines.size(), 1u) << r.name;
      EXPECT_EQ(lines[0].level, spdlog::level::err);
      EXPECT_EQ(lines[0].message.substr(0, r.text.size()), r.text) << r.name;
    }
  }
}

TEST(Falseonfail, RowsInOrderWithoutAPrinterLogOneErrorLineWithTheTrace) {
  for (const auto& r : rows()) {
    LogCapture log;
    Owner owner;
    bool ok = falseonfail(owner, [&] { std::rethrow_exception(r.failure); });
    EXPECT_FALSE(ok) << r.name;
    expect_table(owner, r.table, r.name);
    auto lines = log.of("client.exceptions");
    ASSERT_EQ(lines.size(), 1u) << r.name;
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    const auto& m = lines[0].message;
    EXPECT_EQ(m.substr(0, r.text.size()), r.text) << r.name;
    // The trace names the failure's kind on the following lines.
    auto nl = m.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.name;
    EXPECT_NE(m.find("::", nl), std::string::npos) << r.name << ": " << m;
  }
}

TEST(Falseonfail, ConversionTraceShowsTheParentFirst) {
  LogCapture log;
  Owner owner;
  falseonfail(owner, [] { throw VoiceConversionException(make(ConnectionClosedError(1013, "busy"))); });
  auto lines = log.of("client.exceptions");
  ASSERT_EQ(lines.size(), 1u);
  auto parent = lines[0].message.find("quorvel::ConnectionClosedError: received 1013 (busy)");
  auto outer = lines[0].message.find("quorvel::VoiceConversionException");
  ASSERT_NE(parent, std::string::npos);
  ASSERT_NE(outer, std::string::npos);
  EXPECT_LT(parent, outer);
}

TEST(Falseonfail, TheTableListsTheReasonsOfTheCall) {
  Owner owner;
  owner.with_printer();
  falseonfail(owner, [] { throw FirebaseException(detailed(R"({"error": {"message": "EMAIL_EXISTS"}})")); });
  ASSERT_NE(owner.errors, nullptr);
  auto list = owner.errors->get();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["error"], "EMAIL_EXISTS");
}

TEST(Falseonfail, ResultIsDroppedAndASuccessClearsTheTable) {
  Owner owner;
  owner.with_printer();
  EXPECT_FALSE(
      falseonfail(owner, [] { throw VoiceConversionException(make(ConnectionClosedError(1003, ""))); }));
  EXPECT_NE(owner.errors, nullptr);
  EXPECT_TRUE(falseonfail(owner, [] { return false; }));
  EXPECT_EQ(owner.errors, nullptr);
  EXPECT_TRUE(falseonfail(owner, [] { return 0; }));
  EXPECT_TRUE(falseonfail(owner, [] { return std::make_shared<int>(3); }));
  EXPECT_TRUE(falseonfail(owner, [] {}));
  EXPECT_EQ(owner.shown.size(), 1u);
}

TEST(Falseonfail, CancellationPassesThroughUntouchedAndUnlogged) {
  LogCapture log;
  Owner owner;
  owner.with_printer();
  EXPECT_THROW(falseonfail(owner, [] { throw CancelledError(); }), CancelledError);
  EXPECT_THROW(
      falseonfail(owner, [] { throw boost::system::system_error(boost::asio::error::operation_aborted); }),
      boost::system::system_error);
  EXPECT_THROW(falseonfail(owner, [] { throw 42; }), int);
  EXPECT_TRUE(owner.shown.empty());
  EXPECT_TRUE(log.of("client.exceptions").empty());
}

TEST(Falseonfail, SecretsNeverReachThePrinter) {
  Owner owner;
  owner.with_printer();
  falseonfail(owner,
              [] { throw ValueError("cannot open wss://svc.example/ws?token=eyJhbGciOi.secret.sig"); });
  ASSERT_EQ(owner.shown.size(), 1u);
  EXPECT_EQ(owner.shown[0], "cannot open wss://svc.example/ws?token=***");
}

// A failure while a failure is displayed never escapes the wrapper.
TEST(Falseonfail, IdentityReplyNotInTheProvidersFormShowsTheDefaultText) {
  for (bool printer : {true, false}) {
    LogCapture log;
    Owner owner;
    if (printer) owner.with_printer();
    bool ok = true;
    EXPECT_NO_THROW(ok = falseonfail(owner, [] {
                      throw FirebaseException(detailed("<html><h1>502 Bad Gateway</h1></html>"));
                    }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(owner.errors, nullptr);
    auto lines = log.of("client.exceptions");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].message.find("could not be read"), std::string::npos);
    if (printer) {
      EXPECT_EQ(owner.shown, std::vector<std::string>{"unknown error"});
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1].message.substr(0, 13), "unknown error");
    }
  }
}

TEST(Falseonfail, TablesWithoutAReasonGiveTheirDefaultText) {
  Owner owner;
  owner.with_printer();
  EXPECT_FALSE(falseonfail(owner, [] { throw VoiceConversionException(make(MediaStreamError())); }));
  ASSERT_NE(owner.errors, nullptr);
  EXPECT_EQ(owner.errors->get().size(), 0u);
  EXPECT_FALSE(
      falseonfail(owner, [] { throw FirebaseException(detailed(R"({"error": {"details": []}})")); }));
  ASSERT_NE(owner.errors, nullptr);
  EXPECT_EQ(owner.errors->get().size(), 0u);
  EXPECT_EQ(owner.shown,
            (std::vector<std::string>{"Service or network problem. Try again later", "unknown error"}));
}

TEST(Falseonfail, APrinterThatThrowsIsLoggedAndTheWrapperGivesFalse) {
  LogCapture log;
  Owner owner;
  owner._show_error_info = [](const std::string&) { throw std::runtime_error("label gone"); };
  bool ok = true;
  EXPECT_NO_THROW(ok = falseonfail(owner, [] { throw ValueError("Input device not found!"); }));
  EXPECT_FALSE(ok);
  auto lines = log.of("client.exceptions");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].message.find("label gone"), std::string::npos);
  EXPECT_EQ(lines[1].message.substr(0, 23), "Input device not found!");
}

TEST(ShowMessage, PrinterOrLogWithTheCurrentFailure) {
  LogCapture log;
  Owner owner;
  try {
    throw ValueError("boom");
  } catch (...) {
    show_message(owner, "shown text");
  }
  auto lines = log.of("client.exceptions");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "shown text\nquorvel::ValueError: boom");
  owner.with_printer();
  show_message(owner, "to printer");
  EXPECT_EQ(owner.shown, std::vector<std::string>{"to printer"});
  EXPECT_EQ(log.of("client.exceptions").size(), 1u);
}

TEST(ReraiseException, NonOrdinaryFailureIsRaisedAgainUnchanged) {
  Owner owner;
  EXPECT_THROW(reraise_exception(owner, make(CancelledError())), CancelledError);
}

namespace {

boost::asio::awaitable<int> returns_value() { co_return 5; }
boost::asio::awaitable<void> fails_with_timeout() {
  throw Timeout("read");
  co_return;
}
boost::asio::awaitable<void> waits_long() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

template <class F>
std::pair<std::optional<bool>, std::exception_ptr> run_wrapped(Owner& owner, F func,
                                                               bool cancel_after_start = false) {
  boost::asio::io_context io;
  std::optional<bool> result;
  std::exception_ptr failure;
  boost::asio::cancellation_signal signal;
  boost::asio::co_spawn(io, async_falseonfail(owner, func),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool r) {
                          failure = e;
                          if (!e) result = r;
                        }));
  if (cancel_after_start) {
    io.run_one();  // reaches the timer wait
    signal.emit(boost::asio::cancellation_type::terminal);
  }
  io.run();
  return {result, failure};
}

}  // namespace

TEST(AsyncFalseonfail, SuccessDropsTheResult) {
  Owner owner;
  auto [result, failure] = run_wrapped(owner, returns_value);
  EXPECT_FALSE(failure);
  EXPECT_EQ(result, true);
}

TEST(AsyncFalseonfail, FailureIsDisplayedAndGivesFalse) {
  Owner owner;
  owner.with_printer();
  auto [result, failure] = run_wrapped(owner, fails_with_timeout);
  EXPECT_FALSE(failure);
  EXPECT_EQ(result, false);
  EXPECT_EQ(owner.shown, std::vector<std::string>{"The request timed out. Check your connection"});
}

TEST(AsyncFalseonfail, CancellationPropagatesWithNothingShownOrLogged) {
  LogCapture log;
  Owner owner;
  owner.with_printer();
  auto [result, failure] = run_wrapped(owner, waits_long, true);
  EXPECT_FALSE(result.has_value());
  ASSERT_TRUE(failure);
  EXPECT_TRUE(is_cancellation(failure));
  EXPECT_TRUE(owner.shown.empty());
  EXPECT_TRUE(log.of("client.exceptions").empty());

  auto [result2, failure2] = run_wrapped(owner, []() -> boost::asio::awaitable<void> {
    throw CancelledError();
    co_return;
  });
  EXPECT_FALSE(result2.has_value());
  EXPECT_TRUE(is_cancellation(failure2));
}
