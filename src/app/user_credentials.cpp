#include "app/user_credentials.h"

#include <qt6keychain/keychain.h>

#include <QCryptographicHash>
#include <QEventLoop>
#include <QThread>
#include <cstdio>
#include <memory>

#include "foundation/log.h"

namespace quorvel::app {

namespace {

auto logger() {
  static auto lg = get_logger("application");
  return lg;
}

constexpr const char* kUsernameKey = "settings/username";

struct JobResult {
  QKeychain::Error error = QKeychain::OtherError;
  QString error_text = QStringLiteral("The credential store did not answer in time");
  QString password;
};

// Runs one credential-store job to its end on a thread of its own, with its own event loop, and
// waits for it there; the GUI's event loop is never re-entered.
JobResult run_job(const std::function<QKeychain::Job*()>& make, std::chrono::milliseconds timeout) {
  auto result = std::make_shared<JobResult>();
  QThread* worker = QThread::create([make, result] {
    std::unique_ptr<QKeychain::Job> job(make());
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    QEventLoop loop;
    QObject::connect(job.get(), &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job->start();
    loop.exec();
    result->error = job->error();
    result->error_text = job->errorString();
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job.get())) result->password = read->textData();
  });
  worker->start();
  if (!worker->wait(QDeadlineTimer(timeout.count()))) {
    // The store hangs: the thread is left to end by itself and the caller gets the time-out.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    return JobResult{};
  }
  delete worker;
  return *result;
}

void print_line(const QString& line) {
  std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
  std::fflush(stdout);
}

QByteArray pair_digest(const QString& username, const QString& password) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(username.toUtf8());
  hash.addData(QByteArrayView("\0", 1));
  hash.addData(password.toUtf8());
  return hash.result();
}

}  // namespace

UserCredentials::UserCredentials(QSettings* settings, QObject* parent) : QObject(parent), settings(settings) {}

void UserCredentials::accepted(const QString& username, const QString& password) {
  _accepted = pair_digest(username, password);
}

QVariantList UserCredentials::load() {
  const QString username = settings->value(kUsernameKey, QString()).toString();
  const QVariantList empty{QString(""), QString("")};
  if (username.isEmpty()) return empty;
  const auto r = run_job(
      [this, username] {
        auto* job = new QKeychain::ReadPasswordJob(keyring_service_name);
        job->setKey(username);
        return job;
      },
      timeout);
  if (r.error == QKeychain::EntryNotFound) return empty;
  if (r.error != QKeychain::NoError) {
    // Not a missing item: the page keeps its fields and does not sign in by itself.
    QLOG_ERROR(logger(), "Unable to load credentials: {}", r.error_text.toStdString());
    return {};
  }
  if (r.password.isEmpty()) return empty;
  return {username, r.password};
}

void UserCredentials::save(const QString& username, const QString& password) {
  const QString previous = settings->value(kUsernameKey, QString()).toString();
  settings->setValue(kUsernameKey, username);
  // The item of the name given up goes, so no password outlives the choice to keep another.
  if (!previous.isEmpty() && previous != username) {
    run_job(
        [this, previous] {
          auto* job = new QKeychain::DeletePasswordJob(keyring_service_name);
          job->setKey(previous);
          return job;
        },
        timeout);
  }
  if (_accepted.isEmpty() || _accepted != pair_digest(username, password)) return;
  const auto r = run_job(
      [this, username, password] {
        auto* job = new QKeychain::WritePasswordJob(keyring_service_name);
        job->setKey(username);
        job->setTextData(password);
        return job;
      },
      timeout);
  if (r.error != QKeychain::NoError) print_line("Unable to save credentials.  " + r.error_text);
}

void UserCredentials::remove(const QString& username) {
  const auto r = run_job(
      [this, username] {
        auto* job = new QKeychain::DeletePasswordJob(keyring_service_name);
        job->setKey(username);
        return job;
      },
      timeout);
  if (r.error != QKeychain::NoError) print_line("Unable to delete credentials.  " + r.error_text);
}

}  // namespace quorvel::app
