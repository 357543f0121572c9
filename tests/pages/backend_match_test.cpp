// The pages are tested against a fake backend; this holds the fake to the real backend's
// meta-object member by member: signals and slots in order with their argument types, and
// every property with its type, access and notify signal.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QStringList>
#include <string>

#include "app/quorvel_application.h"
#include "app/user_credentials.h"
#include "fake_meta.h"

namespace {

// One member a line, so that a difference reads as a line diff.
std::string members(const QMetaObject& mo, QMetaMethod::MethodType type) {
  QStringList out;
  for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
    const QMetaMethod m = mo.method(i);
    if (m.methodType() == type && m.access() == QMetaMethod::Public)
      out << QString::fromLatin1(m.typeName()) + " " + QString::fromLatin1(m.methodSignature());
  }
  return out.join('\n').toStdString() + "\n";
}

std::string properties(const QMetaObject& mo) {
  QStringList out;
  for (int i = mo.propertyOffset(); i < mo.propertyCount(); ++i) {
    const QMetaProperty p = mo.property(i);
    out << QString("%1 %2%3%4 %5")
               .arg(p.typeName(), p.name(), p.isWritable() ? " writable" : "",
                    p.isConstant() ? " constant" : "",
                    p.hasNotifySignal() ? QString::fromLatin1(p.notifySignal().name()) : "-");
  }
  return out.join('\n').toStdString() + "\n";
}

struct Kind {
  const char* name;
  QMetaMethod::MethodType type;
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class BackendMatch : public ::testing::TestWithParam<Kind> {};

TEST_P(BackendMatch, SameMembersInTheSameOrder) {
  const QMetaObject& real = quorvel::app::QuorvelApplication::staticMetaObject;
  const QMetaObject& fake = quorvel::pages_test::fake_backend_meta_object();
  EXPECT_EQ(members(fake, GetParam().type), members(real, GetParam().type));
}

INSTANTIATE_TEST_SUITE_P(Backend, BackendMatch,
                         ::testing::Values(Kind{"signals", QMetaMethod::Signal},
                                           Kind{"slots", QMetaMethod::Slot},
                                           Kind{"invokables", QMetaMethod::Method}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BackendMatch, SameProperties) {
  EXPECT_EQ(properties(quorvel::pages_test::fake_backend_meta_object()),
            properties(quorvel::app::QuorvelApplication::staticMetaObject));
}

TEST(BackendMatch, SameCredentialSlots) {
  EXPECT_EQ(members(quorvel::pages_test::fake_credentials_meta_object(), QMetaMethod::Slot),
            members(quorvel::app::UserCredentials::staticMetaObject, QMetaMethod::Slot));
}

}  // namespace
