/*
 * Holds the member tables that moc generates for QuorvelApplication and UserCredentials to an
 * expected order and signature, so that a moved, retyped or added member fails here. The backend
 * is compared through interface_mismatches, which is itself tried on a deliberately misordered
 * class; the credentials' slots are spelled out in place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QObject>

#include "app/backend_interface_table.h"
#include "app/quorvel_application.h"
#include "app/user_credentials.h"

namespace quorvel::app {
namespace {

using quorvel::testing::interface_mismatches;
using ::testing::IsEmpty;

TEST(BackendInterface, MetaObjectMatchesTheTableMemberByMember) {
  EXPECT_THAT(interface_mismatches(QuorvelApplication::staticMetaObject), IsEmpty());
}

// The check itself tells a reordered or retyped member apart.
class WrongOrder : public QObject {
  Q_OBJECT
 signals:
  void signalStatsReceived(QVariantMap stats);
  void signalConnected();
};

TEST(BackendInterface, CheckFindsAMemberOutOfOrder) {
  const auto found = interface_mismatches(WrongOrder::staticMetaObject);
  // Stops the test on an empty result, since found[0] below would read past the end.
  ASSERT_FALSE(found.empty());
  EXPECT_THAT(found[0], ::testing::HasSubstr("expected signal signalConnected()"));
}

TEST(BackendInterface, CredentialsOfferThreeSlotsAndNothingElse) {
  const QMetaObject& mo = UserCredentials::staticMetaObject;
  QStringList names;
  // Starting at methodOffset() leaves out what QObject itself declares, such as destroyed().
  for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
    const QMetaMethod m = mo.method(i);
    ASSERT_EQ(m.methodType(), QMetaMethod::Slot) << m.methodSignature().constData();
    names << QString::fromLatin1(m.methodSignature()) + " -> " + QString::fromLatin1(m.typeName());
  }
  EXPECT_EQ(names, QStringList({"load() -> QVariantList", "save(QString,QString) -> void",
                                "remove(QString) -> void"}));
  EXPECT_EQ(mo.propertyCount(), mo.propertyOffset());
}

}  // namespace
}  // namespace quorvel::app

#include "backend_interface_test.moc"
