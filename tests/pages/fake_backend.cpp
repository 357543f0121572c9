/*
 * Plays a small part of the backend for the pages under test: property writes change a field and
 * usually emit its signal, while many slots only leave a log entry. The backend logs through
 * record() and the credential store directly through FakeLog::add(); both append a name with its
 * arguments, and the tests read that list back. FakeLog creates the other fakes and sets their
 * private fields directly, so a test can prepare state without adding entries. A test that needs a
 * known start calls reset() before it acts.
 */
#include "fake_backend.h"
#include "fake_meta.h"

namespace quorvel::pages_test {

FakeBackend::FakeBackend(FakeLog* log, QObject* parent) : QObject(parent), _log(log) {
  // Registers the type at run time, so that handle_client_error can also be reached by a queued
  // call, which has to copy its argument.
  qRegisterMetaType<std::exception_ptr>();
  // The property is CONSTANT, so the list is filled here, before a page can read it. Its single
  // key equals the initial conversion type.
  _engine_list = {QVariantMap{{"label", "Whisper"}, {"key", "convert_whisper"}}};
  _conversion_type = QStringLiteral("convert_whisper");
}

void FakeBackend::record(const QString& name, const QVariantList& args) { _log->add(name, args); }

// Leaves no log entry, so a test sees the change only through the signal or the getter.
void FakeBackend::set_gender(const QString& v) {
  _gender = v;
  emit signalGenderChanged(v);
}
// The field is stored before the signal goes out, so a handler already reads the new value. Equal
// values are not filtered: writing the same one twice gives two entries and two signals.
void FakeBackend::set_conversion_type(const QString& v) {
  record("set conversion_type", {v});
  _conversion_type = v;
  emit signalConversionTypeChanged(v);
}
// Like the real one: a language brings its voice list, whose first voice is selected.
void FakeBackend::set_language(const QString& v) {
  record("set language", {v});
  _language = v;
  emit signalLanguageChanged(v);
  // With the voices of "en" set to [{"key": "a"}], writing "en" emits the language, the voice list
  // and then voice "a", and logs "set language" and "set voice". A language absent from the map
  // keeps the old list and voice; one with an empty list selects an empty voice.
  if (_voices_by_language.contains(v)) {
    set_voice_list(_voices_by_language.value(v).toList());
    const auto first = _voice_list.isEmpty() ? QVariantMap{} : _voice_list.first().toMap();
    set_voice(first.value("key").toString());
  }
}
void FakeBackend::set_voice(const QString& v) {
  record("set voice", {v});
  _voice = v;
  emit signalVoiceChanged(v);
}
// Not logged, so the list that a language brings adds no entry of its own.
void FakeBackend::set_voice_list(const QVariantList& v) {
  _voice_list = v;
  emit signalVoiceListChanged(v);
}
bool FakeBackend::hear_myself() {
  record("read hear_myself");
  // The stored value is copied before the signal, so when it is true a handler that reads the flag
  // again gets true and causes no second signal.
  if (!_hear_myself) {
    _hear_myself = _stored_hear_myself;
    emit signalHearMyselfFlagChanged(_hear_myself);
  }
  return _hear_myself;
}
void FakeBackend::set_hear_myself(bool v) {
  record("set hear_myself", {v});
  // Both copies change together; otherwise, after a write of false, the next read would load an
  // older stored true and undo it.
  _hear_myself = _stored_hear_myself = v;
  emit signalHearMyselfFlagChanged(v);
}
bool FakeBackend::save_password() {
  record("read save_password");
  if (!_save_password) {
    _save_password = _stored_save_password;
    emit signalSavePasswordFlagChanged(_save_password);
  }
  return _save_password;
}
void FakeBackend::set_save_password(bool v) {
  record("set save_password", {v});
  _save_password = _stored_save_password = v;
  emit signalSavePasswordFlagChanged(v);
}
void FakeBackend::set_first_login(bool v) {
  record("set first_login", {v});
  _first_login = v;
}
void FakeBackend::set_device_name_in(const QString& v) {
  record("set device_name_in", {v});
  _device_name_in = v;
  emit signalDeviceNameInUpdated(v);
}
void FakeBackend::set_device_name_out(const QString& v) {
  record("set device_name_out", {v});
  _device_name_out = v;
  emit signalDeviceNameOutUpdated(v);
}
void FakeBackend::set_username(const QString& v) {
  _username = v;
  emit signalUsernameChanged(v);
}

void FakeBackend::change_voice_settings() { record("change_voice_settings"); }
// An empty kind announces both lists, "input" or "output" just one, and other text neither. The
// lists do not change here; setDeviceLists() does that.
void FakeBackend::update_devicelist(const QString& kind) {
  record("update_devicelist", {kind});
  if (kind.isEmpty() || kind == "input") emit signalDevicesInUpdated();
  if (kind.isEmpty() || kind == "output") emit signalDevicesOutUpdated();
}
void FakeBackend::voice_list_update() { record("voice_list_update"); }
void FakeBackend::slider_moved(double value) {
  record("slider_moved", {value});
  _volume = value;
}
void FakeBackend::listen_voice_template() { record("listen_voice_template"); }
void FakeBackend::stop_listen_voice_template() { record("stop_listen_voice_template"); }
void FakeBackend::start_test_devices() { record("start_test_devices"); }
void FakeBackend::stop_test_devices() { record("stop_test_devices"); }
// The exception itself is dropped; the entry has an empty argument list.
void FakeBackend::handle_client_error(std::exception_ptr) { record("handle_client_error"); }
void FakeBackend::start() { record("start"); }
void FakeBackend::stop() { record("stop"); }
void FakeBackend::close() { record("close"); }
void FakeBackend::refresh_token() { record("refresh_token"); }
void FakeBackend::check_login(const QString& username, const QString& password) {
  record("check_login", {username, password});
  // The username is set before signalLogin, so a login handler can already read it. Without the
  // success switch nothing is emitted, not even an error signal.
  if (_sign_in_succeeds) {
    set_username(username);
    emit signalLogin();
  }
}
void FakeBackend::check_login_google() { record("check_login_google"); }
void FakeBackend::logout() { record("logout"); }
void FakeBackend::check_login_google_impl(bool logged) {
  record("check_login_google_impl", {logged});
}
void FakeBackend::check_sign_up(const QString& user, const QString& password,
                                const QString& confirm_password) {
  record("check_sign_up", {user, password, confirm_password});
}
void FakeBackend::check_email_verified() { record("check_email_verified"); }
void FakeBackend::check_sign_up_google() { record("check_sign_up_google"); }
void FakeBackend::delete_user() { record("delete_user"); }
void FakeBackend::check_sign_up_google_impl(bool logged) {
  record("check_sign_up_google_impl", {logged});
}
void FakeBackend::reset_password(const QString& user) { record("reset_password", {user}); }
void FakeBackend::resend_email() { record("resend_email"); }

FakeCredentials::FakeCredentials(FakeLog* log, QObject* parent) : QObject(parent), _log(log) {}

// Gives three kinds of answer: an empty list on failure, two empty strings when either half is
// missing, or the pair. A caller has to check the length before it takes an element.
QVariantList FakeCredentials::load() {
  _log->add("load", {});
  if (_fails) return {};  // the store failed: no result
  if (_username.isEmpty() || _password.isEmpty()) return {QString(), QString()};
  return {_username, _password};
}
void FakeCredentials::save(const QString& username, const QString& password) {
  _log->add("save", {username, password});
  _username = username;
  _password = password;
}
void FakeCredentials::remove(const QString& username) {
  _log->add("remove", {username});
  // The username stays, yet load() then gives two empty strings because it demands both halves. A
  // different username leaves the store as it is.
  if (username == _username) _password.clear();
}

QVariant FakeStatsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || role != Qt::DisplayRole) return {};
  static const char* const type[] = {"Client", "Server", "-", "-", " "};
  struct Cell {
    const char* block;
    const char* field;
  };
  // In WebRTC statistics the far end reports what it received, so losses of sent packets come from
  // remote-inbound-rtp. Likewise inbound-rtp counts the NACKs this side sent, hence its place
  // under Send. Row 2, column 1 reads cells[2][0], packetsLost of remote-inbound-rtp.
  static const Cell cells[4][2] = {
      {{"outbound-rtp", "packetsSent"}, {"inbound-rtp", "packetsReceived"}},
      {{"remote-outbound-rtp", "packetsSent"}, {"remote-inbound-rtp", "packetsReceived"}},
      {{"remote-inbound-rtp", "packetsLost"}, {"inbound-rtp", "packetsLost"}},
      {{"inbound-rtp", "nackCount"}, {"outbound-rtp", "nackCount"}}};
  const int row = index.row(), column = index.column();
  if (row < 0 || row > 4) return QStringLiteral("-");
  if (column == 0) return QString::fromLatin1(type[row]);
  // After this line the column is 1 or 2, which keeps column - 1 inside the two cells of a row.
  if (column > 2) return {};
  if (row == 4) {
    if (column == 2) return QStringLiteral(" ");
    return _stats.contains("delay") ? _stats.value("delay") : QVariant(QStringLiteral("-"));
  }
  const Cell& cell = cells[row][column - 1];
  const QVariantMap block = _stats.value(cell.block).toMap();
  // A missing block shows as a dash, while a block that lacks just this field gives an invalid
  // QVariant.
  if (block.isEmpty()) return QStringLiteral("-");
  return block.value(cell.field);
}

QVariant FakeStatsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  static const char* const columns[] = {"Type", "Send", "Receive"};
  static const char* const rows[] = {"Packet Count", "Packet Count", "Packet Lost", "Nack Count",
                                     "Delay (sec)"};
  if (orientation == Qt::Horizontal && section >= 0 && section < 3)
    return QString::fromLatin1(columns[section]);
  if (orientation == Qt::Vertical && section >= 0 && section < 5)
    return QString::fromLatin1(rows[section]);
  return {};
}

void FakeStatsModel::setItems(const QVariantMap& items) {
  // The whole map is swapped, so the assignment has to sit between these two calls for attached
  // views to drop what they hold and read again.
  beginResetModel();
  _stats = items;
  endResetModel();
}

// Passing this on here works because the fakes' constructors only store the log pointer. The
// parent argument makes each fake a child object, deleted with the log.
FakeLog::FakeLog(QObject* parent)
    : QObject(parent),
      _backend(new FakeBackend(this, this)),
      _credentials(new FakeCredentials(this, this)),
      _stats(new FakeStatsModel(this)) {}

QStringList FakeLog::names() const {
  QStringList out;
  for (const auto& c : _calls) out << c.toMap().value("name").toString();
  return out;
}
int FakeLog::count(const QString& name) const { return int(names().count(name)); }
// Searches from the newest entry back. An empty list means either no such call or a call without
// arguments; count() tells the two apart.
QVariantList FakeLog::lastArgs(const QString& name) const {
  for (auto it = _calls.crbegin(); it != _calls.crend(); ++it) {
    const auto c = it->toMap();
    if (c.value("name").toString() == name) return c.value("args").toList();
  }
  return {};
}
void FakeLog::clear() {
  _calls.clear();
  _urls.clear();
}
void FakeLog::reset() {
  clear();
  auto* b = _backend;
  // Fields are written directly instead of through the setters, so no backend signal fires and the
  // log stays empty after clear().
  b->_hear_myself = b->_save_password = false;
  b->_stored_hear_myself = b->_stored_save_password = false;
  b->_first_login = true;
  b->_volume = 1.0;
  b->_sign_in_succeeds = false;
  b->_username.clear();
  b->_language.clear();
  b->_voice.clear();
  b->_voice_list.clear();
  b->_voices_by_language.clear();
  b->_device_list_in.clear();
  b->_device_list_out.clear();
  b->_device_name_in.clear();
  b->_device_name_out.clear();
  _credentials->_username.clear();
  _credentials->_password.clear();
  _credentials->_fails = false;
  _stats->setItems({});
}
void FakeLog::setStoredFlags(bool save_password, bool hear_myself) {
  _backend->_stored_save_password = save_password;
  _backend->_stored_hear_myself = hear_myself;
  // Lowering the live flags makes the next read load the stored values. After setStoredFlags(true,
  // false) the first read of save_password gives true and emits; the following ones give true
  // silently.
  _backend->_save_password = _backend->_hear_myself = false;
}
void FakeLog::setStoredCredentials(const QString& username, const QString& password) {
  _credentials->_username = username;
  _credentials->_password = password;
}
void FakeLog::setCredentialsFail(bool fails) { _credentials->_fails = fails; }
void FakeLog::setDeviceLists(const QStringList& in, const QStringList& out) {
  // Both lists are in place before the first signal, so a handler that reads the two together sees
  // a matching pair.
  _backend->_device_list_in = in;
  _backend->_device_list_out = out;
  emit _backend->signalDevicesInUpdated();
  emit _backend->signalDevicesOutUpdated();
}
// Takes effect at the next set_language(); the current list and voice stay.
void FakeLog::setVoices(const QVariantMap& by_language) {
  _backend->_voices_by_language = by_language;
}
void FakeLog::setVolume(double volume) { _backend->_volume = volume; }
// The property is CONSTANT, so QML does not watch it for changes; set the version before the page
// is loaded.
void FakeLog::setVersion(const QString& version) { _backend->_version = version; }
void FakeLog::setStats(const QVariantMap& stats) { _stats->setItems(stats); }
void FakeLog::setSignInSucceeds(bool succeeds) { _backend->_sign_in_succeeds = succeeds; }
// Kept apart from the calls, so opened addresses do not show up in names() or count().
void FakeLog::openUrl(const QUrl& url) { _urls << url.toString(); }
void FakeLog::add(const QString& name, const QVariantList& args) {
  _calls << QVariantMap{{"name", name}, {"args", args}};
}

}  // namespace quorvel::pages_test

namespace quorvel::pages_test {
const QMetaObject& fake_backend_meta_object() { return FakeBackend::staticMetaObject; }
const QMetaObject& fake_credentials_meta_object() { return FakeCredentials::staticMetaObject; }
}  // namespace quorvel::pages_test
