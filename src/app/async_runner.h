// Runs blocking work on a pool of worker threads and hands each result back on the thread of
// the runner (the GUI thread), through the Qt event loop.
#pragma once

#include <QObject>
#include <QThreadPool>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quorvel::app {

// The outcome of one piece of work: its value, or the failure it ended with.
template <class T>
struct RunResult {
  std::optional<T> value;
  std::exception_ptr error;
  bool ok() const { return !error; }
  // The value, or the failure raised again.
  T get() const {
    if (error) std::rethrow_exception(error);
    return *value;
  }
};

class QtAsyncRunner : public QObject {
  Q_OBJECT
 public:
  explicit QtAsyncRunner(int max_threads = 4, QObject* parent = nullptr);
  // Closes with the default bound when that was not done.
  ~QtAsyncRunner() override;

  // Starts work() on a worker; done(result) then runs on the runner's thread, unless the
  // runner was closed first. Work handed in after close is dropped.
  template <class T>
  void run(std::function<T()> work, std::function<void(const RunResult<T>&)> done) {
    auto shared = _shared;
    auto task = [shared, work = std::move(work), done = std::move(done)]() mutable {
      auto result = std::make_shared<RunResult<T>>();
      try {
        result->value.emplace(work());
      } catch (...) {
        result->error = std::current_exception();
      }
      deliver(shared, [result, done = std::move(done)] { done(*result); });
    };
    submit(std::move(task));
  }

  // Waits up to bound for the work already running, drops work not yet started and delivers
  // no further results. Never waits longer than bound, whatever the work does.
  void close(std::chrono::milliseconds bound = std::chrono::milliseconds(3000));
  bool is_closed() const;
  // Work started and not yet delivered (tests wait on it).
  int pending() const;

 private:
  struct Shared {
    std::mutex mutex;
    QtAsyncRunner* owner = nullptr;  // none once closed
    int pending = 0;
  };
  static void deliver(const std::shared_ptr<Shared>& shared, std::function<void()> callback);
  void submit(std::function<void()> task);

  std::shared_ptr<Shared> _shared;
  QThreadPool* _pool = nullptr;
};

}  // namespace quorvel::app
