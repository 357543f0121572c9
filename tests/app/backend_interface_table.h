// The backend's interface as the pages see it: every signal (in order, with its argument types),
// every slot and every property with its flags. The backend and the pages' stand-in backend are
// both checked against this one table.
#pragma once

#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <string>
#include <vector>

namespace quorvel::testing {

enum class MemberKind { Signal, Slot, Property };

// Bits to be combined with |: a property that can be read and written has 1 | 2 = 3. The enum is
// unscoped so that the combination converts to the unsigned field of InterfaceMember.
enum PropertyFlag : unsigned { kRead = 1, kWrite = 2, kConstant = 4 };

// One member in a form that both the table and a meta-object can be brought into. It owns no text:
// the table's entries point to string literals, those from members_of() into the storage handed to
// it, and the latter must not be used after that storage is gone.
struct InterfaceMember {
  MemberKind kind;
  // Must equal Qt's own normalised text letter for letter, so an argument passed as const
  // QVariantMap& is written QVariantMap, without spaces.
  const char* signature;  // methods: normalised signature; properties: the name
  // Null for methods. A property must have it, because describe() appends it without a check.
  const char* type;       // properties: the type name
  unsigned flags;         // properties: PropertyFlag bits
  // Null makes describe() leave out the NOTIFY part, as for first_login.
  const char* notify;     // properties: the notify signal's signature, or nullptr
};

// clang-format off
inline const std::vector<InterfaceMember>& backend_interface() {
  using K = MemberKind;
  // Order is part of the check, since interface_mismatches() compares index by index. moc numbers
  // signals before slots, and members_of() puts properties after all methods, so the groups stand
  // in that order and a new member goes to its declared place within its group. For a default
  // argument moc lists the slot a second time without it, right after the full form; the two
  // update_devicelist entries follow that pattern.
  static const std::vector<InterfaceMember> table = {
      {K::Signal, "signalConnected()", nullptr, 0, nullptr},
      {K::Signal, "signalStatsReceived(QVariantMap)", nullptr, 0, nullptr},
      {K::Signal, "signalInputVoiceLevelChanged(int)", nullptr, 0, nullptr},
      {K::Signal, "signalLoginGoogleFinished(bool)", nullptr, 0, nullptr},
      {K::Signal, "signalSignUpGoogleFinished(bool)", nullptr, 0, nullptr},
      {K::Signal, "signalDevicesInUpdated()", nullptr, 0, nullptr},
      {K::Signal, "signalDevicesOutUpdated()", nullptr, 0, nullptr},
      {K::Signal, "signalDeviceNameInUpdated(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalDeviceNameOutUpdated(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalLanguageChanged(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalGenderChanged(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalConversionTypeChanged(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalHearMyselfFlagChanged(bool)", nullptr, 0, nullptr},
      {K::Signal, "signalSavePasswordFlagChanged(bool)", nullptr, 0, nullptr},
      {K::Signal, "signalStartConversion()", nullptr, 0, nullptr},
      {K::Signal, "signalStopConversion()", nullptr, 0, nullptr},
      {K::Signal, "signalVoiceListChanged(QVariantList)", nullptr, 0, nullptr},
      {K::Signal, "signalVoiceChanged(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalLoginError(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalSocialLoginError(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalSignUpError(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalSocialSignUpError(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalResetPasswordError(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalSettingsError(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalClientError(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalInitClientError(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalLogin()", nullptr, 0, nullptr},
      {K::Signal, "signalSignUp()", nullptr, 0, nullptr},
      {K::Signal, "signalSignUpGoogle()", nullptr, 0, nullptr},
      {K::Signal, "signalEMailVerified()", nullptr, 0, nullptr},
      {K::Signal, "signalDeleteAccount()", nullptr, 0, nullptr},
      {K::Signal, "signalResetPassword(bool)", nullptr, 0, nullptr},
      {K::Signal, "signalGetOnTop()", nullptr, 0, nullptr},
      {K::Signal, "signalUsernameChanged(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalDeleteAccountError(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalResendEmailError(QString)", nullptr, 0, nullptr},
      {K::Signal, "signalSessionEnded()", nullptr, 0, nullptr},
      {K::Slot, "change_voice_settings()", nullptr, 0, nullptr},
      {K::Slot, "update_devicelist(QString)", nullptr, 0, nullptr},
      {K::Slot, "update_devicelist()", nullptr, 0, nullptr},
      {K::Slot, "voice_list_update()", nullptr, 0, nullptr},
      {K::Slot, "slider_moved(double)", nullptr, 0, nullptr},
      {K::Slot, "listen_voice_template()", nullptr, 0, nullptr},
      {K::Slot, "stop_listen_voice_template()", nullptr, 0, nullptr},
      {K::Slot, "start_test_devices()", nullptr, 0, nullptr},
      {K::Slot, "stop_test_devices()", nullptr, 0, nullptr},
      {K::Slot, "handle_client_error(std::exception_ptr)", nullptr, 0, nullptr},
      {K::Slot, "start()", nullptr, 0, nullptr},
      {K::Slot, "stop()", nullptr, 0, nullptr},
      {K::Slot, "close()", nullptr, 0, nullptr},
      {K::Slot, "refresh_token()", nullptr, 0, nullptr},
      {K::Slot, "check_login(QString,QString)", nullptr, 0, nullptr},
      {K::Slot, "check_login_google()", nullptr, 0, nullptr},
      {K::Slot, "logout()", nullptr, 0, nullptr},
      {K::Slot, "check_login_google_impl(bool)", nullptr, 0, nullptr},
      {K::Slot, "check_sign_up(QString,QString,QString)", nullptr, 0, nullptr},
      {K::Slot, "check_email_verified()", nullptr, 0, nullptr},
      {K::Slot, "check_sign_up_google()", nullptr, 0, nullptr},
      {K::Slot, "delete_user()", nullptr, 0, nullptr},
      {K::Slot, "check_sign_up_google_impl(bool)", nullptr, 0, nullptr},
      {K::Slot, "reset_password(QString)", nullptr, 0, nullptr},
      {K::Slot, "resend_email()", nullptr, 0, nullptr},
      {K::Property, "gender", "QString", kRead | kWrite, "signalGenderChanged(QString)"},
      {K::Property, "conversion_type", "QString", kRead | kWrite, "signalConversionTypeChanged(QString)"},
      {K::Property, "language", "QString", kRead | kWrite, "signalLanguageChanged(QString)"},
      {K::Property, "voice", "QString", kRead | kWrite, "signalVoiceChanged(QString)"},
      {K::Property, "voice_list", "QVariantList", kRead | kWrite, "signalVoiceListChanged(QVariantList)"},
      {K::Property, "hear_myself", "bool", kRead | kWrite, "signalHearMyselfFlagChanged(bool)"},
      {K::Property, "save_password", "bool", kRead | kWrite, "signalSavePasswordFlagChanged(bool)"},
      {K::Property, "first_login", "bool", kRead | kWrite, nullptr},
      {K::Property, "engine_list", "QVariantList", kRead | kConstant, nullptr},
      {K::Property, "language_list", "QVariantList", kRead | kConstant, nullptr},
      {K::Property, "device_list_in", "QStringList", kRead, "signalDevicesInUpdated()"},
      {K::Property, "device_list_out", "QStringList", kRead, "signalDevicesOutUpdated()"},
      {K::Property, "device_name_in", "QString", kRead | kWrite, "signalDeviceNameInUpdated(QString)"},
      {K::Property, "device_name_out", "QString", kRead | kWrite, "signalDeviceNameOutUpdated(QString)"},
      {K::Property, "username", "QString", kRead | kWrite, "signalUsernameChanged(QString)"},
      {K::Property, "version", "QString", kRead | kConstant, nullptr},
      {K::Property, "volume", "double", kRead, nullptr},
  };
  return table;
}
// clang-format on

inline std::string describe(const InterfaceMember& m) {
  // The result is also what gets compared, so a difference counts only if it shows in this text.
  // The gender entry becomes "property QString gender READ WRITE NOTIFY
  // signalGenderChanged(QString)".
  switch (m.kind) {
    case MemberKind::Signal:
      return std::string("signal ") + m.signature;
    case MemberKind::Slot:
      return std::string("slot ") + m.signature;
    case MemberKind::Property: {
      std::string flags;
      // The words are added in a fixed order, so equal bits give equal text: kRead | kConstant
      // becomes " READ CONSTANT".
      if (m.flags & kRead) flags += " READ";
      if (m.flags & kWrite) flags += " WRITE";
      if (m.flags & kConstant) flags += " CONSTANT";
      return std::string("property ") + m.type + " " + m.signature + flags +
             (m.notify ? std::string(" NOTIFY ") + m.notify : std::string());
    }
  }
  // Each named kind has returned above; this line serves only a value outside the enumeration.
  return {};
}

// The members that the class itself declares (its bases left out), in declaration order, in the
// table's form. Invokable methods count as slots: QML calls them the same way.
inline std::vector<InterfaceMember> members_of(const QMetaObject& mo, std::vector<std::string>& storage) {
  // Entries from an earlier call that used the same storage lose their text here.
  storage.clear();
  // Room is taken before the first pointer is handed out, because the members keep raw pointers
  // into these strings. If the vector had to grow, its strings would move, and the characters of a
  // short string usually lie inside the string object itself. The counts include inherited
  // members, although only the class's own are listed.
  storage.reserve(2 * (mo.methodCount() + mo.propertyCount()));
  std::vector<InterfaceMember> out;
  // Copies a text into the storage and returns a pointer to the copy. The copy is needed because
  // methodSignature() returns a temporary QByteArray, whose characters are gone at the end of the
  // statement that uses it.
  auto keep = [&](const QByteArray& text) {
    storage.emplace_back(text.constData());
    return storage.back().c_str();
  };
  // methodOffset() is the index of the first method that the class declares itself; lower indexes
  // belong to its bases, such as destroyed() of QObject.
  for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
    const QMetaMethod m = mo.method(i);
    // Protected and private slots are in the meta-object too, but are no part of the interface.
    // Signals have public access there, so none is lost.
    if (m.access() != QMetaMethod::Public) continue;
    const auto kind = m.methodType() == QMetaMethod::Signal ? MemberKind::Signal : MemberKind::Slot;
    out.push_back({kind, keep(m.methodSignature()), nullptr, 0, nullptr});
  }
  // A second pass, because Qt numbers properties separately from methods; it puts them behind all
  // methods, as in the table.
  for (int i = mo.propertyOffset(); i < mo.propertyCount(); ++i) {
    const QMetaProperty p = mo.property(i);
    // The same bits as in the table, read from the meta-object: a property with READ and CONSTANT
    // gives 1 | 4 = 5. The braces turn the enumerators into unsigned, so both arms of each choice
    // have one type.
    const unsigned flags = (p.isReadable() ? unsigned{kRead} : 0u) |
                           (p.isWritable() ? unsigned{kWrite} : 0u) |
                           (p.isConstant() ? unsigned{kConstant} : 0u);
    // A null pointer stands for no notify signal here as well, so both sides describe such a
    // property alike.
    const char* notify = p.hasNotifySignal() ? keep(p.notifySignal().methodSignature()) : nullptr;
    out.push_back({MemberKind::Property, keep(p.name()), keep(p.typeName()), flags, notify});
  }
  return out;
}

// Differences between a class's meta-object and the table, one line each; empty when they agree
// member by member.
inline std::vector<std::string> interface_mismatches(
    const QMetaObject& mo, const std::vector<InterfaceMember>& table = backend_interface()) {
  // Declared before the list whose entries point into it, and kept until the last comparison is
  // done.
  std::vector<std::string> storage;
  const auto actual = members_of(mo, storage);
  std::vector<std::string> out;
  // The longer list sets the count, so a surplus on either side is reported. With five entries in
  // the table and three members in the class, indexes 3 and 4 yield "found (nothing)".
  const size_t n = std::max(actual.size(), table.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string want = i < table.size() ? describe(table[i]) : "(nothing)";
    const std::string got = i < actual.size() ? describe(actual[i]) : "(nothing)";
    // Nothing is realigned after a difference: one member missing near the front makes the entries
    // behind it differ as well, so the first line of the result points to the cause.
    if (want != got) out.push_back("member " + std::to_string(i) + ": expected " + want + ", found " + got);
  }
  return out;
}

}  // namespace quorvel::testing
