// A worker thread that runs one function, hands its result to a callback on the worker and
// gives it back from join. A failure of the function never escapes the thread: it arrives at
// the callback (and at join) as a failed result with a message.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvel::auth {

template <class T>
struct ThreadResult {
  std::optional<T> value;     // the target's result, when it returned
  std::exception_ptr error;   // the target's failure, when it failed
  std::string error_message;  // that failure's text, free of secrets
  bool ok() const { return value.has_value(); }
};

namespace detail {
// Logs a failure of a worker's target or callback and gives its text, secrets removed.
std::string report_thread_failure(const std::exception_ptr& error, const char* where);
}  // namespace detail

template <class T>
class ThreadWithReturnValue {
 public:
  using Callback = std::function<void(const ThreadResult<T>&)>;

  explicit ThreadWithReturnValue(std::function<T()> target, Callback callback = {})
      : _state(std::make_shared<State>()) {
    _state->target = std::move(target);
    _state->_callback = std::move(callback);
  }
  // A thread still running when its owner lets go goes on alone and ends by itself.
  ~ThreadWithReturnValue() {
    if (_thread.joinable()) _thread.detach();
  }
  ThreadWithReturnValue(const ThreadWithReturnValue&) = delete;
  ThreadWithReturnValue& operator=(const ThreadWithReturnValue&) = delete;

  void start() {
    if (_thread.joinable() || _started) throw std::logic_error("threads can only be started once");
    _started = true;
    _thread = std::thread([state = _state] { run(*state); });
  }

  // Waits for the end of the thread, without a time limit, and gives the stored result.
  ThreadResult<T> join() {
    if (!_started) throw std::logic_error("cannot join thread before it is started");
    if (_thread.joinable()) _thread.join();
    return _state->_return;
  }

 private:
  struct State {
    std::function<T()> target;
    Callback _callback;
    ThreadResult<T> _return;
  };

  static void run(State& s) {
    try {
      if (!s.target) throw std::logic_error("the thread has no target");
      s._return.value.emplace(s.target());
    } catch (...) {
      s._return.error = std::current_exception();
      s._return.error_message = detail::report_thread_failure(s._return.error, "target");
    }
    if (!s._callback) return;
    try {
      s._callback(s._return);
    } catch (...) {
      detail::report_thread_failure(std::current_exception(), "callback");
    }
  }

  std::shared_ptr<State> _state;
  std::thread _thread;
  bool _started = false;
};

}  // namespace quorvel::auth
