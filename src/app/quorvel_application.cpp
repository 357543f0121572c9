#include "app/quorvel_application.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSoundEffect>
#include <QStandardPaths>
#include <QThread>

#include "app/app_settings.h"
#include "app/async_runner.h"
#include "app/stats_model.h"
#include "app/user_credentials.h"
#include "auth/token_auth.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "session/qt_client.h"
#include "session/qt_test_client.h"

namespace quorvel::app {

namespace {

auto logger() {
  static auto lg = get_logger("application");
  return lg;
}

std::string str(const QString& q) { return q.toStdString(); }
// No value becomes a null QString, which the isEmpty() checks in this class treat like an empty
// one.
QString qstr(const std::optional<std::string>& s) { return s ? QString::fromStdString(*s) : QString(); }

// How long a stop or a close waits for a worker thread before it gives up on it.
constexpr unsigned long kJoinBoundMs = 10000;

// Keys that the service hands out become file names and query values: only these characters.
bool is_safe_key(const QString& key) {
  // Compiled once, on first use. At least one character is required, so an empty key fails, and
  // "en/us" fails at the slash.
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]+$"));
  return pattern.match(key).hasMatch();
}

// An item without a key adds an empty string, so the result keeps the length and order of the
// list.
QStringList keys_of(const QVariantList& list) {
  QStringList keys;
  for (const auto& item : list) keys << item.toMap().value(QStringLiteral("key")).toString();
  return keys;
}

// The validated setters' rule: an empty value or one that is not a key selects the first key.
QString validated(const QString& value, const QVariantList& source) {
  // With the keys "a" and "b", the value "b" stays, while "c" or an empty value gives "a". An
  // empty source gives an empty string, whatever was asked for.
  const QStringList keys = keys_of(source);
  if (value.isEmpty() || !keys.contains(value)) return keys.isEmpty() ? QString() : keys.first();
  return value;
}

// Failures must not leave a slot or a signal receiver (that ends the program): log them.
template <class F>
void at_edge(const char* what, F&& f) {
  // Control goes on after the call even when f failed, so callers keep their outcome in a captured
  // variable that starts as failure. Calls may be nested: an inner one lets the remaining steps of
  // the outer one run.
  try {
    f();
  } catch (...) {
    QLOG_EXCEPTION(logger(), std::current_exception(), "{} failed", what);
  }
}

// The first of the failure's reasons that is in `reasons`, with its sentence; none otherwise.
std::optional<QString> reason_among(const nlohmann::ordered_json& failure,
                                    std::initializer_list<const char*> reasons) {
  if (!failure.is_array()) return std::nullopt;
  for (const auto& record : failure) {
    // The tests must stay in this order: a const JSON object may not be indexed by a key it lacks,
    // and get<std::string>() throws on another type.
    if (!record.is_object() || !record.contains("error") || !record["error"].is_string()) continue;
    const std::string code = record["error"].get<std::string>();
    // The order of the failure's records decides, not the order of the reasons. A record without a
    // message gives its code as the sentence.
    for (const char* r : reasons)
      if (code == r) return QString::fromStdString(record.value("message", code));
  }
  return std::nullopt;
}

// Reasons after which the provider takes no request of this session any more, whichever call
// heard them: the user has to sign in again.
constexpr std::initializer_list<const char*> kSessionOver = {
    "INVALID_REFRESH_TOKEN", "TOKEN_EXPIRED", "INVALID_ID_TOKEN",
    "USER_NOT_FOUND",        "USER_DISABLED", "CREDENTIAL_TOO_OLD_LOGIN_AGAIN"};

// The player used when the options supply no sample_player. It holds one effect, so a new source
// replaces the previous sample.
class SoundEffectPlayer : public SamplePlayer {
 public:
  void setSource(const QUrl& url) override { _effect.setSource(url); }
  void play() override { _effect.play(); }
  void stop() override { _effect.stop(); }

 private:
  QSoundEffect _effect;
};

}  // namespace

// Builds the parts first, then the connections, and moves the client to its thread last. The
// thread is only prepared here; start_work() starts it. No choice is loaded yet: that waits for
// apply_start_settings(), when the service's lists can be fetched.
QuorvelApplication::QuorvelApplication(QtAsyncRunner* runner_, QuorvelApplicationOptions options)
    : QObject(nullptr), _options(std::move(options)) {
  // Set before the hub gets its printers, which reach this object only through the guard.
  _guard->app = this;
  stats_model = new StatsModel(this);
  _show_error_info = nullptr;
  _settings = new QSettings(this);
  user_credentials = new UserCredentials(_settings, this);
  runner = runner_;
  _authhub = std::make_unique<auth::AuthorizationHub>(_options.hub);
  _audio_frontend = std::make_unique<SoundDeviceAudioFrontend>(20.0, 20.0, "int16", _options.audio);
  _address = QString::fromStdString(quorvel::service_host());
  _protocol = QStringLiteral("https");
  net::SessionOptions session_options;
  session_options.base_url = str(_protocol + "://" + _address);
  session_options.retries = 5;
  session_options.connect_timeout = _options.connect_timeout;
  session_options.total_timeout = _options.total_timeout;
  session = std::make_unique<net::HttpSession>(session_options);
  // The client gets no parent here, because Qt refuses to move an object with a parent to another
  // thread. The destructor therefore has to delete it.
  client = _options.make_client ? _options.make_client(_audio_frontend.get(), _address, _protocol)
                                : new session::QtClient(_audio_frontend.get(), _address, _protocol);
  _init_error_printers();

  _thread = new QThread();
  _thread->setObjectName(QStringLiteral("conversion"));
  // The client lives on this thread by the time it starts, so process() runs there and not on the
  // GUI thread.
  connect(_thread, &QThread::started, client, &session::QtClient::process);

  connect(client, &session::QtClient::signalConnected, this, &QuorvelApplication::signalConnected);
  connect(client, &session::QtClient::signalStatsReceived, stats_model, &StatsModel::setItems);
  connect(client, &session::QtClient::signalStatsReceived, this, &QuorvelApplication::signalStatsReceived);
  // Connected ahead of stop(), and slots run in the order of their connection: the error is shown
  // first, then the conversion is ended.
  connect(client, &session::QtClient::signalClientError, this, &QuorvelApplication::handle_client_error);
  connect(client, &session::QtClient::signalClientError, this, &QuorvelApplication::stop);

  // The choices reach the conversion client and the audio frontend only through these.
  connect(this, &QuorvelApplication::signalConversionTypeChanged, this,
          [this](const QString& v) { client->set_conversion_type(v); });
  // Marks the audio streams as outdated, so the next start_work() builds them again. The device
  // and hear-myself connections below do the same.
  connect(this, &QuorvelApplication::signalConversionTypeChanged, this,
          &QuorvelApplication::change_voice_settings);
  connect(this, &QuorvelApplication::signalDeviceNameInUpdated, this, [this](const QString& v) {
    at_edge("Setting the input device", [&] { _audio_frontend->set_in_device(str(v)); });
  });
  connect(this, &QuorvelApplication::signalDeviceNameInUpdated, this,
          &QuorvelApplication::change_voice_settings);
  connect(this, &QuorvelApplication::signalDeviceNameOutUpdated, this, [this](const QString& v) {
    at_edge("Setting the output device", [&] { _audio_frontend->set_out_device(str(v)); });
  });
  connect(this, &QuorvelApplication::signalDeviceNameOutUpdated, this,
          &QuorvelApplication::change_voice_settings);
  connect(this, &QuorvelApplication::signalHearMyselfFlagChanged, this,
          [this](bool v) { _audio_frontend->set_hear_myself(v); });
  connect(this, &QuorvelApplication::signalHearMyselfFlagChanged, this,
          &QuorvelApplication::change_voice_settings);
  // This comes before voice_list_update in the connection order, so the client has the new
  // language before the voice and gender that follow from it.
  connect(this, &QuorvelApplication::signalLanguageChanged, this,
          [this](const QString& v) { client->set_language(v); });
  // Starts a chain of direct calls: the voice list is filtered for the language, the new list
  // resets the voice, and the new voice sets the gender. All of it has run by the time
  // set_language() returns.
  connect(this, &QuorvelApplication::signalLanguageChanged, this, &QuorvelApplication::voice_list_update);
  // An empty value makes validated() pick the first voice of the new list. A voice chosen before
  // the list changed is lost, so a wanted one has to be set afterwards.
  connect(this, &QuorvelApplication::signalVoiceListChanged, this, [this] { set_voice(QString()); });
  connect(this, &QuorvelApplication::signalVoiceChanged, this,
          [this](const QString& v) { client->set_voice(v); });
  // A sample still playing belongs to the voice chosen before.
  connect(this, &QuorvelApplication::signalVoiceChanged, this,
          &QuorvelApplication::stop_listen_voice_template);
  connect(this, &QuorvelApplication::signalVoiceChanged, this, &QuorvelApplication::get_gender_by_voice);
  connect(this, &QuorvelApplication::signalGenderChanged, this,
          [this](const QString& v) { client->set_gender(v); });

  // From here on the client's slots run on the conversion thread when a signal calls them. The
  // lambdas above still call its setters directly from this object's thread.
  client->moveToThread(_thread);

  // A repeating timer. refresh_token() restarts it with either the normal interval or the shorter
  // wait before a retry.
  _token_refresher = new QTimer(this);
  connect(_token_refresher, &QTimer::timeout, this, &QuorvelApplication::refresh_token);

  // These two signals are emitted on the Google worker. This object lives on the GUI thread, so Qt
  // queues the slots there, and the start settings are applied on the right thread.
  connect(this, &QuorvelApplication::signalLoginGoogleFinished, this,
          &QuorvelApplication::check_login_google_impl);
  connect(this, &QuorvelApplication::signalSignUpGoogleFinished, this,
          &QuorvelApplication::check_sign_up_google_impl);
}

// Takes the object apart in the order that keeps running threads from using freed memory: close
// the work, cut off late callbacks, then free only what no thread can still be using.
QuorvelApplication::~QuorvelApplication() {
  if (!_closed) close();
  bool operation_running = false;
  {
    // A callback that holds the mutex finishes before the pointer is cleared, and one that comes
    // later finds no app. The busy flag is read under the same lock, because the Google callback
    // clears it while holding the mutex.
    std::lock_guard lock(_guard->mutex);
    _guard->app = nullptr;
    operation_running = _account_busy.load();
  }
  // An account operation still running off the GUI thread (a Google flow, a resend) uses the
  // hub: it is left to the process rather than freed.
  if (operation_running) static_cast<void>(_authhub.release());
  // close() waits for a limited time only, so the thread may still be inside the client. Both are
  // then left undeleted, since destroying a running QThread ends the program.
  const bool conversion_ended = !_thread || _thread->isFinished() || !_thread->isRunning();
  if (conversion_ended) {
    delete client;
    delete _thread.data();
  }
  if (_test_thread && _test_thread->isRunning()) {
    // A test thread that would not end stays with the process; its client with it.
    return;
  }
  delete _test_thread.data();
  delete _test_client;
}

// ---- settings, voices and devices -------------------------------------------------------------

void QuorvelApplication::set_gender(const QString& value) {
  _gender = value;
  emit signalGenderChanged(_gender);
}

void QuorvelApplication::set_conversion_type(const QString& value) {
  // The engine list is fixed and not empty, so the result is a usable key even before the service
  // settings have arrived.
  _conversion_type = validated(value, engine_list());
  emit signalConversionTypeChanged(_conversion_type);
}

void QuorvelApplication::set_language(const QString& value) {
  // The languages are those of the current conversion type, so the type has to be set first.
  // Without service settings the list is empty, and so is the language.
  _language = validated(value, language_list());
  emit signalLanguageChanged(_language);
}

void QuorvelApplication::set_voice(const QString& value) {
  _voice = validated(value, _voice_list);
  emit signalVoiceChanged(_voice);
}

void QuorvelApplication::set_voice_list(const QVariantList& value) {
  _voice_list = value;
  emit signalVoiceListChanged(_voice_list);
}

// More than a plain getter: unless true is already held, it reads the stored flag and emits the
// change signal, which passes the flag on to the audio frontend.
bool QuorvelApplication::hear_myself() {
  if (!_hear_myself.value_or(false)) {
    _hear_myself = _settings->value(QStringLiteral("settings/hear_myself"), false).toBool();
    emit signalHearMyselfFlagChanged(*_hear_myself);
  }
  return *_hear_myself;
}

void QuorvelApplication::set_hear_myself(bool value) {
  _hear_myself = value;
  _settings->setValue(QStringLiteral("settings/hear_myself"), value);
  emit signalHearMyselfFlagChanged(value);
}

bool QuorvelApplication::save_password() {
  if (!_save_password.value_or(false)) {
    _save_password = _settings->value(QStringLiteral("settings/save_password"), false).toBool();
    emit signalSavePasswordFlagChanged(*_save_password);
  }
  return *_save_password;
}

void QuorvelApplication::set_save_password(bool value) {
  _save_password = value;
  _settings->setValue(QStringLiteral("settings/save_password"), value);
  emit signalSavePasswordFlagChanged(value);
}

QVariantList QuorvelApplication::engine_list() const {
  return {QVariantMap{{QStringLiteral("label"), QStringLiteral("Whisper")},
                      {QStringLiteral("key"), QStringLiteral("convert_whisper")}}};
}

// Empty until apply_start_settings() has fetched the service settings, and also for a type they do
// not contain. Callers then read empty lists and zero sample rates out of it instead of failing.
QVariantMap QuorvelApplication::service_entry() const {
  if (!_service_settings) return {};
  return _service_settings->value(_conversion_type).toMap();
}

QVariantList QuorvelApplication::language_list() const {
  return service_entry().value(QStringLiteral("language")).toList();
}

// A failure to read the devices is logged and gives an empty list, so the caller needs no error
// handling of its own.
QStringList QuorvelApplication::device_list_in() const {
  QStringList out;
  at_edge("Reading the input devices", [&] {
    for (const auto& e : _audio_frontend->device_list("input")) out << QString::fromStdString(e);
  });
  return out;
}

QStringList QuorvelApplication::device_list_out() const {
  QStringList out;
  at_edge("Reading the output devices", [&] {
    for (const auto& e : _audio_frontend->device_list("output")) out << QString::fromStdString(e);
  });
  return out;
}

void QuorvelApplication::set_device_name_in(const QString& value) {
  _device_name_in = value;
  emit signalDeviceNameInUpdated(value);
}

void QuorvelApplication::set_device_name_out(const QString& value) {
  _device_name_out = value;
  emit signalDeviceNameOutUpdated(value);
}

void QuorvelApplication::set_username(const QString& value) {
  _username = value;
  emit signalUsernameChanged(value);
}

QString QuorvelApplication::version() const { return QString::fromLatin1(APP_VERSION); }

// The order matters, because each choice limits the next. With "german" and voice "b" stored,
// set_language() rebuilds the list and selects its first voice "a"; only the set_voice() after it
// brings "b" back. A stored key that the service no longer offers falls back to the first one.
void QuorvelApplication::load_settings() {
  set_conversion_type(_settings->value(QStringLiteral("settings/conversion_type")).toString());
  set_language(_settings->value(QStringLiteral("settings/language"), QStringLiteral("english")).toString());
  set_voice(_settings->value(QStringLiteral("settings/voice")).toString());
}

void QuorvelApplication::save_settings() {
  _settings->setValue(QStringLiteral("settings/conversion_type"), _conversion_type);
  _settings->setValue(QStringLiteral("settings/language"), _language);
  _settings->setValue(QStringLiteral("settings/voice"), _voice);
}

// The interval is kept apart from the timer, because refresh_token() puts a shorter wait into the
// timer after a failure and needs the normal one again later.
void QuorvelApplication::schedule_token_refresh(std::chrono::milliseconds interval) {
  _refresh_interval = interval;
  _token_refresher->start(static_cast<int>(interval.count()));
}

// Prepares the client and the choices for a user who has just signed in. The result is true only
// if every step went through; callers hold back their login signal otherwise. Steps done before a
// failure are not undone.
bool QuorvelApplication::apply_start_settings() {
  bool ok = false;
  at_edge("Applying the start settings", [&] {
    ok = falseonfail(*this, [&] {
      // Installed first, so that a failure in any step below reaches signalInitClientError.
      set_error_printer(&QuorvelApplication::show_init_client_info);
      client->set_token(qstr(_authhub->token()));
      const auto lifetime_text = _authhub->expiresIn();
      // The lifetime arrives as text in seconds: "3600" becomes 3,600,000 ms. Text that is no
      // number makes stoll throw, which fails the start like a missing lifetime.
      if (!lifetime_text) throw ValueError("The sign-in gave no token lifetime");
      const std::chrono::milliseconds lifetime{std::stoll(*lifetime_text) * 1000};
      // Refreshed ahead of expiry, so the service never sees a token that has just run out.
      const auto interval =
          lifetime > _options.refresh_margin ? lifetime - _options.refresh_margin : lifetime / 2;
      // With a margin of 300 s, a lifetime of 3600 s is refreshed after 3300 s, while one of 200 s
      // lies within the margin and is refreshed after 100 s. The floor of 100 ms keeps a zero
      // lifetime from firing the timer on every pass of the event loop.
      schedule_token_refresh(std::max(interval, std::chrono::milliseconds(100)));
      // Must precede load_settings(): the languages and voices against which the stored choices
      // are checked come from here.
      _service_settings = client->voice_conversion_settings();
      load_settings();
      update_devicelist_work(QString());
      // Each sign-in starts with the default devices; a device choice is not among the stored
      // settings. Setting the names also marks the streams for rebuilding.
      set_device_name_in(QString::fromStdString(_audio_frontend->default_device_name("input")));
      set_device_name_out(QString::fromStdString(_audio_frontend->default_device_name("output")));
      set_username(qstr(_authhub->username()));
    });
  });
  return ok;
}

void QuorvelApplication::get_gender_by_voice(const QString& voice) {
  // Stays in force when the voice is not in the list, for example when the list is empty and so is
  // the voice.
  QString gender = QStringLiteral("male");
  for (const auto& item : _voice_list) {
    const auto m = item.toMap();
    if (m.value(QStringLiteral("key")).toString() == voice) {
      gender = m.value(QStringLiteral("gender")).toString();
      break;
    }
  }
  set_gender(gender);
}

void QuorvelApplication::change_voice_settings() { _voice_settings_changed = true; }

// Offers the voices of the current language, in the service's order. Setting the list emits its
// signal even if nothing matches, so the voice is then reset to an empty one.
void QuorvelApplication::voice_list_update() {
  QVariantList voices;
  for (const auto& item : service_entry().value(QStringLiteral("voice")).toList()) {
    const auto m = item.toMap();
    if (m.value(QStringLiteral("language")).toString() != _language) continue;
    voices << QVariantMap{{QStringLiteral("label"), m.value(QStringLiteral("label"))},
                          {QStringLiteral("key"), m.value(QStringLiteral("key"))},
                          {QStringLiteral("gender"), m.value(QStringLiteral("gender"))}};
  }
  set_voice_list(voices);
}

// An empty kind stands for both directions: the frontend gets no kind at all, and both signals go
// out. Failures are left to the caller, since apply_start_settings() must fail on them while
// update_devicelist() only logs.
void QuorvelApplication::update_devicelist_work(const QString& kind) {
  _audio_frontend->update_devicelist(kind.isEmpty() ? std::nullopt : std::optional<std::string>(str(kind)));
  if (kind.isEmpty() || kind == QLatin1String("input")) emit signalDevicesInUpdated();
  if (kind.isEmpty() || kind == QLatin1String("output")) emit signalDevicesOutUpdated();
}

void QuorvelApplication::update_devicelist(const QString& kind) {
  at_edge("Refreshing the device list", [&] { update_devicelist_work(kind); });
}

// Both names are checked before the frontend is touched. A sample rate missing from the service
// entry is passed on as 0.
void QuorvelApplication::define_device_settings() {
  const QVariantMap entry = service_entry();
  if (_device_name_in.isEmpty()) throw Error("Input device not found!");
  if (_device_name_out.isEmpty()) throw Error("Output device not found!");
  _audio_frontend->define_device_settings(str(_device_name_in), entry.value("input_sample_rate").toInt(),
                                          str(_device_name_out), entry.value("output_sample_rate").toInt());
}

// ---- error printers ---------------------------------------------------------------------------

void QuorvelApplication::set_error_printer(Printer printer) {
  if (!printer) {
    _show_error_info = nullptr;
    return;
  }
  // Replaces the printer installed before. It stays until the next one is set, so each operation
  // installs its own before working.
  _show_error_info = [this, printer](const std::string& text) {
    (this->*printer)(QString::fromStdString(text));
  };
}

// The common path for operations that report to a page: install the printer, run the work, and
// turn an exception into false. The outer at_edge() catches what still escapes, for instance from
// the printer itself.
bool QuorvelApplication::wrapped(Printer printer, const std::function<void()>& work) {
  bool ok = false;
  at_edge("A backend operation", [&] {
    ok = falseonfail(*this, [&] {
      set_error_printer(printer);
      work();
    });
  });
  return ok;
}

void QuorvelApplication::print(const char* prefix, void (QuorvelApplication::*signal)(QString),
                               const QString& text) {
  // There is a current exception only when the printer is called while one is being handled. A
  // refusal from begin_account_operation() has none, so only its text is logged.
  if (auto current = std::current_exception())
    QLOG_EXCEPTION(logger(), current, "{}{}", prefix, str(text));
  else
    QLOG_ERROR(logger(), "{}{}", prefix, str(text));
  // Texts come from services and providers: they are shown as text, never as markup.
  emit(this->*signal)(QStringLiteral("<p align=\"center\">") + text.toHtmlEscaped() + QStringLiteral("</p>"));
}

void QuorvelApplication::show_client_info(const QString& text) {
  print("Show client info: ", &QuorvelApplication::signalClientError, text);
}
void QuorvelApplication::show_init_client_info(const QString& text) {
  print("Show init client info: ", &QuorvelApplication::signalInitClientError, text);
}
void QuorvelApplication::show_settings_info(const QString& text) {
  print("Show settings info: ", &QuorvelApplication::signalSettingsError, text);
}
void QuorvelApplication::show_login_info(const QString& text) {
  print("Show login info: ", &QuorvelApplication::signalLoginError, text);
}
void QuorvelApplication::show_signup_info(const QString& text) {
  print("Show signup info: ", &QuorvelApplication::signalSignUpError, text);
}
void QuorvelApplication::show_social_login_info(const QString& text) {
  print("Show login info: ", &QuorvelApplication::signalSocialLoginError, text);
}
void QuorvelApplication::show_social_signup_info(const QString& text) {
  print("Show social signup info: ", &QuorvelApplication::signalSocialSignUpError, text);
}
void QuorvelApplication::show_reset_pwd_info(const QString& text) {
  print("Show reset password info: ", &QuorvelApplication::signalResetPasswordError, text);
}
void QuorvelApplication::show_delete_account_info(const QString& text) {
  print("Show delete account info: ", &QuorvelApplication::signalDeleteAccountError, text);
}
void QuorvelApplication::show_resend_email_info(const QString& text) {
  print("Show resend e-mail info: ", &QuorvelApplication::signalResendEmailError, text);
}

void QuorvelApplication::_init_error_printers() {
  // The hub may call these from a Google worker, also after the backend is gone.
  auto via_guard = [guard = _guard](Printer printer) {
    // Captures the shared guard and not this object, so the guard outlives both. The mutex is held
    // during the printer, which makes the destructor wait for it.
    return [guard, printer](const std::string& text) {
      std::lock_guard lock(guard->mutex);
      if (guard->app) (guard->app->*printer)(QString::fromStdString(text));
    };
  };
  _authhub->set_error_printers(via_guard(&QuorvelApplication::show_login_info),
                               via_guard(&QuorvelApplication::show_signup_info),
                               via_guard(&QuorvelApplication::show_social_login_info),
                               via_guard(&QuorvelApplication::show_social_signup_info),
                               via_guard(&QuorvelApplication::show_reset_pwd_info));
}

// ---- conversion, device test and voice samples ------------------------------------------------

void QuorvelApplication::start_work() {
  // The device test leaves this mode switched on, so each start resets it.
  _audio_frontend->set_test_mode(false);
  // Streams are reused when no choice has changed since the last stop. Otherwise the session is
  // closed before the devices are defined and the streams created from them.
  if (_voice_settings_changed) {
    client->close();
    define_device_settings();
    _audio_frontend->create_streams();
  }
  // Returns at once; the started signal then runs the client's process() on that thread.
  // Everything process() needs must be ready before this line.
  _thread->start();
}

void QuorvelApplication::start() {
  bool announced = false;
  const bool ok = wrapped(&QuorvelApplication::show_client_info, [&] {
    emit signalStartConversion();
    // Set after the signal, so a failure before the announcement sends no stop for a start nobody
    // heard of.
    announced = true;
    start_work();
  });
  // A start that failed after it was announced is ended too, so no start stays without a stop.
  if (!ok && announced) emit signalStopConversion();
}

// Serves both the user's stop and a client error, where it runs after the error has been shown. It
// blocks the calling thread until the conversion thread ends, for at most 10 seconds.
void QuorvelApplication::stop() {
  at_edge("Stopping the conversion", [&] {
    emit signalStopConversion();
    // The thread is quit and joined whatever the stop did, or the next start finds it running.
    at_edge("Stopping the session", [&] { client->stop(); });
    if (_thread) {
      _thread->quit();
      if (!_thread->wait(QDeadlineTimer(kJoinBoundMs)))
        QLOG_ERROR(logger(), "The conversion thread did not end in time");
    }
    // The streams now count as current. A choice made after this sets the flag again, and the next
    // start builds new ones.
    _voice_settings_changed = false;
  });
}

void QuorvelApplication::handle_client_error(std::exception_ptr exc) {
  // A device lost mid-conversion is told in its own words (it names the device), not as a
  // service problem; every other session error goes through the session-error table.
  std::string message;
  try {
    if (exc) std::rethrow_exception(exc);
  } catch (const AudioDeviceError& e) {
    message = e.what();
  } catch (...) {
  }
  wrapped(&QuorvelApplication::show_client_info, [&] { throw VoiceConversionException(exc, message, true); });
}

void QuorvelApplication::close() {
  if (_closed) return;
  // Set before the work, so a failure while closing does not make the destructor try a second
  // time.
  _closed = true;
  at_edge("Closing the backend", [&] {
    save_settings();
    // Has its own edge, so a failing client does not keep the threads below from being ended.
    at_edge("Closing the session", [&] { client->close(); });
    if (_thread) {
      _thread->quit();
      if (!_thread->wait(QDeadlineTimer(kJoinBoundMs)))
        QLOG_ERROR(logger(), "The conversion thread did not end in time");
    }
    if (_test_client && !_test_client->is_closed()) stop_test_devices();
  });
}

// Ends any earlier test, builds streams in test mode from the chosen devices, and then starts a
// fresh client on a fresh thread. An exception from any step goes to the settings page through
// start_test_devices().
void QuorvelApplication::start_test_devices_work() {
  // A test still running is ended first, so its thread never outlives its client.
  if (_test_client && !_test_client->is_closed()) stop_test_devices();
  // Set before the streams are created; start_work() takes it back for a conversion.
  _audio_frontend->set_test_mode(true);
  _audio_frontend->close();
  define_device_settings();
  _audio_frontend->create_streams();
  // The thread is made only once the streams exist, so a failed start leaves none behind.
  auto* test_thread = new QThread();
  test_thread->setObjectName(QStringLiteral("device-test"));
  // Covers a thread that is still running although its client is already closed, as after a stop
  // that timed out.
  if (_test_thread && _test_thread->isRunning()) {
    _test_thread->quit();
    _test_thread->wait(QDeadlineTimer(kJoinBoundMs));
  }
  // The earlier client is kept after its test and freed only here or in the destructor, and only
  // once its thread is gone or has finished.
  if (!_test_thread || _test_thread->isFinished()) delete _test_client;
  _test_client = new session::QtTestClient(_audio_frontend.get());
  // The client has to be on its thread before the thread starts, or process() would run on the GUI
  // thread and block it.
  _test_client->moveToThread(test_thread);
  connect(test_thread, &QThread::started, _test_client, &session::QtTestClient::process);
  // The thread object frees itself after its loop ends, so _test_thread has to be checked before
  // each use.
  connect(test_thread, &QThread::finished, test_thread, &QObject::deleteLater);
  connect(_test_client, &session::QtTestClient::signalInputVoiceLevelChanged, this,
          &QuorvelApplication::signalInputVoiceLevelChanged);
  connect(_test_client, &session::QtTestClient::signalTestError, this,
          [this](const QString& message) { show_settings_info(message); });
  _test_thread = test_thread;
  test_thread->start();
}

void QuorvelApplication::start_test_devices() {
  wrapped(&QuorvelApplication::show_settings_info, [&] { start_test_devices_work(); });
}

void QuorvelApplication::stop_test_devices() {
  if (!_test_client) return;
  at_edge("Stopping the device test", [&] {
    // Closing the client comes first: quit() ends only the event loop and cannot interrupt a
    // process() call that is still running.
    _test_client->close();
    if (_test_thread) {
      _test_thread->quit();
      if (!_test_thread->wait(QDeadlineTimer(kJoinBoundMs)))
        QLOG_ERROR(logger(), "The device test thread did not end in time");
    }
    // The streams now in place were made for the test, so the next conversion must create its own.
    change_voice_settings();
  });
}

double QuorvelApplication::volume() const { return _audio_frontend->volume(); }

void QuorvelApplication::slider_moved(double value) {
  at_edge("Setting the volume", [&] { _audio_frontend->set_volume(value); });
}

QString QuorvelApplication::cache_dir() const {
  if (!_options.cache_dir.isEmpty()) return _options.cache_dir;
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QLatin1Char('/') +
         QString::fromLatin1(APP_NAME);
}

// Plays the sample of the current language and voice, fetching it on first use. The download runs
// on the calling thread, which waits for it. Later calls for the same pair play the cached file
// without a request.
void QuorvelApplication::listen_voice_template_work() {
  const QString dir = cache_dir();
  // Language "english" and voice "anna" give "english_anna", which names both the file in the
  // cache and the one asked of the service.
  const QString file_name = _language + QLatin1Char('_') + _voice;
  const QString file_path = dir + QLatin1Char('/') + file_name + QStringLiteral(".wav");
  try {
    // Keys come from the service: anything but plain key characters could leave the folder.
    if (!is_safe_key(_language) || !is_safe_key(_voice)) throw ValueError("The voice key is not allowed");
    if (!QDir().mkpath(dir)) throw OSError("Cannot create the cache folder");
    if (!QFileInfo(file_path).absolutePath().startsWith(QDir(dir).absolutePath()))
      throw ValueError("The voice sample lies outside the cache folder");
    if (!QFileInfo::exists(file_path)) {
      net::RequestOptions request;
      request.params = {{"file_name", str(file_name)}};
      const QString token = client->token();
      // Without a token the request goes out with no authorization, rather than with an empty one.
      if (!token.isEmpty()) request.auth = std::make_shared<auth::TokenAuth>(str(token));
      const auto reply = session->get("/download_file", std::move(request));
      // Must come before the file is written, or an error page would be cached and played as the
      // sample from then on.
      reply.raise_for_status();
      QLOG_INFO(logger(), "Voice template {} downloaded", str(file_name));
      // Written aside and moved in whole: a cache file is either complete or absent.
      QSaveFile file(file_path);
      if (!file.open(QIODevice::WriteOnly)) throw OSError("Cannot write " + str(file_path));
      file.write(reply.text.data(), static_cast<qint64>(reply.text.size()));
      if (!file.commit()) throw OSError("Cannot write " + str(file_path));
    }
    // Created on the first sample and kept, so stop_listen_voice_template() can reach the one that
    // is playing.
    if (!_sound_effect)
      _sound_effect =
          _options.sample_player ? _options.sample_player() : std::make_unique<SoundEffectPlayer>();
    _sound_effect->setSource(QUrl::fromLocalFile(file_path));
    _sound_effect->play();
  } catch (...) {
    // Keeps the original exception as the cause and adds which voice failed, since the cause alone
    // may name only a file or a status.
    throw VoiceConversionException(std::current_exception(),
                                   "Can't play " + str(file_name) + " voice template", true);
  }
}

void QuorvelApplication::listen_voice_template() {
  wrapped(&QuorvelApplication::show_settings_info, [&] { listen_voice_template_work(); });
}

void QuorvelApplication::stop_listen_voice_template() {
  if (_sound_effect) at_edge("Stopping the voice sample", [&] { _sound_effect->stop(); });
}

// ---- account flows ----------------------------------------------------------------------------

bool QuorvelApplication::begin_account_operation(const char* what, Printer refused,
                                                 const QString& busy_text) {
  // Test and set are one atomic step, so of two callers only one gets the flag. A caller that gets
  // true must call end_account_operation() on every way out, or all later account operations are
  // refused.
  if (_account_busy.exchange(true)) {
    // The text shown is that of the running operation, not of the refused one: a sign-in tried
    // during a resend reads "A verification e-mail is still being sent".
    if (refused)
      (this->*refused)(_account_busy_text);
    else
      QLOG_WARNING(logger(), "{} ignored: another account operation is running", what);
    return false;
  }
  _account_busy_text =
      busy_text.isEmpty() ? QStringLiteral("Another account operation is in progress") : busy_text;
  return true;
}

void QuorvelApplication::end_account_operation() { _account_busy = false; }

// Callers must have ended their own account operation first, because logout() claims the flag
// itself and would otherwise be refused, leaving token and timer in place. The conversion is
// stopped before the token is taken away.
void QuorvelApplication::end_session(const QString& text) {
  if (_thread && _thread->isRunning()) stop();
  logout();
  show_social_login_info(text);
  emit signalSessionEnded();
}

void QuorvelApplication::forget_stored_password(const QString& account) {
  // Only a kept password has an item; the sign-in page keeps the e-mail as it was typed.
  if (!_settings->value(QStringLiteral("settings/save_password"), false).toBool()) return;
  const QString stored = _settings->value(QStringLiteral("settings/username")).toString();
  // The comparison ignores case, but the item is removed under the stored spelling, because that
  // is the name it was kept by. Another user's stored password is left alone.
  if (stored.isEmpty() || stored.compare(account, Qt::CaseInsensitive) != 0) return;
  at_edge("Forgetting the stored password", [&] { user_credentials->remove(stored); });
}

void QuorvelApplication::refresh_token() {
  if (!begin_account_operation("Token refresh")) {
    _token_refresher->start(static_cast<int>(_options.refresh_retry.count()));
    return;
  }
  const auto before = _authhub->token();
  at_edge("Refreshing the token", [&] { _authhub->refresh_token(); });
  end_account_operation();
  const auto after = _authhub->token();
  if (!after || after == before) {
    // A removed or disabled account or a revoked session never refreshes again: no use in trying.
    if (const auto final_reason = reason_among(_authhub->errors(), kSessionOver)) {
      end_session(*final_reason);
      return;
    }
    // Tried again soon, not one lifetime later, when the token would long have expired.
    _token_refresher->start(static_cast<int>(_options.refresh_retry.count()));
    return;
  }
  client->set_token(qstr(after));
  _token_refresher->start(static_cast<int>(_refresh_interval.count()));
  QLOG_DEBUG(logger(), "Token updated");
}

void QuorvelApplication::check_login(const QString& username, const QString& password) {
  if (!begin_account_operation("Sign-in", &QuorvelApplication::show_social_login_info)) return;
  bool ok = false;
  at_edge("Sign-in", [&] { ok = _authhub->login(str(username), str(password)); });
  // The credentials are handed over as soon as the hub accepts them, even if the start settings
  // then fail.
  if (ok) user_credentials->accepted(username, password);
  const bool applied = ok && apply_start_settings();
  // The flag is held until the settings are applied and released before signalLogin, so a receiver
  // may begin an account operation of its own.
  end_account_operation();
  if (applied) emit signalLogin();
}

// Runs the browser flow on a worker, as it lasts as long as the user takes. The busy flag stays
// set from here until the worker's callback clears it.
void QuorvelApplication::start_google_worker(bool sign_up) {
  if (!begin_account_operation("Google sign-in",
                               sign_up ? &QuorvelApplication::show_social_signup_info
                                       : &QuorvelApplication::show_social_login_info,
                               sign_up ? QStringLiteral("A Google sign-up is still in progress")
                                       : QStringLiteral("A Google sign-in is still in progress")))
    return;
  // A plain pointer is enough: while the flag is set, the destructor releases the hub instead of
  // freeing it, so the worker can go on using it.
  auth::AuthorizationHub* hub = _authhub.get();
  auth::ThreadWithReturnValue<bool> worker(
      [hub, sign_up] { return sign_up ? hub->register_with_google() : hub->login_with_google(); },
      [guard = _guard, sign_up](const auth::ThreadResult<bool>& result) {
        // Held to the end of the callback, so the application cannot be destroyed between the
        // check and the last signal.
        std::lock_guard lock(guard->mutex);
        QuorvelApplication* app = guard->app;
        if (!app) return;
        app->end_account_operation();
        // A failed browser flow is told like a refused one, and the window still comes back.
        const QString message = QString::fromStdString(result.error_message);
        if (!result.ok())
          sign_up ? app->show_social_signup_info(message) : app->show_social_login_info(message);
        // A flow that failed has no value and counts as not signed in. The finished signal still
        // goes out, and the slot behind it brings the window to the front.
        const bool logged = result.value.value_or(false);
        if (sign_up)
          emit app->signalSignUpGoogleFinished(logged);
        else
          emit app->signalLoginGoogleFinished(logged);
      });
  worker.start();
}

void QuorvelApplication::check_login_google() { start_google_worker(false); }
void QuorvelApplication::check_sign_up_google() { start_google_worker(true); }

void QuorvelApplication::logout() {
  at_edge("Sign-out", [&] {
    save_settings();
    // If another operation is running, the sign-out stops here: the hub, the timer and the
    // client's token stay as they are, and only the settings have been saved.
    if (!begin_account_operation("Sign-out")) return;
    _authhub->logout();
    end_account_operation();
    // Without this the next tick would try to refresh a session that has ended. A later sign-in
    // starts the timer again through apply_start_settings().
    _token_refresher->stop();
    client->set_token(QString());
  });
}

void QuorvelApplication::check_login_google_impl(bool logged) {
  emit signalGetOnTop();
  // The start settings are applied only after a real sign-in; if they fail, their own printer has
  // told the user and no login is announced.
  if (logged && apply_start_settings()) emit signalLogin();
}

// A successful sign-up does not apply the start settings yet. That happens in
// check_email_verified(), once the address is confirmed.
void QuorvelApplication::check_sign_up(const QString& user, const QString& password,
                                       const QString& confirm_password) {
  if (!begin_account_operation("Sign-up", &QuorvelApplication::show_social_signup_info)) return;
  bool ok = false;
  at_edge("Sign-up", [&] { ok = _authhub->register_(str(user), str(password), str(confirm_password)); });
  end_account_operation();
  if (ok) emit signalSignUp();
}

void QuorvelApplication::check_email_verified() {
  // No printer is given, so a check that meets another operation is only logged and disturbs no
  // page.
  if (!begin_account_operation("E-mail verification check")) return;
  bool verified = false;
  at_edge("E-mail verification check", [&] { verified = _authhub->is_email_verified(); });
  const bool applied = verified && apply_start_settings();
  end_account_operation();
  if (applied) emit signalEMailVerified();
}

void QuorvelApplication::delete_user() {
  if (!begin_account_operation("Account deletion", &QuorvelApplication::show_delete_account_info)) return;
  const QString account = qstr(_authhub->username());
  QString failure;
  bool deleted = false;
  at_edge("Account deletion", [&] {
    deleted = falseonfail(*this, [&] {
      // The reasons decide which page hears of a failure.
      _show_error_info = [&failure](const std::string& text) { failure = QString::fromStdString(text); };
      _authhub->delete_user();
    });
  });
  set_error_printer(&QuorvelApplication::show_delete_account_info);
  end_account_operation();
  if (deleted) {
    _token_refresher->stop();
    client->set_token(QString());
    forget_stored_password(account);
    show_social_login_info(QStringLiteral("Your account has been deleted"));
    emit signalDeleteAccount();
    return;
  }
  if (failure.isEmpty()) return;
  const auto table = errors ? errors->get() : nlohmann::ordered_json::array();
  if (const auto final_reason = reason_among(table, kSessionOver))
    end_session(*final_reason);
  else
    show_delete_account_info(failure);
}

void QuorvelApplication::check_sign_up_google_impl(bool logged) {
  emit signalGetOnTop();
  if (logged && apply_start_settings()) emit signalSignUpGoogle();
}

void QuorvelApplication::reset_password(const QString& user) {
  if (!begin_account_operation("Password reset", &QuorvelApplication::show_reset_pwd_info)) return;
  bool ok = false;
  at_edge("Password reset", [&] { ok = _authhub->reset_password(str(user)); });
  end_account_operation();
  // Sent after success and failure alike, with the outcome as its argument, so the page can leave
  // its waiting state either way.
  emit signalResetPassword(ok);
}

void QuorvelApplication::resend_email() {
  if (!begin_account_operation("Verification e-mail", &QuorvelApplication::show_resend_email_info,
                               QStringLiteral("A verification e-mail is still being sent")))
    return;
  // Off the GUI thread: the window stays responsive while the provider answers.
  auto finished = [this](const RunResult<bool>& result) {
    // Comes first, so the flag is cleared whether the send worked or failed. If the runner is
    // closed before delivery, this does not run: the flag stays set, and the destructor then
    // leaves the hub to the worker.
    end_account_operation();
    // get() raises the worker's exception again on this thread, where wrapped() can show it on the
    // right page.
    if (!result.ok()) wrapped(&QuorvelApplication::show_resend_email_info, [&] { result.get(); });
  };
  auth::AuthorizationHub* hub = _authhub.get();
  // Captures only the hub, since it runs on a worker and must not touch this object. It returns
  // true because a RunResult has to hold a value.
  auto work = [hub] {
    hub->resend_email();
    return true;
  };
  // Without a runner the same work is done in place, blocking the caller, and its outcome takes
  // the same path through finished().
  if (!runner) {
    RunResult<bool> result;
    try {
      result.value = work();
    } catch (...) {
      result.error = std::current_exception();
    }
    finished(result);
    return;
  }
  // The result may arrive after this object is gone, and finished() holds a plain this. The
  // tracked pointer is null by then, and the result is dropped.
  QPointer<QuorvelApplication> self(this);
  runner->run<bool>(work, [self, finished](const RunResult<bool>& result) {
    if (self) finished(result);
  });
}

}  // namespace quorvel::app
