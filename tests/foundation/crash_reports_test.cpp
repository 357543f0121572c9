#include "foundation/crash_reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "foundation/error_display.h"
#include "foundation/http_collector.h"
#include "foundation/log.h"
#include "foundation/log_capture.h"
#include "foundation/utils.h"

using namespace quorvel;
using quorvel::testing::HttpCollector;
using quorvel::testing::LogCapture;
using json = nlohmann::json;

namespace {

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

std::string dsn_for(int port) {
  return std::string("http://") + kKey + "@127.0.0.1:" + std::to_string(port) + "/42";
}

CrashReportOptions options_for(int port) {
  CrashReportOptions o;
  o.dsn = dsn_for(port);
  o.release = "QuorvelApp@0.4.0";
  o.before_send = &before_send;
  return o;
}

std::shared_ptr<spdlog::logger> logger_to(CrashReporter& reporter, const std::string& name) {
  auto lg = std::make_shared<spdlog::logger>(name, reporter.sink());
  lg->set_level(spdlog::level::trace);  // the sink itself must hold DEBUG back
  return lg;
}

std::vector<std::string> breadcrumb_messages(const json& event) {
  std::vector<std::string> out;
  for (const auto& b : event["breadcrumbs"]["values"]) out.push_back(b["message"]);
  return out;
}

struct DerivedFirebase : FirebaseException {
  using FirebaseException::FirebaseException;
};

}  // namespace

TEST(CrashReports, OnlyErrorRecordsBecomeEventsAndEarlierRecordsFromInfoAreBreadcrumbs) {
  HttpCollector collector;
  CrashReporter reporter(options_for(collector.port()));
  ASSERT_TRUE(reporter.enabled());
  auto lg = logger_to(reporter, "client.session");
  QLOG_DEBUG(lg, "debug record");
  QLOG_INFO(lg, "info record");
  QLOG_WARNING(lg, "warning record");
  ASSERT_TRUE(reporter.flush(std::chrono::seconds(20)));
  EXPECT_TRUE(collector.requests().empty());

  QLOG_ERROR(lg, "cannot open wss://svc.example/ws?token=eyJ.secret.sig");
  ASSERT_TRUE(collector.wait_for(1));
  ASSERT_TRUE(reporter.flush(std::chrono::seconds(20)));
  auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/42/store/");
  EXPECT_EQ(req.headers.at("x-sentry-auth"),
            std::string("Sentry sentry_version=7, sentry_key=") + kKey + ", sentry_client=quorvel/0.4.0");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");
  EXPECT_EQ(req.body.find("eyJ.secret"), std::string::npos);

  auto event = json::parse(req.body);
  EXPECT_TRUE(std::regex_match(event["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(event["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)")));
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "client.session");
  EXPECT_EQ(event["release"], "QuorvelApp@0.4.0");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["message"]["formatted"], "cannot open wss://svc.example/ws?token=***");
  EXPECT_FALSE(event.contains("exception"));
  EXPECT_FALSE(event.contains("user"));
  EXPECT_EQ(breadcrumb_messages(event), (std::vector<std::string>{"info record", "warning record"}));
  EXPECT_EQ(event["breadcrumbs"]["values"][1]["level"], "warning");
  EXPECT_EQ(event["breadcrumbs"]["values"][1]["category"], "client.session");
  EXPECT_EQ(reporter.counts().sent, 1u);
}

TEST(CrashReports, IdentityProviderFailuresAreDroppedOtherFailuresCarryTheirChain) {
  HttpCollector collector;
  CrashReporter reporter(options_for(collector.port()));
  auto lg = logger_to(reporter, "auth.hub");
  QLOG_EXCEPTION(lg, std::make_exception_ptr(FirebaseException(std::string("Password mismatch"))),
                 "sign-up failed");
  QLOG_EXCEPTION(lg, std::make_exception_ptr(DerivedFirebase(std::string("x"))), "derived");
  QLOG_EXCEPTION(lg,
                 std::make_exception_ptr(VoiceConversionException(
                     std::make_exception_ptr(ConnectionClosedError(1013, "busy")), "conversion broke")),
                 "session");
  ASSERT_TRUE(collector.wait_for(1));
  ASSERT_TRUE(reporter.flush(std::chrono::seconds(20)));
  auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto event = json::parse(requests[0].body);
  const auto& values = event["exception"]["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["type"], "quorvel::ConnectionClosedError");
  EXPECT_EQ(values[0]["value"], "received 1013 (busy)");
  EXPECT_EQ(values[1]["type"], "quorvel::VoiceConversionException");
  EXPECT_EQ(values[1]["value"], "conversion broke");
  // Dropped events still leave their records as breadcrumbs.
  auto crumbs = breadcrumb_messages(event);
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0].rfind("sign-up failed\nquorvel::FirebaseException: Password mismatch", 0), 0u)
      << crumbs[0];
  EXPECT_EQ(reporter.counts().dropped, 2u);
}

TEST(CrashReports, BeforeSend) {
  nlohmann::ordered_json event{{"message", "m"}};
  EXPECT_FALSE(before_send(event, {std::make_exception_ptr(FirebaseException(std::string("x")))}));
  EXPECT_FALSE(before_send(event, {std::make_exception_ptr(DerivedFirebase(std::string("x")))}));
  EXPECT_EQ(before_send(event, {std::make_exception_ptr(ValueError("x"))}), event);
  EXPECT_EQ(before_send(event, {std::make_exception_ptr(AnalyticsException(HTTPError("s", 400, "u", "b")))}),
            event);
  EXPECT_EQ(before_send(event, {}), event);
}

TEST(CrashReports, IgnoredLoggersGiveNeitherEventsNorBreadcrumbs) {
  HttpCollector collector;
  CrashReporter reporter(options_for(collector.port()));
  reporter.ignore_logger("aioice.turn");
  reporter.ignore_logger("aioice.ice");
  QLOG_ERROR(logger_to(reporter, "aioice.ice"), "ice error");
  QLOG_ERROR(logger_to(reporter, "aioice.turn"), "turn error");
  QLOG_ERROR(logger_to(reporter, "aioice.icex"), "sentinel");
  ASSERT_TRUE(collector.wait_for(1));
  ASSERT_TRUE(reporter.flush(std::chrono::seconds(20)));
  auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto event = json::parse(requests[0].body);
  EXPECT_EQ(event["message"]["formatted"], "sentinel");
  EXPECT_TRUE(breadcrumb_messages(event).empty());
}

TEST(CrashReports, BreadcrumbsAreBounded) {
  HttpCollector collector;
  auto options = options_for(collector.port());
  options.max_breadcrumbs = 3;
  CrashReporter reporter(options);
  auto lg = logger_to(reporter, "m");
  for (int i = 0; i < 10; ++i) QLOG_INFO(lg, "crumb {}", i);
  QLOG_ERROR(lg, "e");
  ASSERT_TRUE(collector.wait_for(1));
  auto event = json::parse(collector.requests()[0].body);
  EXPECT_EQ(breadcrumb_messages(event), (std::vector<std::string>{"crumb 7", "crumb 8", "crumb 9"}));
}

TEST(CrashReports, AnUnreachableServiceNeitherBlocksNorFailsTheCallerAndIsReportedLocallyOnce) {
  LogCapture log;
  CrashReporter reporter(options_for(quorvel::testing::closed_port()));
  auto lg = logger_to(reporter, "client.session");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) EXPECT_NO_THROW(QLOG_ERROR(lg, "failure {}", i));
  // Queueing only: far below one connection attempt per record.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(reporter.flush(std::chrono::seconds(60)));
  auto counts = reporter.counts();
  EXPECT_EQ(counts.sent, 0u);
  EXPECT_GE(counts.failed, 1u);
  EXPECT_EQ(counts.failed + counts.dropped, 300u);  // the local warnings made no events
  auto warnings = log.of("client.crash_reports");
  ASSERT_EQ(warnings.size(), counts.failed);
  EXPECT_EQ(warnings[0].level, spdlog::level::warn);
}

TEST(CrashReports, ASlowServiceFillsTheBoundedQueueAndStoppingAbortsTheSendInProgress) {
  // A listener that never accepts: the connection is made, the reply never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto start = std::chrono::steady_clock::now();
  {
    auto options = options_for(ntohs(addr.sin_port));
    options.send_timeout = std::chrono::minutes(5);
    options.max_queued_events = 5;
    CrashReporter reporter(options);
    auto lg = logger_to(reporter, "m");
    for (int i = 0; i < 50; ++i) QLOG_ERROR(lg, "e {}", i);
    EXPECT_FALSE(reporter.flush(std::chrono::milliseconds(300)));
    EXPECT_GE(reporter.counts().dropped, 44u);  // at most one in flight and five queued
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ::close(fd);
}

TEST(CrashReports, DsnForms) {
  auto d = Dsn::parse("https://abc@o1.ingest.example.io/123");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->public_key, "abc");
  EXPECT_EQ(d->store_url(), "https://o1.ingest.example.io/api/123/store/");
  d = Dsn::parse("http://abc:legacysecret@127.0.0.1:9000/prefix/path/7/");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->public_key, "abc");
  EXPECT_EQ(d->store_url(), "http://127.0.0.1:9000/prefix/path/api/7/store/");
  for (const char* bad : {"", "abc", "ftp://k@h/1", "https://h/1", "https://k@h", "https://k@h/"})
    EXPECT_FALSE(Dsn::parse(bad)) << bad;
  CrashReportOptions o;
  o.dsn = "not a dsn";
  EXPECT_FALSE(CrashReporter(o).enabled());
  o.dsn = "";
  EXPECT_FALSE(CrashReporter(o).enabled());
}

// The program's set-up: root sinks, release, ignored loggers, the identity-provider filter.
TEST(InitSentry, ProgramReporterFedByTheRootLog) {
  HttpCollector collector;
  const char* base = std::getenv("QUORVEL_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : "/tmp") / ("sentry-" + std::to_string(::getpid()));
  setenv("QUORVEL_SENTRY_DSN", dsn_for(collector.port()).c_str(), 1);
  add_av_libs_to_path();
  init_logging(dir);
  init_sentry();
  ASSERT_NE(crash_reporter(), nullptr);
  ASSERT_TRUE(crash_reporter()->enabled());

  // ICE loggers name local and relay addresses: neither breadcrumbs nor events.
  EXPECT_STREQ(kIgnoredLoggers[0], "aioice.turn");
  EXPECT_STREQ(kIgnoredLoggers[1], "aioice.ice");
  for (const char* name : kIgnoredLoggers) {
    QLOG_WARNING(get_logger(name), "ignoring local address 192.0.2.1");
    QLOG_ERROR(get_logger(name), "ice says no");
  }
  QLOG_DEBUG(get_logger("client.session"), "debug line");
  ErrorReporter owner;  // no printer: the failure is logged at ERROR with the exception attached
  EXPECT_FALSE(falseonfail(owner, [] { throw FirebaseException(std::string("Password mismatch")); }));
  // A reply that is not in the provider's form: its display failure is dropped as well.
  EXPECT_FALSE(falseonfail(owner, [] {
    throw FirebaseException(HTTPError("502 Server Error: Bad Gateway for url: u", 502, "u", "<html></html>"));
  }));
  QLOG_ERROR(get_logger("client.session"), "sentinel");
  ASSERT_TRUE(collector.wait_for(1));
  ASSERT_TRUE(crash_reporter()->flush(std::chrono::seconds(20)));
  auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto event = json::parse(requests[0].body);
  EXPECT_EQ(event["message"]["formatted"], "sentinel");
  EXPECT_EQ(event["release"], "QuorvelApp@0.4.0");
  EXPECT_EQ(event["environment"], "production");
  auto crumbs = breadcrumb_messages(event);
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[0].rfind("Password mismatch", 0), 0u);
  EXPECT_EQ(crumbs[1].rfind("The identity provider's error reply could not be read", 0), 0u);
  EXPECT_EQ(crumbs[2].rfind("unknown error", 0), 0u);

  std::ifstream in(dir / "quorvel.log");
  std::stringstream file;
  file << in.rdbuf();
  for (const char* name : kIgnoredLoggers)  // still written
    EXPECT_NE(file.str().find(std::string(" - ERROR - ") + name + ":"), std::string::npos) << name;
  EXPECT_EQ(file.str().find("debug line"), std::string::npos);
  unsetenv("QUORVEL_SENTRY_DSN");
  std::filesystem::remove_all(dir);
}
