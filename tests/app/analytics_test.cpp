#include "app/analytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include "app/analytics_standin.h"
#include "app/async_runner.h"
#include "app/backend_env.h"
#include "app/quorvel_application.h"
#include "foundation/log_capture.h"
#include "net/py_json.h"
#include "session/qt_client.h"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::AnalyticsStandin;
using quorvel::testing::header_of;
using quorvel::testing::wait_until;

// Given to each listener in place of the real description, so that the bodies can be compared as
// literal text on any machine.
constexpr const char* kPlatform = "TestOS-1.0-x86_64-64bit";

class Analytics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This comes first because it sets the test CA and the private settings folder for the
    // process.
    quorvel::testing::backend_test_dir();
    standin = new AnalyticsStandin();
    ::setenv("QUORVEL_ANALYTICS_BASE", standin->base().c_str(), 1);
  }
  static void TearDownTestSuite() { delete standin; }
  void SetUp() override {
    standin->reset();
    runner = std::make_unique<QtAsyncRunner>();
    app = std::make_unique<QuorvelApplication>(runner.get());
    listener = std::make_unique<AnalyticsListener>(app.get(), runner.get());
    listener->platform = kPlatform;
    app->client->set_token("tok-1");
  }
  void TearDown() override {
    // The runner is closed while the listener and the application still exist, so results that
    // come in during the wait have a receiver. Both were given the runner's pointer, so the runner
    // object itself stays until the fixture is destroyed.
    runner->close(2s);
    listener.reset();
    app.reset();
  }
  // Waits for n recorded requests, and then a little longer to see that no more come.
  nlohmann::json requests_after(size_t n, std::chrono::milliseconds settle = 300ms) {
    nlohmann::json got;
    // A request is recorded before its reply has been delivered here, so the count alone is not
    // enough: pending() must also be zero. A timeout is not reported; the caller's check of the
    // size fails instead.
    wait_until([&] {
      got = standin->requests();
      return got.size() >= n && runner->pending() == 0;
    });
    QThread::msleep(static_cast<unsigned long>(settle.count()));
    // The sleep above runs no events, so whatever came in during it is handled now, before the
    // final count.
    QCoreApplication::processEvents();
    return standin->requests();
  }

  static AnalyticsStandin* standin;
  quorvel::testing::LogCapture logs;
  std::unique_ptr<QtAsyncRunner> runner;
  std::unique_ptr<QuorvelApplication> app;
  std::unique_ptr<AnalyticsListener> listener;
};
AnalyticsStandin* Analytics::standin = nullptr;

TEST_F(Analytics, AccountEventsSendTheirBodiesByteForByte) {
  struct Case {
    void (QuorvelApplication::*signal)();
    const char* path;
    const char* log;
  };
  const Case cases[] = {
      {&QuorvelApplication::signalLogin, "/events/login", "LogIn event, app version: 0.4.0, platform: "},
      {&QuorvelApplication::signalSignUp, "/events/signup", "SignUp event, app version: 0.4.0, platform: "},
      {&QuorvelApplication::signalSignUpGoogle, "/events/signup",
       "SignUp event, app version: 0.4.0, platform: "},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    emit(app.get()->*c.signal)();
    const auto got = requests_after(++n, 0ms);
    ASSERT_EQ(got.size(), n);
    const auto& r = got.back();
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], c.path);
    EXPECT_EQ(r["body"], std::string(R"({"platform": "TestOS-1.0-x86_64-64bit", "app_version": "0.4.0"})"));
    EXPECT_EQ(header_of(r, "Authorization"), "Bearer tok-1");
    EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
  }
  ASSERT_TRUE(wait_until([&] { return logs.of("client.analytics").size() >= 3; }));
  const auto lines = logs.of("client.analytics");
  EXPECT_EQ(lines[0].message, std::string("LogIn event, app version: 0.4.0, platform: ") + kPlatform);
  EXPECT_EQ(lines[2].message, std::string("SignUp event, app version: 0.4.0, platform: ") + kPlatform);
}

TEST_F(Analytics, StopFollowsTheStartsReplyAndCarriesItsIdUnchanged) {
  // A string, a number and an object: 42 has to come back as {"session_id": 42}, not as the text
  // "42".
  const nlohmann::json ids[] = {"conv-17", 42, {{"id", 7}, {"region", "eu"}}};
  size_t n = 0;
  for (const auto& id : ids) {
    SCOPED_TRACE(id.dump());
    standin->mode("ok", id);
    emit app->signalStartConversion();
    // At once, before the start's reply can have come back: the stop waits for it.
    emit app->signalStopConversion();
    // Each round adds a POST and a PATCH. In the third round n is 6, so its pair stands at indexes
    // 4 and 5.
    n += 2;
    const auto got = requests_after(n);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got[n - 2]["method"], "POST");
    EXPECT_EQ(got[n - 2]["path"], "/events/conversion");
    EXPECT_EQ(got[n - 1]["method"], "PATCH");
    EXPECT_EQ(got[n - 1]["path"], "/events/conversion");
    EXPECT_EQ(got[n - 1]["body"],
              R"({"session_id": )" + quorvel::net::dumps(nlohmann::ordered_json(id)) + "}");
  }
}

// Conversions that overlap: each stop goes out once, with the id of its own start, also when
// the first start's reply comes after the second conversion has begun and ended.
TEST_F(Analytics, EachStopCarriesTheIdOfItsOwnStart) {
  standin->mode("hold_first");
  emit app->signalStartConversion();
  emit app->signalStopConversion();
  emit app->signalStartConversion();
  emit app->signalStopConversion();
  auto patches = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : standin->requests())
      if (r["method"] == "PATCH") bodies.push_back(r["body"]);
    return bodies;
  };
  // The second start is answered at once; its stop does not wait for the first start.
  ASSERT_TRUE(wait_until([&] { return patches().size() == 1; }));
  // The first start is still held at this point, so the only stop sent is that of the second
  // conversion.
  EXPECT_EQ(patches()[0], R"({"session_id": {"id": 2}})");
  standin->release();
  // Two starts and two stops make four requests. The stops are in the order of the replies, id 2
  // before id 1, and not in the order of the emissions.
  const auto got = requests_after(4);
  ASSERT_EQ(got.size(), 4u) << got.dump();
  EXPECT_THAT(patches(),
              ::testing::ElementsAre(R"({"session_id": {"id": 2}})", R"({"session_id": {"id": 1}})"));
}

TEST_F(Analytics, StartBodyShowsTheChoicesOfTheMomentInItsKeyOrder) {
  app->set_conversion_type("convert_whisper");
  app->set_gender("female");
  // The "* " mark and the two leading spaces of the next name belong to the device names and must
  // reach the body untrimmed.
  app->set_device_name_in("* ci_mic");
  app->set_device_name_out("  ci_speaker");
  app->set_hear_myself(true);
  emit app->signalStartConversion();
  app->set_gender("male");  // after the emission: not in the body
  const auto got = requests_after(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["body"],
            std::string(R"({"platform": "TestOS-1.0-x86_64-64bit", "app_version": "0.4.0", )"
                        R"("conversion_type": "convert_whisper", "hear_myself": true, "language": "", )"
                        R"("gender": "female", "voice": "", "input_device": "* ci_mic", )"
                        R"("output_device": "  ci_speaker"})"));
  // The first line is written for the start, the second once the reply has brought the id.
  ASSERT_TRUE(wait_until([&] { return logs.of("client.analytics").size() >= 2; }));
  const auto lines = logs.of("client.analytics");
  EXPECT_THAT(lines[0].message,
              ::testing::HasSubstr(", conversion_type: convert_whisper hear myself: True, "));
  EXPECT_EQ(lines[1].message, R"(Current session id: {"id": 1})");
}

TEST_F(Analytics, NoStopIsSentWithoutAConversionId) {
  emit app->signalStopConversion();
  // With n at 0 the wait can end at once; the settling time is what would reveal an unwanted stop.
  EXPECT_EQ(requests_after(0).size(), 0u);
  // One start, two stops: the id goes with the first stop only.
  emit app->signalStartConversion();
  // This also waits for the start's reply, so both stops below are emitted when the id is already
  // known.
  ASSERT_EQ(requests_after(1).size(), 1u);
  emit app->signalStopConversion();
  emit app->signalStopConversion();
  const auto got = requests_after(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["method"], "PATCH");
}

TEST_F(Analytics, FailedStartRepliesLeaveNoIdAndAreOnlyLogged) {
  struct Case {
    const char* mode;
    const char* logger;
    const char* text;
  };
  const Case cases[] = {
      {"500", "client.exceptions", "500 Server Error"},
      {"nonjson", "client.analytics", "Show analytics info: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case counts its requests from zero again. The captured log is not cleared, but the two
    // cases look for different loggers and texts.
    standin->reset();
    standin->mode(c.mode);
    emit app->signalStartConversion();
    emit app->signalStopConversion();
    // The stop is emitted while the start is still under way. The failed reply gives it no id, so
    // the POST stays the only request.
    const auto got = requests_after(1);
    ASSERT_EQ(got.size(), 1u) << got.dump();
    EXPECT_EQ(got[0]["method"], "POST");
    EXPECT_FALSE(listener->session_id().has_value());
    bool logged = false;
    for (const auto& r : logs.of(c.logger))
      if (r.level == spdlog::level::err && r.message.find(c.text) != std::string::npos) logged = true;
    EXPECT_TRUE(logged) << c.text;
  }
}

TEST_F(Analytics, WithoutATokenNoAuthorizationHeaderIsSent) {
  app->client->set_token(QString());
  emit app->signalSignUp();
  const auto got = requests_after(1, 0ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(header_of(got[0], "Authorization").has_value());
}

TEST_F(Analytics, AnEndpointThatNeverAnswersDoesNotHoldUpTheClose) {
  standin->mode("never");
  emit app->signalLogin();
  // Closing only after the request has arrived makes sure that the runner has work in flight, not
  // merely queued.
  ASSERT_TRUE(wait_until([&] { return standin->requests().size() == 1; }));
  QElapsedTimer clock;
  clock.start();
  runner->close(500ms);
  EXPECT_LT(clock.elapsed(), 3000);
}

TEST_F(Analytics, AnUnreachableEndpointIsOnlyLogged) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails and no reply exists.
  listener->url = "https://127.0.0.1:1/events";
  emit app->signalLogin();
  ASSERT_TRUE(wait_until([&] {
    for (const auto& r : logs.of("client.analytics"))
      if (r.message.rfind("Show analytics info: Connection error occurred", 0) == 0) return true;
    return false;
  }));
}

// The description is joined with hyphens, so a double hyphen would betray an empty part. The
// expected start and end hold on 64-bit Linux.
TEST(AnalyticsPlatform, NamesSystemReleaseMachineAndPointerWidth) {
  const std::string p = platform_description();
  EXPECT_THAT(p, ::testing::StartsWith("Linux-"));
  EXPECT_THAT(p, ::testing::EndsWith("-64bit"));
  EXPECT_EQ(p.find(' '), std::string::npos);
  EXPECT_EQ(p.find("--"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::app
