#include "app/user_credentials.h"

#include <qt6keychain/keychain.h>

#include <QCryptographicHash>
#include <QEventLoop>
#include <QThread>
#include <cstdio>
#include <future>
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

// One thread, with its own event loop, runs every credential-store job: the store's client
// library keeps per-thread state, and the GUI thread waits for the answer without re-entering
// its own event loop.
QObject* keychain_context() {
  static QObject* context = [] {
    auto* thread = new QThread();
    thread->setObjectName("keychain");
    thread->start();
    auto* ctx = new QObject();
    ctx->moveToThread(thread);
    return ctx;
  }();
  return context;
}

JobResult run_job(const std::function<QKeychain::Job*()>& make, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<JobResult>>();
  auto answer = promise->get_future();
  QMetaObject::invokeMethod(
      keychain_context(),
      [make, promise] {
        QKeychain::Job* job = make();
        job->setAutoDelete(false);
        job->setInsecureFallback(false);
        QObject::connect(job, &QKeychain::Job::finished, job, [promise](QKeychain::Job* done) {
          JobResult r;
          r.error = done->error();
          r.error_text = done->errorString();
          if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done)) r.password = read->textData();
          promise->set_value(r);
          done->deleteLater();
        });
        job->start();
      },
      Qt::QueuedConnection);
  // A store that hangs gives the time-out text; its late answer goes nowhere.
  if (answer.wait_for(timeout) != std::future_status::ready) return JobResult{};
  return answer.get();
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

UserCredentials::UserCredentials(QSettings* settings, QObject* parent)
    : QObject(parent), settings(settings) {}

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
  // The store deletes a missing item without complaint; the caller is told, as for any failure.
  const auto found = run_job(
      [this, username] {
        auto* job = new QKeychain::ReadPasswordJob(keyring_service_name);
        job->setKey(username);
        return job;
      },
      timeout);
  if (found.error != QKeychain::NoError) {
    print_line("Unable to delete credentials.  " + found.error_text);
    return;
  }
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
