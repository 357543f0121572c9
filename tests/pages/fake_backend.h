// Stand-ins for the three context objects the pages bind to: a backend with the real
// backend's meta-object, the stored credentials and the statistics table. They record every
// call into one log that the page tests read through the context property "fakeLog".
#pragma once

#include <QAbstractTableModel>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <exception>

#include "exception_ptr_metatype.h"

namespace quorvel::pages_test {

// Declared ahead because the fakes point to the log and the log points to them.
class FakeLog;

// The property, signal and slot declarations are an interface in themselves: moc keeps their order
// and the tests compare them by position, so moving a line here is enough to fail a test.
// Behaviour is kept to what a page can notice, such as a signal after a write.
class FakeBackend : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString gender READ gender WRITE set_gender NOTIFY signalGenderChanged)
  Q_PROPERTY(QString conversion_type READ conversion_type WRITE set_conversion_type NOTIFY
                 signalConversionTypeChanged)
  Q_PROPERTY(QString language READ language WRITE set_language NOTIFY signalLanguageChanged)
  Q_PROPERTY(QString voice READ voice WRITE set_voice NOTIFY signalVoiceChanged)
  Q_PROPERTY(QVariantList voice_list READ voice_list WRITE set_voice_list NOTIFY
                 signalVoiceListChanged)
  Q_PROPERTY(bool hear_myself READ hear_myself WRITE set_hear_myself NOTIFY
                 signalHearMyselfFlagChanged)
  Q_PROPERTY(bool save_password READ save_password WRITE set_save_password NOTIFY
                 signalSavePasswordFlagChanged)
  Q_PROPERTY(bool first_login READ first_login WRITE set_first_login)
  Q_PROPERTY(QVariantList engine_list READ engine_list CONSTANT)
  Q_PROPERTY(QVariantList language_list READ language_list CONSTANT)
  Q_PROPERTY(QStringList device_list_in READ device_list_in NOTIFY signalDevicesInUpdated)
  Q_PROPERTY(QStringList device_list_out READ device_list_out NOTIFY signalDevicesOutUpdated)
  Q_PROPERTY(QString device_name_in READ device_name_in WRITE set_device_name_in NOTIFY
                 signalDeviceNameInUpdated)
  Q_PROPERTY(QString device_name_out READ device_name_out WRITE set_device_name_out NOTIFY
                 signalDeviceNameOutUpdated)
  Q_PROPERTY(QString username READ username WRITE set_username NOTIFY signalUsernameChanged)
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(double volume READ volume)

 public:
  // The log must not be null, since record() uses it unchecked. It is not owned by this object.
  explicit FakeBackend(FakeLog* log, QObject* parent = nullptr);

  QString gender() const { return _gender; }
  void set_gender(const QString& v);
  QString conversion_type() const { return _conversion_type; }
  void set_conversion_type(const QString& v);
  QString language() const { return _language; }
  void set_language(const QString& v);
  QString voice() const { return _voice; }
  void set_voice(const QString& v);
  QVariantList voice_list() const { return _voice_list; }
  void set_voice_list(const QVariantList& v);
  // Like the real flags: every read while the flag is false reloads it and emits.
  bool hear_myself();
  void set_hear_myself(bool v);
  // Not const, because a mere read can change the flag, emit a signal and add a log entry.
  bool save_password();
  void set_save_password(bool v);
  bool first_login() const { return _first_login; }
  void set_first_login(bool v);
  QVariantList engine_list() const { return _engine_list; }
  // Stays empty; as a CONSTANT property it is not watched by bindings either.
  QVariantList language_list() const { return {}; }
  QStringList device_list_in() const { return _device_list_in; }
  QStringList device_list_out() const { return _device_list_out; }
  QString device_name_in() const { return _device_name_in; }
  void set_device_name_in(const QString& v);
  QString device_name_out() const { return _device_name_out; }
  void set_device_name_out(const QString& v);
  QString username() const { return _username; }
  void set_username(const QString& v);
  QString version() const { return _version; }
  // Without NOTIFY, a page sees the effect of slider_moved() or setVolume() only when it reads the
  // property again.
  double volume() const { return _volume; }

 signals:
  // Many of these are not emitted by the fake itself, signalConnected() among them. They let a
  // page connect its handlers, and a test can fire them through backend(), since Qt signals are
  // public. Parameter names matter too: QML handlers can refer to them.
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
  void signalLoginError(QString text);
  void signalSocialLoginError(QString text);
  void signalSignUpError(QString text);
  void signalSocialSignUpError(QString text);
  void signalResetPasswordError(QString text);
  void signalSettingsError(QString text);
  void signalClientError(QString text);
  void signalInitClientError(QString text);
  void signalLogin();
  void signalSignUp();
  void signalSignUpGoogle();
  void signalEMailVerified();
  void signalDeleteAccount();
  void signalResetPassword(bool accepted);
  void signalGetOnTop();
  void signalUsernameChanged(QString username);
  void signalDeleteAccountError(QString text);
  void signalResendEmailError(QString text);
  void signalSessionEnded();

 public slots:
  void change_voice_settings();
  // The default argument makes moc list this slot twice, first with the QString and then without
  // it. Dropping the default would remove an entry from the interface.
  void update_devicelist(const QString& kind = QString());
  void voice_list_update();
  void slider_moved(double value);
  void listen_voice_template();
  void stop_listen_voice_template();
  void start_test_devices();
  void stop_test_devices();
  // Keep the std:: prefix: moc takes the type name as it is written, and the signature is compared
  // as text.
  void handle_client_error(std::exception_ptr exc);
  void start();
  void stop();
  void close();
  void refresh_token();
  // The password is logged but not compared with anything; setSignInSucceeds() alone decides the
  // outcome.
  void check_login(const QString& username, const QString& password);
  void check_login_google();
  void logout();
  void check_login_google_impl(bool logged);
  void check_sign_up(const QString& user, const QString& password,
                     const QString& confirm_password);
  void check_email_verified();
  void check_sign_up_google();
  void delete_user();
  void check_sign_up_google_impl(bool logged);
  void reset_password(const QString& user);
  void resend_email();

 private:
  // Lets FakeLog prepare private fields without the setters, which would emit and often log as
  // well.
  friend class FakeLog;
  // Names start with "read " for logged getters and "set " for logged setters, while slots use
  // their bare name. Tests look entries up by this exact text.
  void record(const QString& name, const QVariantList& args = {});

  FakeLog* _log;
  QString _gender, _conversion_type, _language, _voice;
  QVariantList _voice_list;
  // The live flags, as the pages see them. False doubles as "load again on the next read", so it
  // cannot be told from a flag that was not loaded yet.
  bool _hear_myself = false;
  bool _save_password = false;
  // The saved settings behind the live flags, copied over on a read while the live flag is false.
  bool _stored_hear_myself = false;
  bool _stored_save_password = false;
  bool _first_login = true;
  QVariantList _engine_list;
  QStringList _device_list_in, _device_list_out;
  QString _device_name_in, _device_name_out, _username;
  QString _version = QStringLiteral("0.4.0");
  double _volume = 1.0;
  // Maps a language to a list of maps, each with a "key" that serves as the voice, for instance
  // {"en": [{"key": "a"}]}.
  QVariantMap _voices_by_language;
  bool _sign_in_succeeds = false;
};

// Keeps a single username and password pair in memory. It declares no signals, so a caller learns
// the outcome only from what load() returns.
class FakeCredentials : public QObject {
  Q_OBJECT
 public:
  explicit FakeCredentials(FakeLog* log, QObject* parent = nullptr);

 public slots:
  QVariantList load();
  void save(const QString& username, const QString& password);
  void remove(const QString& username);

 private:
  friend class FakeLog;
  FakeLog* _log;
  QString _username, _password;
  // Read by load() alone; save() and remove() still take effect while it is set.
  bool _fails = false;
};

// The fixed 5 x 3 statistics table.
class FakeStatsModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  using QAbstractTableModel::QAbstractTableModel;
  // Has to agree with the row handling in data() and the label array in headerData(); a further
  // row needs a change in all three places.
  int rowCount(const QModelIndex& = {}) const override { return 5; }
  int columnCount(const QModelIndex& = {}) const override { return 3; }
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 public slots:
  // Replaces the map instead of merging, so cells whose block is absent from items turn to dashes.
  void setItems(const QVariantMap& items);

 private:
  // Block names map to their fields, but "delay" lies directly at this level. With
  // {"outbound-rtp": {"packetsSent": 10}, "delay": 0.2}, row 0 shows 10 under Send and a dash
  // under Receive, and row 4 shows 0.2 under Send.
  QVariantMap _stats;
};

// The tests' side: what was called, and knobs for what the fakes hold.
class FakeLog : public QObject {
  Q_OBJECT
 public:
  // Pointers taken from the getters below must not outlast the log. The QObject base deletes the
  // fakes after the log's own lists are gone, so a fake's destructor must not record anything.
  explicit FakeLog(QObject* parent = nullptr);
  FakeBackend* backend() const { return _backend; }
  FakeCredentials* credentials() const { return _credentials; }
  FakeStatsModel* stats() const { return _stats; }

  // Oldest first, each entry a map with "name" and "args". The list is returned by value, so a
  // caller holds a snapshot that later calls do not extend.
  Q_INVOKABLE QVariantList calls() const { return _calls; }
  Q_INVOKABLE QStringList names() const;
  Q_INVOKABLE int count(const QString& name) const;
  Q_INVOKABLE QVariantList lastArgs(const QString& name) const;
  Q_INVOKABLE QStringList openedUrls() const { return _urls; }
  // Empties the log alone; flags, lists and credentials of the fakes keep their values, which
  // suits a test that wants to count from a later point.
  Q_INVOKABLE void clear();
  // Back to a fresh start of the program: flags, lists and the credential store.
  Q_INVOKABLE void reset();

  // Mind the order: save_password comes first, and since both are bool a swap would still compile.
  Q_INVOKABLE void setStoredFlags(bool save_password, bool hear_myself);
  Q_INVOKABLE void setStoredCredentials(const QString& username, const QString& password);
  Q_INVOKABLE void setCredentialsFail(bool fails);
  Q_INVOKABLE void setDeviceLists(const QStringList& in, const QStringList& out);
  Q_INVOKABLE void setVoices(const QVariantMap& by_language);
  Q_INVOKABLE void setVolume(double volume);
  Q_INVOKABLE void setVersion(const QString& version);
  Q_INVOKABLE void setStats(const QVariantMap& stats);
  // check_login answers at once with signalLogin, inside the call, as the real one does.
  Q_INVOKABLE void setSignInSucceeds(bool succeeds);

 public slots:
  // Qt invokes such a handler by method name with one QUrl, so it has to remain a slot or
  // invokable with this parameter.
  void openUrl(const QUrl& url);  // the desktop-services handler of http and https

 private:
  // add() is private, so only the fakes named here can append entries from outside the log.
  friend class FakeBackend;
  friend class FakeCredentials;
  void add(const QString& name, const QVariantList& args);

  QVariantList _calls;
  QStringList _urls;
  FakeBackend* _backend;
  FakeCredentials* _credentials;
  FakeStatsModel* _stats;
};

}  // namespace quorvel::pages_test
