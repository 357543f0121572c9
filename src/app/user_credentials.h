// The e-mail of the last sign-in (settings store) and its password (the platform's credential
// store: Keychain on macOS, Secret Service on Linux), for the sign-in page's fields.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariantList>
#include <chrono>

namespace quorvel::app {

class UserCredentials : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kServiceName = "Local items";

  explicit UserCredentials(QSettings* settings, QObject* parent = nullptr);

  // The backend reports each pair that the identity provider accepted; save stores a password
  // only for the pair last accepted.
  void accepted(const QString& username, const QString& password);

  QSettings* settings = nullptr;
  const QString keyring_service_name = kServiceName;
  // Bound on each call to the credential store.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};

 public slots:
  QVariantList load();
  void save(const QString& username, const QString& password);
  // The credential store item of that user name goes; "delete" is a C++ keyword.
  void remove(const QString& username);

 private:
  QByteArray _accepted;  // digest of the accepted pair
};

}  // namespace quorvel::app
