// Whole conversions through the backend: sign-in, service settings, start, the connection through
// the relay to the conversion-service stand-in, statistics, stop, with the real audio devices of
// the test environment; the device test; closing the window in the middle of either.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>

#include "app/analytics.h"
#include "app/analytics_standin.h"
#include "app/async_runner.h"
#include "app/backend_env.h"
#include "app/quorvel_application.h"
#include "app/signal_order.h"
#include "app/stats_model.h"
#include "session/qt_client.h"
#include "session/qt_test_client.h"
// The session layer has members named like Qt's keyword macro; this file emits nothing itself.
#undef emit
#include "foundation/errors.h"
#include "session/webrtc_client.h"
#include "support/conversion_standin.h"
#include "support/identity_standin.h"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::AnalyticsStandin;
using quorvel::testing::ConversionStandin;
using quorvel::testing::IdentityStandin;
using quorvel::testing::SignalOrder;
using quorvel::testing::wait_until;

constexpr const char* kEmail = "convert.user@example.com";
constexpr const char* kPassword = "Convert-Secret1";

class Conversion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quorvel::testing::backend_test_dir();
    identity = new IdentityStandin();
    quorvel::testing::point_identity_at(identity->base());
    ConversionStandin::Options o;
    o.identity_base = identity->base();
    o.identity_key = IdentityStandin::kApiKey;
    conversion = new ConversionStandin(o);
    analytics = new AnalyticsStandin();
    ::setenv("QUORVEL_ANALYTICS_BASE", analytics->base().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete analytics;
    delete conversion;
    delete identity;
  }
  void SetUp() override {
    if (!std::getenv("QUORVEL_AUDIO_ENV")) GTEST_SKIP() << "needs scripts/test-env (audio devices)";
    identity->add_account(kEmail, kPassword, true);
    runner = std::make_unique<QtAsyncRunner>();
    QuorvelApplicationOptions o;
    // The relay is on the loopback address: the client's own candidates must be there too.
    o.make_client = [this](SoundDeviceAudioFrontend* fe, const QString& address, const QString& protocol) {
      session::ClientOptions c;
      c.peer.local_addresses = {"127.0.0.1"};
      if (fail_first_stop)
        c.before_stop_for_testing = [calls = std::make_shared<int>(0)]() -> rtc::Awaitable<void> {
          return [](bool first) -> rtc::Awaitable<void> {
            if (first) throw Error("transceiver stop failed");
            co_return;
          }(++*calls == 1);
        };
      return new session::QtClient(fe, address, protocol, c);
    };
    app = std::make_unique<QuorvelApplication>(runner.get(), o);
    listener = std::make_unique<AnalyticsListener>(app.get(), runner.get());
    order = std::make_unique<SignalOrder>(app.get());
    app->check_login(kEmail, kPassword);
    ASSERT_TRUE(order->contains("signalLogin()")) << order->entries.join("\n").toStdString();
    order->clear();
  }
  void TearDown() override {
    if (app) app->close();
    if (runner) runner->close(2s);
    order.reset();
    listener.reset();
    app.reset();
  }
  bool connected() { return order->contains("signalConnected()"); }
  void start_and_connect() {
    app->start();
    ASSERT_TRUE(wait_until([&] { return connected() || order->contains("signalStopConversion()"); }, 30s))
        << order->entries.join("\n").toStdString();
    ASSERT_TRUE(connected()) << order->entries.join("\n").toStdString();
  }

  bool fail_first_stop = false;  // the session's first stream stop fails
  static IdentityStandin* identity;
  static ConversionStandin* conversion;
  static AnalyticsStandin* analytics;
  std::unique_ptr<QtAsyncRunner> runner;
  std::unique_ptr<QuorvelApplication> app;
  std::unique_ptr<AnalyticsListener> listener;
  std::unique_ptr<SignalOrder> order;
};
IdentityStandin* Conversion::identity = nullptr;
ConversionStandin* Conversion::conversion = nullptr;
AnalyticsStandin* Conversion::analytics = nullptr;

TEST_F(Conversion, SignInToStartToConvertedVoiceToStop) {
  QVariantMap last;
  QObject::connect(app.get(), &QuorvelApplication::signalStatsReceived, app.get(),
                   [&](const QVariantMap& stats) { last = stats; });
  start_and_connect();
  // The service's voice comes back: the client receives packets, and the table shows them.
  ASSERT_TRUE(wait_until(
      [&] { return last.value("inbound-rtp").toMap().value("packetsReceived").toInt() > 10; }, 15s));
  EXPECT_GT(app->stats_model->data(app->stats_model->index(0, 2)).toInt(), 10);
  const auto record = conversion->wait_for("media", std::nullopt, 10.0);
  ASSERT_TRUE(record.has_value());
  app->stop();
  EXPECT_FALSE(app->conversion_thread()->isRunning());
  EXPECT_FALSE(app->voice_settings_changed());
  EXPECT_EQ(order->only({"signalStartConversion", "signalConnected", "signalStopConversion"}).first(),
            "signalStartConversion()");
  EXPECT_EQ(order->only({"signalStopConversion"}).size(), 1);
  // The analytics events of the run: sign-in, start, and the stop with the start's id.
  ASSERT_TRUE(wait_until([&] { return analytics->requests().size() >= 3; }));
  const auto events = analytics->requests();
  std::vector<std::string> seen;
  for (const auto& e : events)
    seen.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
  EXPECT_THAT(seen, ::testing::IsSupersetOf(
                        {"POST /events/login", "POST /events/conversion", "PATCH /events/conversion"}));
  EXPECT_EQ(events.back()["body"], R"({"session_id": {"id": 1}})");
  // A second start after the stop, with no setting written, reuses the streams.
  order->clear();
  start_and_connect();
  app->stop();
  EXPECT_FALSE(app->conversion_thread()->isRunning());
}

class ConversionWithAFailingStop : public Conversion {
 protected:
  void SetUp() override {
    fail_first_stop = true;
    Conversion::SetUp();
  }
};

// A stop whose stream stop fails still ends the conversion thread, and the next start converts.
TEST_F(ConversionWithAFailingStop, TheNextStartConverts) {
  start_and_connect();
  app->stop();
  EXPECT_FALSE(app->conversion_thread()->isRunning());
  order->clear();
  QVariantMap last;
  QObject::connect(app.get(), &QuorvelApplication::signalStatsReceived, app.get(),
                   [&](const QVariantMap& stats) { last = stats; });
  start_and_connect();
  EXPECT_TRUE(wait_until(
      [&] { return last.value("inbound-rtp").toMap().value("packetsReceived").toInt() > 10; }, 15s));
  app->stop();
  EXPECT_FALSE(app->conversion_thread()->isRunning());
}

TEST_F(Conversion, ClosingDuringAConversionEndsItInTime) {
  start_and_connect();
  QElapsedTimer clock;
  clock.start();
  app->close();
  EXPECT_LT(clock.elapsed(), 10000);
  EXPECT_FALSE(app->conversion_thread() && app->conversion_thread()->isRunning());
  // The window's close is no stop: no stop event.
  EXPECT_FALSE(order->contains("signalStopConversion()"));
}

TEST_F(Conversion, DeviceTestReportsLevelsAndItsStopMarksTheStreams) {
  QSignalSpy levels(app.get(), &QuorvelApplication::signalInputVoiceLevelChanged);
  app->start_test_devices();
  ASSERT_TRUE(wait_until([&] { return levels.count() >= 5; }, 10s))
      << order->entries.join("\n").toStdString();
  EXPECT_FALSE(order->contains("signalSettingsError"));
  ASSERT_NE(app->test_thread(), nullptr);
  app->stop();  // clears the mark, as after a conversion
  app->stop_test_devices();
  EXPECT_TRUE(app->test_client()->is_closed());
  EXPECT_TRUE(app->voice_settings_changed());
  // The next conversion rebuilds the streams that the test closed, and runs.
  order->clear();
  start_and_connect();
  app->stop();
}

TEST_F(Conversion, ClosingDuringADeviceTestEndsItInTime) {
  QSignalSpy levels(app.get(), &QuorvelApplication::signalInputVoiceLevelChanged);
  app->start_test_devices();
  ASSERT_TRUE(wait_until([&] { return levels.count() >= 2; }, 10s));
  QElapsedTimer clock;
  clock.start();
  app->close();
  EXPECT_LT(clock.elapsed(), 10000);
  EXPECT_TRUE(app->test_client()->is_closed());
}

}  // namespace
}  // namespace quorvel::app
