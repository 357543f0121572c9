// The pages' fake backend must look to QML exactly like the real backend: the same signals in
// the same order with the same argument types, the same properties with their flags, the same
// slots. The table below is the interface the pages are written against.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>

#include "fake_backend.h"

namespace {

using quorvel::pages_test::FakeBackend;
using quorvel::pages_test::FakeCredentials;
using quorvel::pages_test::FakeLog;

// Spelled as moc normalizes signatures: no const, no reference and no blank after a comma.
// Position counts, so a new signal belongs at the place where the class declares it.
const char* const kSignals[] = {
    "signalConnected()",
    "signalStatsReceived(QVariantMap)",
    "signalInputVoiceLevelChanged(int)",
    "signalLoginGoogleFinished(bool)",
    "signalSignUpGoogleFinished(bool)",
    "signalDevicesInUpdated()",
    "signalDevicesOutUpdated()",
    "signalDeviceNameInUpdated(QString)",
    "signalDeviceNameOutUpdated(QString)",
    "signalLanguageChanged(QString)",
    "signalGenderChanged(QString)",
    "signalConversionTypeChanged(QString)",
    "signalHearMyselfFlagChanged(bool)",
    "signalSavePasswordFlagChanged(bool)",
    "signalStartConversion()",
    "signalStopConversion()",
    "signalVoiceListChanged(QVariantList)",
    "signalVoiceChanged(QString)",
    "signalLoginError(QString)",
    "signalSocialLoginError(QString)",
    "signalSignUpError(QString)",
    "signalSocialSignUpError(QString)",
    "signalResetPasswordError(QString)",
    "signalSettingsError(QString)",
    "signalClientError(QString)",
    "signalInitClientError(QString)",
    "signalLogin()",
    "signalSignUp()",
    "signalSignUpGoogle()",
    "signalEMailVerified()",
    "signalDeleteAccount()",
    "signalResetPassword(bool)",
    "signalGetOnTop()",
    "signalUsernameChanged(QString)",
    "signalDeleteAccountError(QString)",
    "signalResendEmailError(QString)",
    "signalSessionEnded()",
};

// update_devicelist stands here twice because moc adds a second entry for a call that leaves out
// the default argument, right after the full one. Return types are not part of these strings.
const char* const kSlots[] = {
    "change_voice_settings()",
    "update_devicelist(QString)",
    "update_devicelist()",
    "voice_list_update()",
    "slider_moved(double)",
    "listen_voice_template()",
    "stop_listen_voice_template()",
    "start_test_devices()",
    "stop_test_devices()",
    "handle_client_error(std::exception_ptr)",
    "start()",
    "stop()",
    "close()",
    "refresh_token()",
    "check_login(QString,QString)",
    "check_login_google()",
    "logout()",
    "check_login_google_impl(bool)",
    "check_sign_up(QString,QString,QString)",
    "check_email_verified()",
    "check_sign_up_google()",
    "delete_user()",
    "check_sign_up_google_impl(bool)",
    "reset_password(QString)",
    "resend_email()",
};

// The rows below are filled by position, so the order of these fields must match the order of the
// values in them.
struct Property {
  const char* name;
  const char* type;
  bool writable;
  const char* notify;  // "" for none
  bool constant;
};

// Compared index by index with the class. first_login and volume have neither a signal nor the
// constant flag, so QML cannot learn of their changes; engine_list, language_list and version are
// constant and therefore need no signal.
const Property kProperties[] = {
    {"gender", "QString", true, "signalGenderChanged", false},
    {"conversion_type", "QString", true, "signalConversionTypeChanged", false},
    {"language", "QString", true, "signalLanguageChanged", false},
    {"voice", "QString", true, "signalVoiceChanged", false},
    {"voice_list", "QVariantList", true, "signalVoiceListChanged", false},
    {"hear_myself", "bool", true, "signalHearMyselfFlagChanged", false},
    {"save_password", "bool", true, "signalSavePasswordFlagChanged", false},
    {"first_login", "bool", true, "", false},
    {"engine_list", "QVariantList", false, "", true},
    {"language_list", "QVariantList", false, "", true},
    {"device_list_in", "QStringList", false, "signalDevicesInUpdated", false},
    {"device_list_out", "QStringList", false, "signalDevicesOutUpdated", false},
    {"device_name_in", "QString", true, "signalDeviceNameInUpdated", false},
    {"device_name_out", "QString", true, "signalDeviceNameOutUpdated", false},
    {"username", "QString", true, "signalUsernameChanged", false},
    {"version", "QString", false, "", true},
    {"volume", "double", false, "", false},
};

// Starts at methodOffset() to leave out what QObject itself brings, such as destroyed() and
// deleteLater(), which would otherwise lead the list.
QStringList own_methods(const QMetaObject& mo, QMetaMethod::MethodType type) {
  QStringList out;
  for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
    const QMetaMethod m = mo.method(i);
    // Signals pass the access test because Qt makes them public; a private slot would be left out.
    if (m.methodType() == type && m.access() == QMetaMethod::Public)
      out << QString::fromLatin1(m.methodSignature());
  }
  return out;
}

// Takes the array by reference so that its length is deduced. Passed as a plain pointer, the table
// would lose its size and the loop could not run over it.
template <size_t N>
QStringList listed(const char* const (&table)[N]) {
  QStringList out;
  for (const char* s : table) out << QString::fromLatin1(s);
  return out;
}

// Compares whole lists, so a missing, extra or moved signal fails just as a changed argument type
// does.
TEST(FakeBackendInterface, SignalsInDeclarationOrder) {
  EXPECT_EQ(own_methods(FakeBackend::staticMetaObject, QMetaMethod::Signal), listed(kSignals));
}

TEST(FakeBackendInterface, SlotsInDeclarationOrder) {
  EXPECT_EQ(own_methods(FakeBackend::staticMetaObject, QMetaMethod::Slot), listed(kSlots));
}

TEST(FakeBackendInterface, PropertiesWithTheirFlags) {
  const QMetaObject& mo = FakeBackend::staticMetaObject;
  // Has to stop the test on a mismatch: the loop below indexes the class by table position and
  // would run past its properties if the table were longer.
  ASSERT_EQ(mo.propertyCount() - mo.propertyOffset(), int(std::size(kProperties)));
  for (size_t i = 0; i < std::size(kProperties); ++i) {
    const Property& want = kProperties[i];
    const QMetaProperty p = mo.property(mo.propertyOffset() + int(i));
    // Puts the property name into each failure message of this round, which would otherwise show
    // only the differing values.
    SCOPED_TRACE(want.name);
    EXPECT_STREQ(p.name(), want.name);
    EXPECT_STREQ(p.typeName(), want.type);
    EXPECT_TRUE(p.isReadable());
    EXPECT_EQ(p.isWritable(), want.writable);
    EXPECT_EQ(p.isConstant(), want.constant);
    // A property without a notify signal yields an empty name here, which equals the "" in the
    // table, so both cases share one comparison.
    EXPECT_EQ(QString::fromLatin1(p.hasNotifySignal() ? p.notifySignal().name() : QByteArray()),
              QString::fromLatin1(want.notify));
  }
}

TEST(FakeBackendInterface, CredentialsHaveThreeSlotsAndNothingElse) {
  const QMetaObject& mo = FakeCredentials::staticMetaObject;
  EXPECT_EQ(own_methods(mo, QMetaMethod::Slot),
            (QStringList{"load()", "save(QString,QString)", "remove(QString)"}));
  // The signature leaves out the return type, so it is checked separately; a page depends on
  // getting a list from load().
  EXPECT_EQ(QString::fromLatin1(mo.method(mo.indexOfSlot("load()")).typeName()), "QVariantList");
  EXPECT_TRUE(own_methods(mo, QMetaMethod::Signal).isEmpty());
  // Equal numbers mean that the class adds no property to those of QObject.
  EXPECT_EQ(mo.propertyCount(), mo.propertyOffset());
}

// The flags behave like the real getters: a read while false reloads and emits.
TEST(FakeBackendInterface, FlagReadsEmitWhileFalse) {
  // QCoreApplication keeps a reference to argc, so the variable must live longer than app;
  // declaring it first ensures that.
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  FakeLog log;
  FakeBackend* b = log.backend();
  // Attached before the first read, because the reads themselves emit and an earlier one would be
  // missed in the counts.
  QSignalSpy spy(b, &FakeBackend::signalHearMyselfFlagChanged);
  // The stored flag is false in a new log, so both reads load false again and each emits: the
  // count reaches 2.
  EXPECT_FALSE(b->hear_myself());
  EXPECT_FALSE(b->hear_myself());
  EXPECT_EQ(spy.count(), 2);
  // Emits once itself and sets the live flag, so the read after it returns true without loading
  // and the count ends at 3.
  b->set_hear_myself(true);
  EXPECT_TRUE(b->hear_myself());
  EXPECT_EQ(spy.count(), 3);  // the write only; a true flag is read without a signal
}

}  // namespace
