// The backend against the identity-provider and conversion-service stand-ins, with the real
// audio frontend on the test environment's devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <atomic>
#include <future>

#include "app/analytics_standin.h"
#include "app/async_runner.h"
#include "app/backend_env.h"
#include "app/quorvel_application.h"
#include "app/signal_order.h"
#include "app/stats_model.h"
#include "app/user_credentials.h"
#include "foundation/errors.h"
#include "foundation/log_capture.h"
#include "session/qt_client.h"
#include "support/conversion_standin.h"
#include "support/identity_standin.h"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::ConversionStandin;
using quorvel::testing::IdentityStandin;
using quorvel::testing::SignalOrder;
using quorvel::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kEmail = "backend.user@example.com";
constexpr const char* kPassword = "Backend-Secret1";

QString centred(const QString& text) { return "<p align=\"center\">" + text + "</p>"; }

// Plays nothing: this machine has no sound sink. Records what it was asked.
struct RecordingPlayer : SamplePlayer {
  QStringList* log;
  explicit RecordingPlayer(QStringList* l) : log(l) {}
  void setSource(const QUrl& url) override { *log << "source " + url.toLocalFile(); }
  void play() override { *log << "play"; }
  void stop() override { *log << "stop"; }
};

class Backend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quorvel::testing::backend_test_dir();
    identity = new IdentityStandin();
    quorvel::testing::point_identity_at(identity->base());
    ConversionStandin::Options o;
    o.identity_base = identity->base();
    o.identity_key = IdentityStandin::kApiKey;
    conversion = new ConversionStandin(o);
  }
  static void TearDownTestSuite() {
    delete conversion;
    delete identity;
  }
  void SetUp() override {
    identity->reset();
    identity->add_account(kEmail, kPassword, true);
    conversion->reset();
    QSettings().clear();
    cache = quorvel::testing::backend_test_dir() + "/samples-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    make();
  }
  void TearDown() override {
    order.reset();
    app.reset();
    runner.reset();
  }
  void make(QuorvelApplicationOptions o = {}) {
    order.reset();
    app.reset();
    runner = std::make_unique<QtAsyncRunner>();
    o.cache_dir = QString::fromStdString(cache);
    o.sample_player = [this] { return std::make_unique<RecordingPlayer>(&played); };
    o.refresh_retry = 300ms;
    if (refresh_margin) o.refresh_margin = *refresh_margin;
    app = std::make_unique<QuorvelApplication>(runner.get(), o);
    order = std::make_unique<SignalOrder>(app.get());
  }
  // Each case of a table starts from a verified account, freshly signed in.
  void start_signed_in() {
    identity->reset();
    identity->add_account(kEmail, kPassword, true);
    make();
    sign_in();
  }
  // Arranges for the provider to hold the account in this state from now on.
  static std::function<void()> account_becomes(const char* state) {
    return [state] { identity->account_state(kEmail, nlohmann::json::parse(state)); };
  }
  void sign_in() {
    app->check_login(kEmail, kPassword);
    ASSERT_TRUE(order->contains("signalLogin()")) << order->entries.join("\n").toStdString();
    order->clear();
  }

  static IdentityStandin* identity;
  static ConversionStandin* conversion;
  std::string cache;
  std::optional<std::chrono::milliseconds> refresh_margin;
  QStringList played;
  std::unique_ptr<QtAsyncRunner> runner;
  std::unique_ptr<QuorvelApplication> app;
  std::unique_ptr<SignalOrder> order;
  quorvel::testing::LogCapture logs;
};
IdentityStandin* Backend::identity = nullptr;
ConversionStandin* Backend::conversion = nullptr;

TEST_F(Backend, StartsSignedOutWithNothingChosen) {
  EXPECT_TRUE(app->conversion_type().isNull());
  EXPECT_TRUE(app->language().isNull());
  EXPECT_TRUE(app->voice().isNull());
  EXPECT_TRUE(app->gender().isNull());
  EXPECT_TRUE(app->device_name_in().isNull());
  EXPECT_TRUE(app->device_name_out().isNull());
  EXPECT_TRUE(app->voice_list().isEmpty());
  EXPECT_TRUE(app->first_login());
  EXPECT_EQ(app->version(), "0.4.0");
  EXPECT_FALSE(app->token_refresher().isActive());
  EXPECT_FALSE(app->conversion_thread()->isRunning());
  EXPECT_THAT(order->entries, IsEmpty());
}

TEST_F(Backend, SignInAppliesTheStartSettingsInTheirOrder) {
  QSettings().setValue("settings/conversion_type", "convert_whisper");
  QSettings().setValue("settings/language", "german");
  QSettings().setValue("settings/voice", "felix");
  app->check_login(kEmail, kPassword);
  const QString in = QString::fromStdString(app->audio_frontend().default_device_name("input"));
  const QString out = QString::fromStdString(app->audio_frontend().default_device_name("output"));
  EXPECT_FALSE(in.isEmpty());
  EXPECT_EQ(order->entries, QStringList({
                                "signalConversionTypeChanged(convert_whisper)",
                                "signalLanguageChanged(german)",
                                "signalVoiceListChanged([lena,felix])",
                                "signalVoiceChanged(lena)",
                                "signalGenderChanged(female)",
                                "signalVoiceChanged(felix)",
                                "signalGenderChanged(male)",
                                "signalDevicesInUpdated()",
                                "signalDevicesOutUpdated()",
                                "signalDeviceNameInUpdated(" + in + ")",
                                "signalDeviceNameOutUpdated(" + out + ")",
                                "signalUsernameChanged(" + QString(kEmail) + ")",
                                "signalLogin()",
                            }));
  EXPECT_TRUE(app->voice_settings_changed());
  EXPECT_EQ(app->client->token().toStdString(), app->authhub().token().value());
  EXPECT_EQ(app->client->voice(), "felix");
  EXPECT_EQ(app->client->gender(), "male");
  EXPECT_EQ(app->client->language(), "german");
  EXPECT_TRUE(app->token_refresher().isActive());
  EXPECT_TRUE(app->device_list_in().contains(in));
}

TEST_F(Backend, StoredChoicesAreValidatedAgainstTheServiceAtSignIn) {
  struct Case {
    const char* name;
    std::optional<const char*> language, voice;
    const char *want_language, *want_voice, *want_gender;
  };
  const Case cases[] = {
      {"empty store", std::nullopt, std::nullopt, "english", "emma", "female"},
      {"stored voice of the stored language", "german", "felix", "german", "felix", "male"},
      {"voice the service no longer offers", "english", "ghost", "english", "emma", "female"},
      {"voice of another language", "english", "lena", "english", "emma", "female"},
      {"language the service does not offer", "klingon", "james", "english", "james", "male"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QSettings s;
    s.clear();
    if (c.language) s.setValue("settings/language", *c.language);
    if (c.voice) s.setValue("settings/voice", *c.voice);
    s.sync();
    app->check_login(kEmail, kPassword);
    EXPECT_EQ(app->conversion_type(), "convert_whisper");
    EXPECT_EQ(app->language(), c.want_language);
    EXPECT_EQ(app->voice(), c.want_voice);
    EXPECT_EQ(app->gender(), c.want_gender);
  }
}

TEST_F(Backend, SetterRulesAndTheirWiring) {
  sign_in();
  struct Case {
    const char* name;
    std::function<void()> act;
    QStringList want;
  };
  const Case cases[] = {
      {"empty voice selects the first",
       [&] { app->set_voice(""); },
       {"signalVoiceChanged(emma)", "signalGenderChanged(female)"}},
      {"unknown voice selects the first",
       [&] { app->set_voice("ghost"); },
       {"signalVoiceChanged(emma)", "signalGenderChanged(female)"}},
      {"a valid voice",
       [&] { app->set_voice("james"); },
       {"signalVoiceChanged(james)", "signalGenderChanged(male)"}},
      {"the same language again rebuilds the voices",
       [&] { app->set_language("english"); },
       {"signalLanguageChanged(english)", "signalVoiceListChanged([emma,james])", "signalVoiceChanged(emma)",
        "signalGenderChanged(female)"}},
      {"unknown language selects the first",
       [&] { app->set_language("klingon"); },
       {"signalLanguageChanged(english)", "signalVoiceListChanged([emma,james])", "signalVoiceChanged(emma)",
        "signalGenderChanged(female)"}},
      {"unknown conversion type",
       [&] { app->set_conversion_type("convert_magic"); },
       {"signalConversionTypeChanged(convert_whisper)"}},
      {"gender of a voice not in the list",
       [&] { app->get_gender_by_voice("ghost"); },
       {"signalGenderChanged(male)"}},
      {"any voice list selects its first voice",
       [&] { app->set_voice_list(app->voice_list()); },
       {"signalVoiceListChanged([emma,james])", "signalVoiceChanged(emma)", "signalGenderChanged(female)"}},
      {"first_login is written silently", [&] { app->set_first_login(false); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    order->clear();
    c.act();
    EXPECT_EQ(order->entries, c.want);
  }
  EXPECT_FALSE(app->first_login());
}

TEST_F(Backend, OnlyDeviceTypeAndMonitoringWritesMarkTheStreamsForRebuilding) {
  sign_in();
  struct Case {
    const char* name;
    std::function<void()> act;
    bool marks;
  };
  const Case cases[] = {
      {"input device", [&] { app->set_device_name_in(app->device_name_in()); }, true},
      {"output device", [&] { app->set_device_name_out(app->device_name_out()); }, true},
      {"conversion type", [&] { app->set_conversion_type("convert_whisper"); }, true},
      {"hear myself", [&] { app->set_hear_myself(false); }, true},
      {"language", [&] { app->set_language("german"); }, false},
      {"voice", [&] { app->set_voice("felix"); }, false},
      {"gender", [&] { app->set_gender("female"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->stop();  // clears the mark
    ASSERT_FALSE(app->voice_settings_changed());
    c.act();
    EXPECT_EQ(app->voice_settings_changed(), c.marks);
  }
}

TEST_F(Backend, DeviceListRefreshEmitsByKind) {
  sign_in();
  const std::pair<QString, QStringList> cases[] = {
      {"input", {"signalDevicesInUpdated()"}},
      {"output", {"signalDevicesOutUpdated()"}},
      {"", {"signalDevicesInUpdated()", "signalDevicesOutUpdated()"}},
      {QString(), {"signalDevicesInUpdated()", "signalDevicesOutUpdated()"}},
      {"speakers", {}},
  };
  for (const auto& [kind, want] : cases) {
    SCOPED_TRACE(kind.toStdString());
    order->clear();
    app->update_devicelist(kind);
    EXPECT_EQ(order->entries, want);
  }
}

TEST_F(Backend, StoredFlagsAreReadUntilTrue) {
  struct Case {
    const char* key;
    bool (QuorvelApplication::*read)();
    const char* signal;
  };
  const Case cases[] = {
      {"settings/hear_myself", &QuorvelApplication::hear_myself, "signalHearMyselfFlagChanged"},
      {"settings/save_password", &QuorvelApplication::save_password, "signalSavePasswordFlagChanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    QSettings().setValue(c.key, false);
    make();
    EXPECT_FALSE((app.get()->*c.read)());
    EXPECT_FALSE((app.get()->*c.read)());
    EXPECT_EQ(order->entries, QStringList({QString(c.signal) + "(false)", QString(c.signal) + "(false)"}));
    QSettings().setValue(c.key, true);
    make();
    EXPECT_TRUE((app.get()->*c.read)());
    EXPECT_TRUE((app.get()->*c.read)());
    EXPECT_EQ(order->entries, QStringList({QString(c.signal) + "(true)"}));
  }
}

TEST_F(Backend, EngineListIsAFreshCopyOnEveryRead) {
  QVariantList first = app->engine_list();
  const QVariantList second = app->engine_list();
  EXPECT_EQ(first, second);
  first[0] = QVariantMap{{"label", "Changed"}, {"key", "changed"}};
  EXPECT_EQ(app->engine_list(), second);
  EXPECT_EQ(second.size(), 1);
  EXPECT_EQ(second[0].toMap().value("key"), "convert_whisper");
  EXPECT_EQ(second[0].toMap().value("label"), "Whisper");
}

TEST_F(Backend, AccountFailuresReachTheirPagesOnly) {
  identity->add_account("unverified@example.com", "Unverified-1", false);
  struct Case {
    const char* name;
    std::function<void()> act;
    QStringList want;
  };
  const Case cases[] = {
      {"e-mail not verified",
       [&] { app->check_login("unverified@example.com", "Unverified-1"); },
       {"signalLoginError(" + centred("Click on verification link we just sent to your email and try again") +
        ")"}},
      {"password mismatch",
       [&] { app->check_sign_up("new@example.com", "One-111111", "Two-222222"); },
       {"signalSignUpError(" + centred("Password mismatch") + ")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    order->clear();
    c.act();
    EXPECT_EQ(order->entries, c.want);
  }
  // A wrong password: the provider's message on the sign-in page, nothing else.
  order->clear();
  app->check_login(kEmail, "Wrong-Password1");
  ASSERT_EQ(order->entries.size(), 1);
  EXPECT_THAT(order->entries[0].toStdString(),
              ::testing::StartsWith("signalLoginError(<p align=\"center\">"));
}

TEST_F(Backend, AServiceThatRefusesTheSettingsStopsTheSignInWithItsMessage) {
  conversion->settings_reply({{"status", 500}, {"body", "down"}});
  app->check_login(kEmail, kPassword);
  EXPECT_EQ(
      order->only({"signalInitClientError", "signalLogin"}),
      QStringList({"signalInitClientError(" + centred("Service or network problem. Try again later") + ")"}))
      << order->entries.join("\n").toStdString();
}

TEST_F(Backend, PrintersShowOutsideTextAsText) {
  app->show_login_info("<img src=x onerror=alert(1)> & \"more\"");
  EXPECT_EQ(order->entries,
            QStringList({"signalLoginError(<p align=\"center\">&lt;img src=x onerror=alert(1)&gt; &amp; "
                         "&quot;more&quot;</p>)"}));
  bool logged = false;
  for (const auto& r : logs.of("application"))
    if (r.message == "Show login info: <img src=x onerror=alert(1)> & \"more\"") logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(Backend, SignOutForgetsTheTokenAndKeepsTheName) {
  sign_in();
  app->set_voice("james");
  app->logout();
  EXPECT_TRUE(app->client->token().isEmpty());
  EXPECT_FALSE(app->token_refresher().isActive());
  EXPECT_EQ(app->username(), kEmail);
  EXPECT_EQ(QSettings().value("settings/voice").toString(), "james");
}

TEST_F(Backend, DeletionTellsTheSignInPageThenTheDeletionPage) {
  sign_in();
  app->delete_user();
  EXPECT_EQ(order->entries,
            QStringList({"signalSocialLoginError(" + centred("Your account has been deleted") + ")",
                         "signalDeleteAccount()"}));
  EXPECT_TRUE(app->client->token().isEmpty());
  EXPECT_FALSE(app->token_refresher().isActive());
  bool logged = false;
  for (const auto& r : logs.of("application"))
    if (r.message.rfind("Show login info: Your account has been deleted", 0) == 0) logged = true;
  EXPECT_TRUE(logged);
}

// A refused deletion is told on the deletion page; one that says the session is over signs
// out and tells the sign-in page, to which the pages return.
TEST_F(Backend, ARefusedDeletionIsToldOnTheDeletionPageOrEndsTheSession) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool session_over;
    const char* text;
  };
  const Case cases[] = {
      {"too many attempts", [] { identity->fail_next("deleteAccount", "TOO_MANY_ATTEMPTS_TRY_LATER"); },
       false, "Too many attempts, try again later or reset password"},
      {"signed in too long ago", account_becomes(R"({"stale": true})"), true,
       "For your security, please sign in again and retry"},
      {"sessions revoked", account_becomes(R"({"revoked": true})"), true,
       "Your session has expired, please sign in again"},
      {"account removed", account_becomes(R"({"removed": true})"), true, "This account no longer exists"},
      {"account disabled", [] { identity->fail_next("deleteAccount", "USER_DISABLED"); }, true,
       "This account has been disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_signed_in();
    c.arrange();
    app->delete_user();
    const QStringList told =
        c.session_over
            ? QStringList({"signalSocialLoginError(" + centred(c.text) + ")", "signalSessionEnded()"})
            : QStringList({"signalDeleteAccountError(" + centred(c.text) + ")"});
    EXPECT_EQ(order->entries, told);
    EXPECT_EQ(app->token_refresher().isActive(), !c.session_over);
    EXPECT_EQ(app->client->token().isEmpty(), c.session_over);
    EXPECT_EQ(app->authhub().logged(), !c.session_over);
  }
}

// A refresh that the provider refuses for good signs out at once; a network failure is tried
// again soon, as before.
TEST_F(Backend, ARefreshRefusedForGoodEndsTheSession) {
  refresh_margin = 3599s;  // the stand-in's tokens live 3600 s: refresh after one second
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* text;  // none: tried again
  };
  const Case cases[] = {
      {"account removed", account_becomes(R"({"removed": true})"), "This account no longer exists"},
      {"account disabled", account_becomes(R"({"disabled": true})"), "This account has been disabled"},
      {"refresh token refused", [] { identity->fail_next("/v1/token", "INVALID_REFRESH_TOKEN"); },
       "Your session is no longer valid, please sign in again"},
      {"sessions revoked", account_becomes(R"({"revoked": true})"),
       "Your session has expired, please sign in again"},
      {"connection dropped",
       [] {
         identity->behaviour({{"mode", "drop"}});
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_signed_in();
    const QString token = app->client->token();
    c.arrange();
    if (!c.text) {
      ASSERT_TRUE(wait_until([&] { return app->token_refresher().interval() == 300; }, 10s));
      EXPECT_EQ(app->client->token(), token);
      ASSERT_TRUE(wait_until([&] { return app->client->token() != token; }, 10s));
      EXPECT_FALSE(order->contains("signalSessionEnded()"));
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return order->contains("signalSessionEnded()"); }, 10s));
    EXPECT_EQ(order->entries,
              QStringList({"signalSocialLoginError(" + centred(c.text) + ")", "signalSessionEnded()"}));
    EXPECT_TRUE(app->client->token().isEmpty());
    EXPECT_FALSE(app->token_refresher().isActive());
    EXPECT_FALSE(app->authhub().logged());
  }
}

TEST_F(Backend, PasswordResetAnswersTrueOrFalseAfterItsMessage) {
  app->reset_password(kEmail);
  EXPECT_EQ(order->entries, QStringList({"signalResetPassword(true)"}));
  order->clear();
  app->reset_password("nobody@example.com");
  ASSERT_EQ(order->entries.size(), 2) << order->entries.join("\n").toStdString();
  EXPECT_THAT(order->entries[0].toStdString(), ::testing::StartsWith("signalResetPasswordError("));
  EXPECT_EQ(order->entries[1], "signalResetPassword(false)");
}

// The verification page's "Resend e-mail" sends one more verification mail to the new account.
TEST_F(Backend, ResendSendsAnotherVerificationMail) {
  app->check_sign_up("fresh.user@example.com", "Fresh-Secret1", "Fresh-Secret1");
  ASSERT_TRUE(order->contains("signalSignUp()")) << order->entries.join("\n").toStdString();
  const auto before = identity->mails().size();
  app->resend_email();
  ASSERT_TRUE(wait_until([&] { return identity->mails().size() > before; }));
  const auto mails = identity->mails();
  ASSERT_EQ(mails.size(), before + 1);
  EXPECT_EQ(mails.back(), (nlohmann::json{"VERIFY_EMAIL", "fresh.user@example.com"}));
  // The mail is out before the reply is read: a backend closed in between leaves the hub to the
  // process, which the leak check would take for a leak.
  ASSERT_TRUE(wait_until([&] { return runner->pending() == 0; }));
}

// The resend runs off the GUI thread; a failed one is told on the verification page.
TEST_F(Backend, ResendDoesNotHoldUpTheWindowAndTellsAFailure) {
  app->check_sign_up("fresh.user@example.com", "Fresh-Secret1", "Fresh-Secret1");
  ASSERT_TRUE(order->contains("signalSignUp()")) << order->entries.join("\n").toStdString();
  const auto before = identity->mails().size();
  identity->behaviour({{"mode", "slow"}, {"seconds", 5}});
  app->resend_email();
  EXPECT_EQ(identity->mails().size(), before) << "the call waited for the provider";
  ASSERT_TRUE(wait_until([&] { return identity->mails().size() == before + 1; }, 20s));
  ASSERT_TRUE(wait_until([&] { return runner->pending() == 0; }));
  order->clear();
  identity->fail_next("getOobConfirmationCode", "TOO_MANY_ATTEMPTS_TRY_LATER");
  app->resend_email();
  ASSERT_TRUE(wait_until([&] { return !order->entries.isEmpty(); }));
  EXPECT_EQ(order->entries,
            QStringList({"signalResendEmailError(" +
                         centred("Too many attempts, try again later or reset password") + ")"}));
  EXPECT_EQ(identity->mails().size(), before + 1);
}

// The main page reads the monitor gain as it stands through the volume property.
TEST_F(Backend, VolumeReadsTheMonitorGain) {
  EXPECT_DOUBLE_EQ(app->property("volume").toDouble(), 1.0);
  app->slider_moved(0.35);
  EXPECT_DOUBLE_EQ(app->property("volume").toDouble(), 0.35);
}

TEST_F(Backend, TokenIsRefreshedBeforeItExpiresAndRetriedSoonAfterAFailure) {
  refresh_margin = 3599s;  // the stand-in's tokens live 3600 s: refresh after one second
  make();
  sign_in();
  EXPECT_EQ(app->token_refresher().interval(), 1000);
  const QString first = app->client->token();
  ASSERT_TRUE(wait_until([&] { return app->client->token() != first; }, 10s));
  // The next refresh fails: the token stays and the refresh comes again soon.
  const QString second = app->client->token();
  identity->behaviour({{"mode", "error"},
                       {"status", 400},
                       {"body", {{"error", {{"message", "TOO_MANY_ATTEMPTS_TRY_LATER"}}}}}});
  ASSERT_TRUE(wait_until([&] { return app->token_refresher().interval() == 300; }, 10s));
  EXPECT_EQ(app->client->token(), second);
  ASSERT_TRUE(wait_until([&] { return app->client->token() != second; }, 10s));
  EXPECT_EQ(app->token_refresher().interval(), 1000);
}

TEST_F(Backend, ClientErrorIsShownBeforeTheConversionStops) {
  struct Case {
    std::exception_ptr error;
    const char* text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(ConnectionClosedError(1013, "")),
       "Too many user connections. Try again later"},
      {std::make_exception_ptr(ConnectionClosedError(1003, "")), "Unsupported Data"},
      {std::make_exception_ptr(ConnectionRefusedError("refused")),
       "Service or network problem. Try again later"},
      {std::make_exception_ptr(AudioDeviceError(
           "The capture stream on 'ci_mic, ALSA' stopped: nothing came from the device for 1 s")),
       "The capture stream on 'ci_mic, ALSA' stopped: nothing came from the device for 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    order->clear();
    emit app->client->signalClientError(c.error);
    EXPECT_EQ(order->entries,
              QStringList({"signalClientError(" + centred(c.text) + ")", "signalStopConversion()"}));
  }
}

TEST_F(Backend, StatisticsReachTheModelBeforeThePages) {
  QVariant seen;
  QObject::connect(app.get(), &QuorvelApplication::signalStatsReceived, app.get(),
                   [&] { seen = app->stats_model->data(app->stats_model->index(0, 1)); });
  emit app->client->signalStatsReceived(QVariantMap{{"outbound-rtp", QVariantMap{{"packetsSent", 77}}}});
  EXPECT_EQ(seen, QVariant(77));
}

TEST_F(Backend, AStartWithoutDevicesIsShownAndEndedAtOnce) {
  sign_in();
  app->set_device_name_in("");
  order->clear();
  app->start();
  EXPECT_EQ(order->entries, QStringList({"signalStartConversion()",
                                         "signalClientError(" + centred("Input device not found!") + ")",
                                         "signalStopConversion()"}));
  EXPECT_FALSE(app->conversion_thread()->isRunning());
  order->clear();
  app->start_test_devices();
  EXPECT_EQ(order->entries, QStringList({"signalSettingsError(" + centred("Input device not found!") + ")"}));
  EXPECT_EQ(app->test_thread(), nullptr);
  EXPECT_EQ(app->test_client(), nullptr);
}

TEST_F(Backend, AStartWithoutTheVirtualDeviceNamesItAndItsSetting) {
  ::setenv("QUORVEL_AUDIO_DEVICE", "NoSuchDevice, ALSA", 1);
  make();  // the frontend reads the setting when it is made
  ::unsetenv("QUORVEL_AUDIO_DEVICE");
  sign_in();
  const QString missing = centred(
      "The virtual output device 'NoSuchDevice, ALSA' was not found. Create it (see the README's Linux "
      "desktop section) or set QUORVEL_AUDIO_DEVICE to another output device.");
  // Without and with the monitor: the voice goes to the virtual device either way.
  for (bool hear_myself : {false, true}) {
    SCOPED_TRACE(hear_myself ? "hear myself" : "normal");
    app->set_hear_myself(hear_myself);
    order->clear();
    app->start();
    EXPECT_EQ(order->entries, QStringList({"signalStartConversion()", "signalClientError(" + missing + ")",
                                           "signalStopConversion()"}));
    EXPECT_FALSE(app->conversion_thread()->isRunning());
  }
  // The device test plays on the user's own output device and needs no virtual one.
  order->clear();
  app->start_test_devices();
  EXPECT_THAT(order->only({"signalSettingsError"}), IsEmpty());
  EXPECT_NE(app->test_thread(), nullptr);
  app->stop_test_devices();
}

TEST_F(Backend, AStopWhileNothingRunsStillTellsItAndClearsTheMark) {
  app->change_voice_settings();
  app->stop();
  EXPECT_EQ(order->entries, QStringList({"signalStopConversion()"}));
  EXPECT_FALSE(app->voice_settings_changed());
  // Nothing to stop in a device test either.
  app->change_voice_settings();
  order->clear();
  app->stop_test_devices();
  EXPECT_THAT(order->entries, IsEmpty());
  EXPECT_TRUE(app->voice_settings_changed());
}

TEST_F(Backend, GoogleSignInWhoseBrowserFlowFailsIsToldAndRaisesTheWindow) {
  QuorvelApplicationOptions o;
  o.hub.google.opener = [](const std::string&) { return false; };
  make(o);
  app->check_login_google();
  ASSERT_TRUE(wait_until([&] { return order->contains("signalGetOnTop()"); }));
  EXPECT_EQ(
      order->only({"signalSocialLoginError", "signalLoginGoogleFinished", "signalGetOnTop", "signalLogin"}),
      QStringList({"signalSocialLoginError(" +
                       centred("The web browser could not be opened for the Google sign-in") + ")",
                   "signalLoginGoogleFinished(false)", "signalGetOnTop()"}));
}

// The user takes a while in the browser (until close(), at most 10 s), then closes it.
struct SlowBrowser {
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<bool>> opened = std::make_shared<std::atomic<bool>>(false);
  QuorvelApplicationOptions options() const {
    QuorvelApplicationOptions o;
    o.hub.google.opener = [done = done->get_future().share(), opened = opened](const std::string&) {
      *opened = true;
      done.wait_for(10s);
      return false;
    };
    return o;
  }
  void close() { done->set_value(); }
};

TEST_F(Backend, OtherAccountOperationsAreRefusedWhileAGoogleFlowRuns) {
  SlowBrowser browser;
  make(browser.options());
  app->check_login_google();
  ASSERT_TRUE(wait_until([&] { return browser.opened->load(); }));
  const size_t before = identity->requests().size();
  // Meanwhile the page's other buttons do nothing: the hub serves the running flow.
  app->check_login(kEmail, kPassword);
  app->reset_password(kEmail);
  app->check_sign_up("x@example.com", "Pass-1111", "Pass-1111");
  EXPECT_EQ(identity->requests().size(), before);
  EXPECT_EQ(order->only({"signalLogin", "signalResetPassword", "signalSignUp"}), QStringList());
  browser.close();
  ASSERT_TRUE(wait_until([&] { return order->contains("signalGetOnTop()"); }));
  order->clear();
  app->check_login(kEmail, kPassword);
  EXPECT_TRUE(order->contains("signalLogin()"));
}

// Each page's button answers on that page while a Google flow waits for its browser.
TEST_F(Backend, ARefusedAccountOperationIsToldOnItsPage) {
  for (const bool google_sign_up : {false, true}) {
    SCOPED_TRACE(google_sign_up ? "Google sign-up running" : "Google sign-in running");
    SlowBrowser browser;
    make(browser.options());
    sign_in();
    google_sign_up ? app->check_sign_up_google() : app->check_login_google();
    ASSERT_TRUE(wait_until([&] { return browser.opened->load(); }));
    const QString busy =
        google_sign_up ? "A Google sign-up is still in progress" : "A Google sign-in is still in progress";
    struct Case {
      const char* button;
      std::function<void()> press;
      const char* signal;
    };
    const Case cases[] = {
        {"Log in", [&] { app->check_login(kEmail, kPassword); }, "signalSocialLoginError"},
        {"Log in with Google", [&] { app->check_login_google(); }, "signalSocialLoginError"},
        {"Sign up", [&] { app->check_sign_up("x@example.com", "Pass-1111", "Pass-1111"); },
         "signalSocialSignUpError"},
        {"Sign up with Google", [&] { app->check_sign_up_google(); }, "signalSocialSignUpError"},
        {"Reset password", [&] { app->reset_password(kEmail); }, "signalResetPasswordError"},
        {"Delete", [&] { app->delete_user(); }, "signalDeleteAccountError"},
        {"Resend e-mail", [&] { app->resend_email(); }, "signalResendEmailError"},
    };
    const size_t before = identity->requests().size();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.button);
      order->clear();
      c.press();
      EXPECT_EQ(order->entries, QStringList({QString(c.signal) + "(" + centred(busy) + ")"}));
    }
    EXPECT_EQ(identity->requests().size(), before);
    EXPECT_TRUE(app->authhub().logged()) << "the refused deletion left the account alone";
    browser.close();
    ASSERT_TRUE(wait_until([&] { return order->contains("signalGetOnTop()"); }));
  }
}

// After a deletion nothing of the account stays in the credential store for the sign-in page.
TEST_F(Backend, DeletionForgetsTheKeptPassword) {
  if (!std::getenv("QUORVEL_KEYRING_ENV")) GTEST_SKIP() << "needs scripts/test-env (gnome-keyring)";
  UserCredentials& creds = *app->user_credentials;
  app->set_save_password(true);
  sign_in();
  creds.save(kEmail, kPassword);
  ASSERT_EQ(creds.load(), QVariantList({QString(kEmail), QString(kPassword)}));
  app->delete_user();
  ASSERT_TRUE(order->contains("signalDeleteAccount()"));
  EXPECT_EQ(creds.load(), QVariantList({QString(""), QString("")}));
}

TEST_F(Backend, OnlyAPasswordThatSignedInIsKept) {
  if (!std::getenv("QUORVEL_KEYRING_ENV")) GTEST_SKIP() << "needs scripts/test-env (gnome-keyring)";
  UserCredentials& creds = *app->user_credentials;
  // The page saves its fields when it is left: after a refused sign-in nothing is kept.
  app->check_login(kEmail, "Wrong-Password1");
  creds.save(kEmail, "Wrong-Password1");
  EXPECT_EQ(creds.load(), QVariantList({QString(""), QString("")}));
  app->check_login(kEmail, kPassword);
  creds.save(kEmail, kPassword);
  EXPECT_EQ(creds.load(), QVariantList({QString(kEmail), QString(kPassword)}));
  creds.remove(kEmail);
}

// ---- voice samples ------------------------------------------------------------------------------

QString sample_path(const std::string& cache, const char* name) {
  return QString::fromStdString(cache) + "/" + name + ".wav";
}

TEST_F(Backend, SampleIsDownloadedOnceThenPlayedFromTheCache) {
  sign_in();
  app->listen_voice_template();
  const QString path = sample_path(cache, "english_emma");
  EXPECT_THAT(order->entries, IsEmpty()) << order->entries.join("\n").toStdString();
  EXPECT_TRUE(QFileInfo::exists(path));
  EXPECT_EQ(played, QStringList({"source " + path, "play"}));
  auto downloads = [&] {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : conversion->requests())
      if (r.value("path", "") == "/download_file") out.push_back(r);
    return out;
  };
  auto got = downloads();
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_EQ(got[0].value("query", ""), "file_name=english_emma");
  EXPECT_EQ(got[0].value("authorization", ""), "Bearer " + app->client->token().toStdString());
  app->listen_voice_template();
  EXPECT_EQ(downloads().size(), 1u);
  EXPECT_EQ(played.size(), 4);
  // Another voice silences the sample.
  app->set_voice("james");
  EXPECT_EQ(played.last(), "stop");
}

TEST_F(Backend, SampleFailuresWriteNothingAndNameTheSample) {
  auto settings = nlohmann::json::parse(R"({"language": [{"key": "english", "label": "English"}],
      "voice": [{"key": "ghost", "label": "Ghost", "gender": "male", "language": "english"},
                {"key": "../../escape", "label": "Escape", "gender": "male", "language": "english"},
                {"key": "a b&c", "label": "Blank", "gender": "male", "language": "english"}],
      "input_sample_rate": 48000, "output_sample_rate": 48000})");
  conversion->settings_reply({{"json", settings}});
  sign_in();
  const char* voices[] = {"ghost", "../../escape", "a b&c"};
  for (const char* voice : voices) {
    SCOPED_TRACE(voice);
    app->set_voice(voice);
    ASSERT_EQ(app->voice(), voice);
    order->clear();
    app->listen_voice_template();
    EXPECT_EQ(order->entries,
              QStringList(
                  {"signalSettingsError(" +
                   centred(QString("Can't play english_%1 voice template").arg(voice)).replace("&", "&amp;") +
                   ")"}));
  }
  // Only the plain key was asked for; nothing was written anywhere.
  int downloads = 0;
  for (const auto& r : conversion->requests())
    if (r.value("path", "") == "/download_file") ++downloads;
  EXPECT_EQ(downloads, 1);
  EXPECT_THAT(QDir(QString::fromStdString(cache)).entryList(QDir::Files), IsEmpty());
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(cache) + "/../escape.wav"));
  EXPECT_THAT(played, IsEmpty());
}

// A service that breaks off the download or never answers it.
TEST_F(Backend, InterruptedOrStalledDownloadsLeaveNoFileAndEndInTime) {
  quorvel::testing::AnalyticsStandin service;
  const char* saved = std::getenv("QUORVEL_SERVICE_HOST");
  const std::string restore = saved ? saved : "";
  ::setenv("QUORVEL_SERVICE_HOST", service.host().c_str(), 1);
  QuorvelApplicationOptions o;
  o.total_timeout = 1500ms;
  make(o);
  ::setenv("QUORVEL_SERVICE_HOST", restore.c_str(), 1);
  service.mode("ok", nlohmann::json::parse(R"({"language": [{"key": "english"}],
      "voice": [{"key": "emma", "label": "Emma", "gender": "female", "language": "english"}]})"));
  sign_in();
  for (const char* mode : {"partial", "never"}) {
    SCOPED_TRACE(mode);
    service.mode(mode);
    order->clear();
    QElapsedTimer clock;
    clock.start();
    app->listen_voice_template();
    EXPECT_LT(clock.elapsed(), 15000);
    EXPECT_EQ(order->entries, QStringList({"signalSettingsError(" +
                                           centred("Can't play english_emma voice template") + ")"}));
    EXPECT_THAT(QDir(QString::fromStdString(cache)).entryList(QDir::Files | QDir::Hidden), IsEmpty());
  }
}

}  // namespace
}  // namespace quorvel::app
