// The backend object that every QML page binds to: the user's choices and devices, conversion
// start and stop, the microphone test, voice samples, the account flows and their printers.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/sound_device_audio_frontend.h"
#include "auth/hub.h"
#include "foundation/error_display.h"
#include "net/http_session.h"

namespace quorvel::session {
class QtClient;
class QtTestClient;
}  // namespace quorvel::session

namespace quorvel::app {

class QtAsyncRunner;
class StatsModel;
class UserCredentials;

// Plays a voice sample; the production one is a QSoundEffect, tests on a machine without a
// sound sink give their own.
class SamplePlayer {
 public:
  virtual ~SamplePlayer() = default;
  virtual void setSource(const QUrl& url) = 0;
  virtual void play() = 0;
  virtual void stop() = 0;
};

// What the program entry leaves at its defaults and tests point elsewhere.
struct QuorvelApplicationOptions {
  auth::AuthorizationHubOptions hub;
  SoundDeviceAudioFrontend::Seams audio;
  std::function<std::unique_ptr<SamplePlayer>()> sample_player;  // empty: QSoundEffect
  // Service requests made on the GUI thread (samples) end within these bounds.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{20000};
  // The token is refreshed this long before it expires, and again after this delay when a
  // refresh failed.
  std::chrono::milliseconds refresh_margin{std::chrono::minutes(5)};
  std::chrono::milliseconds refresh_retry{std::chrono::seconds(30)};
  // Where voice samples are kept; empty: the per-user cache folder of the application.
  QString cache_dir;
  // Makes the conversion client (frontend, address, protocol); empty: the plain QtClient.
  std::function<session::QtClient*(SoundDeviceAudioFrontend*, const QString&, const QString&)> make_client;
};

class QuorvelApplication : public QObject, public ErrorReporter {
  Q_OBJECT
  Q_PROPERTY(QString gender READ gender WRITE set_gender NOTIFY signalGenderChanged)
  Q_PROPERTY(QString conversion_type READ conversion_type WRITE set_conversion_type NOTIFY
                 signalConversionTypeChanged)
  Q_PROPERTY(QString language READ language WRITE set_language NOTIFY signalLanguageChanged)
  Q_PROPERTY(QString voice READ voice WRITE set_voice NOTIFY signalVoiceChanged)
  Q_PROPERTY(QVariantList voice_list READ voice_list WRITE set_voice_list NOTIFY signalVoiceListChanged)
  Q_PROPERTY(bool hear_myself READ hear_myself WRITE set_hear_myself NOTIFY signalHearMyselfFlagChanged)
  Q_PROPERTY(
      bool save_password READ save_password WRITE set_save_password NOTIFY signalSavePasswordFlagChanged)
  Q_PROPERTY(bool first_login READ first_login WRITE set_first_login)
  Q_PROPERTY(QVariantList engine_list READ engine_list CONSTANT)
  Q_PROPERTY(QVariantList language_list READ language_list CONSTANT)
  Q_PROPERTY(QStringList device_list_in READ device_list_in NOTIFY signalDevicesInUpdated)
  Q_PROPERTY(QStringList device_list_out READ device_list_out NOTIFY signalDevicesOutUpdated)
  Q_PROPERTY(
      QString device_name_in READ device_name_in WRITE set_device_name_in NOTIFY signalDeviceNameInUpdated)
  Q_PROPERTY(QString device_name_out READ device_name_out WRITE set_device_name_out NOTIFY
                 signalDeviceNameOutUpdated)
  Q_PROPERTY(QString username READ username WRITE set_username NOTIFY signalUsernameChanged)
  Q_PROPERTY(QString version READ version CONSTANT)
  // The monitor gain as the frontend holds it, so the volume slider starts where it is.
  Q_PROPERTY(double volume READ volume)

 public:
  using Printer = void (QuorvelApplication::*)(const QString&);

  explicit QuorvelApplication(QtAsyncRunner* runner, QuorvelApplicationOptions options = {});
  ~QuorvelApplication() override;

  // Read by the program entry (published to the pages) and by the analytics listener.
  UserCredentials* user_credentials = nullptr;
  StatsModel* stats_model = nullptr;
  session::QtClient* client = nullptr;

  // Property accessors.
  QString gender() const { return _gender; }
  void set_gender(const QString& value);
  QString conversion_type() const { return _conversion_type; }
  void set_conversion_type(const QString& value);
  QString language() const { return _language; }
  void set_language(const QString& value);
  QString voice() const { return _voice; }
  void set_voice(const QString& value);
  QVariantList voice_list() const { return _voice_list; }
  void set_voice_list(const QVariantList& value);
  bool hear_myself();
  void set_hear_myself(bool value);
  bool save_password();
  void set_save_password(bool value);
  bool first_login() const { return _first_login; }
  void set_first_login(bool value) { _first_login = value; }
  QVariantList engine_list() const;
  QVariantList language_list() const;
  QStringList device_list_in() const;
  QStringList device_list_out() const;
  QString device_name_in() const { return _device_name_in; }
  void set_device_name_in(const QString& value);
  QString device_name_out() const { return _device_name_out; }
  void set_device_name_out(const QString& value);
  QString username() const { return _username; }
  void set_username(const QString& value);
  QString version() const;
  double volume() const;

  // Plain methods.
  void load_settings();
  void save_settings();
  bool apply_start_settings();
  void get_gender_by_voice(const QString& voice);
  void define_device_settings();
  void set_error_printer(Printer printer);
  void show_client_info(const QString& text);
  void show_init_client_info(const QString& text);
  void show_settings_info(const QString& text);
  void _init_error_printers();
  void show_login_info(const QString& text);
  void show_signup_info(const QString& text);
  void show_social_login_info(const QString& text);
  void show_social_signup_info(const QString& text);
  void show_reset_pwd_info(const QString& text);
  void show_delete_account_info(const QString& text);
  void show_resend_email_info(const QString& text);

  // Read by tests and the shell.
  SoundDeviceAudioFrontend& audio_frontend() { return *_audio_frontend; }
  auth::AuthorizationHub& authhub() { return *_authhub; }
  QSettings& settings() { return *_settings; }
  QTimer& token_refresher() { return *_token_refresher; }
  bool voice_settings_changed() const { return _voice_settings_changed; }
  session::QtTestClient* test_client() const { return _test_client; }
  QThread* test_thread() const { return _test_thread; }
  QThread* conversion_thread() const { return _thread; }
  QString cache_dir() const;
  QString address() const { return _address; }
  QString protocol() const { return _protocol; }

 signals:
  void signalConnected();
  void signalStatsReceived(QVariantMap stats);
  void signalInputVoiceLevelChanged(int level);
  void signalLoginGoogleFinished(bool logged);
  void signalSignUpGoogleFinished(bool logged);
  void signalDevicesInUpdated();
  void signalDevicesOutUpdated();
  void signalDeviceNameInUpdated(QString device);
  void signalDeviceNameOutUpdated(QString device);
  void signalLanguageChanged(QString language);
  void signalGenderChanged(QString gender);
  void signalConversionTypeChanged(QString conversion_type);
  void signalHearMyselfFlagChanged(bool flag);
  void signalSavePasswordFlagChanged(bool flag);
  void signalStartConversion();
  void signalStopConversion();
  void signalVoiceListChanged(QVariantList voice_list);
  void signalVoiceChanged(QString voice);
  void signalLoginError(QString message);
  void signalSocialLoginError(QString message);
  void signalSignUpError(QString message);
  void signalSocialSignUpError(QString message);
  void signalResetPasswordError(QString message);
  void signalSettingsError(QString message);
  void signalClientError(QString message);
  void signalInitClientError(QString message);
  void signalLogin();
  void signalSignUp();
  void signalSignUpGoogle();
  void signalEMailVerified();
  void signalDeleteAccount();
  void signalResetPassword(bool accepted);
  void signalGetOnTop();
  void signalUsernameChanged(QString username);
  void signalDeleteAccountError(QString message);
  void signalResendEmailError(QString message);
  // The provider no longer accepts the session: signed out, the pages go back to the sign-in.
  void signalSessionEnded();

 public slots:
  void change_voice_settings();
  void update_devicelist(const QString& kind = QString());
  void voice_list_update();
  void slider_moved(double value);
  void listen_voice_template();
  void stop_listen_voice_template();
  void start_test_devices();
  void stop_test_devices();
  void handle_client_error(std::exception_ptr exc);
  void start();
  void stop();
  void close();
  void refresh_token();
  void check_login(const QString& username, const QString& password);
  void check_login_google();
  void logout();
  void check_login_google_impl(bool logged);
  void check_sign_up(const QString& user, const QString& password, const QString& confirm_password);
  void check_email_verified();
  void check_sign_up_google();
  void delete_user();
  void check_sign_up_google_impl(bool logged);
  void reset_password(const QString& user);
  void resend_email();

 private:
  bool wrapped(Printer printer, const std::function<void()>& work);
  void start_work();
  void start_test_devices_work();
  void listen_voice_template_work();
  void schedule_token_refresh(std::chrono::milliseconds interval);
  QVariantMap service_entry() const;
  // Serialises account operations: a Google worker holds it for its whole flow. A refused
  // operation is told on its page through `refused`, when given.
  bool begin_account_operation(const char* what, Printer refused = nullptr,
                               const QString& busy_text = QString());
  void end_account_operation();
  // Signs out after the provider has refused the session for good and tells the sign-in page.
  void end_session(const QString& text);
  void forget_stored_password(const QString& account);
  void start_google_worker(bool sign_up);
  void update_devicelist_work(const QString& kind);
  void print(const char* prefix, void (QuorvelApplication::*signal)(QString), const QString& text);

  // Lets workers that outlive the backend (a Google flow at exit) find out that it is gone.
  struct Guard {
    std::recursive_mutex mutex;
    QuorvelApplication* app = nullptr;
  };
  std::shared_ptr<Guard> _guard = std::make_shared<Guard>();

  QuorvelApplicationOptions _options;
  QSettings* _settings = nullptr;
  QtAsyncRunner* runner = nullptr;
  std::unique_ptr<auth::AuthorizationHub> _authhub;
  std::unique_ptr<SoundDeviceAudioFrontend> _audio_frontend;
  QString _address;
  QString _protocol;
  std::unique_ptr<net::HttpSession> session;
  // The conversion thread (QObject already has a thread() member).
  QPointer<QThread> _thread;
  QTimer* _token_refresher = nullptr;
  std::chrono::milliseconds _refresh_interval{0};

  session::QtTestClient* _test_client = nullptr;
  QPointer<QThread> _test_thread;
  QString _conversion_type;
  QString _language;
  QString _gender;
  QString _voice;
  QVariantList _voice_list;
  QString _device_name_in;
  QString _device_name_out;
  bool _voice_settings_changed = false;
  QString _username;
  std::optional<bool> _hear_myself;
  std::optional<bool> _save_password;
  bool _first_login = true;
  std::optional<QVariantMap> _service_settings;
  std::unique_ptr<SamplePlayer> _sound_effect;
  std::atomic<bool> _account_busy{false};
  QString _account_busy_text;  // what the running operation is, for a refused one
  bool _closed = false;
};

}  // namespace quorvel::app
