// Records every signal that an object declares itself, in the order in which the emissions begin
// (a signal emitted by a receiver of another comes after it), with its arguments as text:
// "signalVoiceChanged(emma)". Lists of objects show their "key" members.
#pragma once

#include <QMetaMethod>
#include <QObject>
#include <QStringList>
#include <QVariant>
#include <mutex>

// Qt's signal spy hook, the one QTest's signal dumper uses (exported by QtCore).
struct QSignalSpyCallbackSet {
  typedef void (*BeginCallback)(QObject* caller, int signal_or_method_index, void** argv);
  typedef void (*EndCallback)(QObject* caller, int signal_or_method_index);
  BeginCallback signal_begin_callback, slot_begin_callback;
  EndCallback signal_end_callback, slot_end_callback;
};
void Q_CORE_EXPORT qt_register_signal_spy_callbacks(QSignalSpyCallbackSet* callback_set);

namespace quorvel::testing {

class SignalOrder {
 public:
  explicit SignalOrder(QObject* source) : _source(source) {
    std::lock_guard lock(mutex());
    current() = this;
    static QSignalSpyCallbackSet callbacks{&SignalOrder::on_signal, nullptr, nullptr, nullptr};
    qt_register_signal_spy_callbacks(&callbacks);
  }
  ~SignalOrder() {
    std::lock_guard lock(mutex());
    if (current() == this) current() = nullptr;
  }
  SignalOrder(const SignalOrder&) = delete;
  SignalOrder& operator=(const SignalOrder&) = delete;

  QStringList entries;
  // Only the entries whose signal name is in names, in their order.
  QStringList only(const QStringList& names) const {
    std::lock_guard lock(mutex());
    QStringList out;
    for (const auto& e : entries)
      if (names.contains(e.left(e.indexOf('(')))) out << e;
    return out;
  }
  bool contains(const QString& entry) const {
    std::lock_guard lock(mutex());
    return entries.contains(entry);
  }
  void clear() {
    std::lock_guard lock(mutex());
    entries.clear();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static SignalOrder*& current() {
    static SignalOrder* c = nullptr;
    return c;
  }
  static QString text_of(const QVariant& v) {
    if (v.typeId() == QMetaType::QVariantList) {
      QStringList keys;
      for (const auto& item : v.toList()) keys << item.toMap().value("key").toString();
      return "[" + keys.join(",") + "]";
    }
    if (v.typeId() == QMetaType::QVariantMap) return "{map}";
    if (v.typeId() == QMetaType::Bool) return v.toBool() ? "true" : "false";
    return v.toString();
  }
  static void on_signal(QObject* caller, int index, void** argv) {
    std::lock_guard lock(mutex());
    SignalOrder* self = current();
    if (!self || caller != self->_source) return;
    // The hook counts signals only, over the whole class chain.
    const QMetaObject* mo = caller->metaObject();
    int offset = 0;
    for (const QMetaObject* s = mo->superClass(); s; s = s->superClass())
      for (int i = s->methodOffset(); i < s->methodCount(); ++i)
        if (s->method(i).methodType() == QMetaMethod::Signal) ++offset;
    if (index < offset) return;
    const QMetaMethod m = mo->method(mo->methodOffset() + index - offset);
    if (m.methodType() != QMetaMethod::Signal) return;
    QStringList parts;
    for (int i = 0; i < m.parameterCount(); ++i)
      parts << text_of(QVariant(m.parameterMetaType(i), argv[i + 1]));
    self->entries << QString::fromLatin1(m.name()) + "(" + parts.join(",") + ")";
  }

  QObject* _source;
};

}  // namespace quorvel::testing
