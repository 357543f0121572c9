#include "app/async_runner.h"

#include <QMetaObject>
#include <QRunnable>

#include "foundation/log.h"

namespace quorvel::app {

QtAsyncRunner::QtAsyncRunner(int max_threads, QObject* parent)
    : QObject(parent), _shared(std::make_shared<Shared>()), _pool(new QThreadPool()) {
  _shared->owner = this;
  _pool->setMaxThreadCount(max_threads);
}

QtAsyncRunner::~QtAsyncRunner() { close(); }

void QtAsyncRunner::submit(std::function<void()> task) {
  {
    std::lock_guard lock(_shared->mutex);
    if (!_shared->owner || !_pool) return;
    ++_shared->pending;
  }
  _pool->start(QRunnable::create(std::move(task)));
}

void QtAsyncRunner::deliver(const std::shared_ptr<Shared>& shared, std::function<void()> callback) {
  // Posting under the lock: close() cannot let the owner go in between.
  std::lock_guard lock(shared->mutex);
  QtAsyncRunner* owner = shared->owner;
  if (!owner) return;
  QMetaObject::invokeMethod(
      owner,
      [shared, callback = std::move(callback)] {
        {
          std::lock_guard lock(shared->mutex);
          if (!shared->owner) return;
          --shared->pending;
        }
        callback();
      },
      Qt::QueuedConnection);
}

void QtAsyncRunner::close(std::chrono::milliseconds bound) {
  QThreadPool* pool = nullptr;
  {
    std::lock_guard lock(_shared->mutex);
    if (!_shared->owner) return;
    _shared->owner = nullptr;
    pool = _pool;
    _pool = nullptr;
  }
  pool->clear();
  if (pool->waitForDone(static_cast<int>(bound.count()))) {
    delete pool;
    return;
  }
  // A worker stuck in a request must not hold up the exit: its pool is left to the process,
  // and its result finds no owner.
  QLOG_WARNING(get_logger("client.async"), "Async runner closed with work still running");
}

bool QtAsyncRunner::is_closed() const {
  std::lock_guard lock(_shared->mutex);
  return _shared->owner == nullptr;
}

int QtAsyncRunner::pending() const {
  std::lock_guard lock(_shared->mutex);
  return _shared->pending;
}

}  // namespace quorvel::app
