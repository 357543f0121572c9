// The session loop: asyncio's shapes (tasks with cancel and done-callbacks, events, unbounded
// queues, sleep, an executor pool, thread-safe posting) on Boost.Asio C++20 coroutines.
//
// Everything here except call_soon_threadsafe and stop is used from the loop's own thread only,
// as in asyncio.
//
// Cancellation: Task::cancel() raises at the point where the task awaits. The loop's own
// primitives (sleep, Event, Queue, run_in_executor, Task::wait, wait_for) raise
// quorvel::CancelledError; raw Asio operations (sockets, timers) raise Asio's operation_aborted.
// quorvel::is_cancellation recognises both. A coroutine that catches a cancel and still has to
// await something (e.g. to send a BYE) first does `co_await rtc::reset_cancellation();`.
//
// g++ 12 destroys a lambda that captures by value twice when the lambda is written inside a
// co_await expression (`co_await run_in_executor(loop, [p] {...})`). Build such a lambda, or the
// awaitable, as a named local first: `auto call = run_in_executor(loop, [p] {...});
// co_await std::move(call);`.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/errors.h"

namespace quorvel::rtc {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

// Clears a cancel that the calling coroutine has caught, so that its further awaits work.
inline auto reset_cancellation() { return boost::asio::this_coro::reset_cancellation_state(); }

class Loop;

namespace detail {

// One suspended waiter, woken by notify() or by the waiting task's cancellation.
// Lives on the loop thread.
class WaitHandle {
 public:
  WaitHandle();
  ~WaitHandle();
  WaitHandle(const WaitHandle&) = delete;
  WaitHandle& operator=(const WaitHandle&) = delete;
  // Returns once notified; throws CancelledError when the awaiting task is cancelled first.
  Awaitable<void> wait();
  // As wait(), but gives up after timeout_s seconds: returns false then.
  Awaitable<bool> wait_for(double timeout_s);
  void notify();
  bool notified() const { return _notified; }

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
  bool _notified = false;
};

void remove_waiter(std::vector<std::shared_ptr<WaitHandle>>& waiters, const WaitHandle* w);

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace detail

// The loop of one session: an io_context that can be run, stopped and run again (handlers and
// suspended coroutines left over resume on the next run), plus the default executor pool.
class Loop {
 public:
  explicit Loop(unsigned executor_threads = 4);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& context() { return _ctx; }
  boost::asio::io_context::executor_type get_executor() { return _ctx.get_executor(); }

  // Runs until stop(). Throws InvalidStateError when already running.
  void run_forever();
  // Runs until the awaitable has completed; returns its result or rethrows its failure.
  template <class T>
  T run_until_complete(Awaitable<T> aw);
  // Ends the current (or next) run once the handlers already queued have run. Any thread.
  void stop();
  bool is_running() const { return _running.load(); }
  bool is_closed() const { return _closed.load(); }

  // Queues fn to run on the loop; from the loop thread (call_soon) or any thread
  // (call_soon_threadsafe). Callbacks run in the order posted; a failing callback is logged.
  void call_soon(std::function<void()> fn);
  void call_soon_threadsafe(std::function<void()> fn);
  // Seconds of a monotonic clock.
  double time() const;

  // Runs job on the default executor pool (any thread).
  void submit_to_executor(std::function<void()> job);

  // The loop running on the calling thread, or nullptr.
  static Loop* current();

 private:
  struct Impl;
  boost::asio::io_context _ctx;
  std::unique_ptr<Impl> _impl;
  std::atomic<bool> _running{false};
  std::atomic<bool> _stopping{false};
  std::atomic<bool> _closed{false};
};

// The running loop of the calling thread; throws InvalidStateError when there is none.
Loop& get_running_loop();

namespace detail {

struct TaskCore {
  Loop* loop = nullptr;
  bool started = false;
  bool done = false;
  bool cancelled = false;
  bool cancel_requested = false;
  bool abandoned = false;  // the coroutine frame went away without finishing (loop destroyed)
  bool retrieved = false;
  std::exception_ptr exc;
  std::vector<std::shared_ptr<WaitHandle>> waiters;
  std::vector<std::function<void()>> callbacks;  // done-callbacks, bound to the task
  // Shared with the spawned coroutine, whose last steps still touch it after the task is done.
  std::shared_ptr<boost::asio::cancellation_signal> signal =
      std::make_shared<boost::asio::cancellation_signal>();
};

template <class T>
struct TaskState : TaskCore, std::enable_shared_from_this<TaskState<T>> {
  std::optional<Stored<T>> value;
};

}  // namespace detail

// Handle of a coroutine scheduled on a loop. Copies refer to the same task.
template <class T = void>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : _st(std::move(st)) {}

  bool valid() const { return static_cast<bool>(_st); }
  bool done() const { return _st->done; }
  bool cancelled() const { return _st->cancelled; }

  // Requests cancellation: a task that has not begun never runs its body; a suspended one gets
  // the cancel at its await. False when the task is already done.
  bool cancel() {
    if (_st->done) return false;
    _st->cancel_requested = true;
    if (_st->started && !_st->abandoned) _st->signal->emit(boost::asio::cancellation_type::terminal);
    return true;
  }

  // Called (through the loop, not inline) once the task is done; at once-scheduled when done.
  void add_done_callback(std::function<void(Task<T>)> cb) {
    auto st = _st;
    auto wrapped = [st, cb = std::move(cb)]() { cb(Task<T>(st)); };
    if (_st->done)
      _st->loop->call_soon(std::move(wrapped));
    else
      _st->callbacks.push_back(std::move(wrapped));
  }

  // The failure of a done task (nullptr when it returned); CancelledError when it was cancelled.
  std::exception_ptr exception() const {
    if (!_st->done) throw InvalidStateError("Result is not set.");
    _st->retrieved = true;
    if (_st->cancelled) return std::make_exception_ptr(CancelledError());
    return _st->exc;
  }

  // The result of a done task; rethrows its failure, CancelledError when cancelled.
  T result() const {
    if (auto e = exception()) std::rethrow_exception(e);
    if constexpr (!std::is_void_v<T>) return *_st->value;
  }

  // Awaits the task's end and gives its result. Cancelling the awaiting coroutine cancels the
  // task too and raises CancelledError at once.
  Awaitable<T> wait() const { return wait_state(_st); }

 private:
  // Takes the state by value, so the awaitable does not depend on this handle staying alive.
  static Awaitable<T> wait_state(std::shared_ptr<detail::TaskState<T>> st) {
    if (!st->done) {
      auto w = std::make_shared<detail::WaitHandle>();
      st->waiters.push_back(w);
      try {
        co_await w->wait();
      } catch (...) {
        detail::remove_waiter(st->waiters, w.get());
        Task<T>(st).cancel();
        throw;
      }
    }
    co_return Task<T>(st).result();
  }

  std::shared_ptr<detail::TaskState<T>> _st;
};

namespace detail {

template <class T>
void finish_task(const std::shared_ptr<TaskState<T>>& st) {
  st->done = true;
  auto waiters = std::move(st->waiters);
  st->waiters.clear();
  for (auto& w : waiters) w->notify();
  auto callbacks = std::move(st->callbacks);
  st->callbacks.clear();
  for (auto& cb : callbacks) st->loop->call_soon(std::move(cb));
}

struct AbandonGuard {
  TaskCore* core;
  ~AbandonGuard() {
    if (!core->done) {
      // The loop went away with the task suspended: it never finishes, so drop what refers back
      // to it.
      core->abandoned = true;
      core->callbacks.clear();
      core->waiters.clear();
    }
  }
};

template <class T>
Awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, Awaitable<T> body) {
  AbandonGuard guard{st.get()};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->value.emplace();
    } else {
      st->value.emplace(co_await std::move(body));
    }
  } catch (...) {
    auto e = std::current_exception();
    if (is_cancellation(e))
      st->cancelled = true;
    else
      st->exc = e;
  }
  finish_task(st);
  // A cancel that arrived late must not make the spawn machinery's own last await throw.
  co_await boost::asio::this_coro::reset_cancellation_state();
}

}  // namespace detail

// Schedules aw as a task on loop; it begins on a later turn of the loop, tasks in creation order.
template <class T>
Task<T> create_task(Loop& loop, Awaitable<T> aw) {
  auto st = std::make_shared<detail::TaskState<T>>();
  st->loop = &loop;
  boost::asio::post(loop.context(), [st, aw = std::move(aw), &loop]() mutable {
    if (st->cancel_requested) {
      st->cancelled = true;
      detail::finish_task(st);
      return;
    }
    st->started = true;
    auto sig = st->signal;
    auto ex = loop.get_executor();
    // The completion handler keeps the signal until one turn after the coroutine has ended.
    boost::asio::co_spawn(loop.context(), detail::run_task<T>(st, std::move(aw)),
                          boost::asio::bind_cancellation_slot(sig->slot(), [sig, ex](std::exception_ptr) {
                            boost::asio::post(ex, [sig]() {});
                          }));
  });
  return Task<T>(st);
}

// On the running loop of the calling thread.
template <class T>
Task<T> create_task(Awaitable<T> aw) {
  return create_task(get_running_loop(), std::move(aw));
}

template <class T>
T Loop::run_until_complete(Awaitable<T> aw) {
  auto task = create_task(*this, std::move(aw));
  task.add_done_callback([this](Task<T>) { _ctx.stop(); });
  run_forever();
  if (!task.done()) throw InvalidStateError("Event loop stopped before Future completed.");
  return task.result();
}

// Waits seconds on the loop's clock (0 yields one turn). Raises CancelledError when cancelled.
Awaitable<void> sleep(double seconds);

// An asyncio.Event: set, clear, is_set, and wait until set.
class Event {
 public:
  bool is_set() const { return _set; }
  void set();
  void clear() { _set = false; }
  Awaitable<void> wait();

 private:
  bool _set = false;
  std::vector<std::shared_ptr<detail::WaitHandle>> _waiters;
};

// An unbounded asyncio.Queue: put_nowait never waits, get waits for an item. Getters are
// served first come, first served.
template <class T>
class Queue {
 public:
  void put_nowait(T item) {
    _items.push_back(std::move(item));
    while (!_getters.empty()) {
      auto w = std::move(_getters.front());
      _getters.pop_front();
      if (!w->notified()) {
        w->notify();
        break;
      }
    }
  }

  Awaitable<T> get() {
    while (_items.empty()) {
      auto w = std::make_shared<detail::WaitHandle>();
      _getters.push_back(w);
      try {
        co_await w->wait();
      } catch (...) {
        for (auto it = _getters.begin(); it != _getters.end(); ++it)
          if (it->get() == w.get()) {
            _getters.erase(it);
            break;
          }
        throw;
      }
    }
    T item = std::move(_items.front());
    _items.pop_front();
    co_return item;
  }

  std::optional<T> get_nowait() {
    if (_items.empty()) return std::nullopt;
    T item = std::move(_items.front());
    _items.pop_front();
    return item;
  }

  std::size_t qsize() const { return _items.size(); }
  bool empty() const { return _items.empty(); }

 private:
  std::deque<T> _items;
  std::deque<std::shared_ptr<detail::WaitHandle>> _getters;
};

namespace detail {
template <class R>
struct ExecutorCall {
  std::optional<Stored<R>> value;
  std::exception_ptr exc;
  std::shared_ptr<WaitHandle> waiter = std::make_shared<WaitHandle>();
};

template <class R>
Awaitable<R> await_executor_call(std::shared_ptr<ExecutorCall<R>> st) {
  co_await st->waiter->wait();
  if (st->exc) std::rethrow_exception(st->exc);
  if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
}
}  // namespace detail

// Submits fn() to the loop's default executor pool at once and gives an awaitable of its result
// (or failure). When the awaiting task is cancelled the wait is abandoned with CancelledError;
// the call itself runs to its end on the pool, keeping fn and its captures alive, and its result
// is dropped.
template <class F>
auto run_in_executor(Loop& loop, F fn) -> Awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto st = std::make_shared<detail::ExecutorCall<R>>();
  auto job = std::make_shared<F>(std::move(fn));
  Loop* lp = &loop;
  loop.submit_to_executor([st, job, lp]() {
    try {
      if constexpr (std::is_void_v<R>) {
        (*job)();
        st->value.emplace();
      } else {
        st->value.emplace((*job)());
      }
    } catch (...) {
      st->exc = std::current_exception();
    }
    lp->call_soon_threadsafe([st]() { st->waiter->notify(); });
  });
  return detail::await_executor_call<R>(std::move(st));
}

// Awaits aw for at most timeout_s seconds. On time-out the inner work is cancelled, awaited,
// and quorvel::Timeout("timed out") is raised. Cancelling the caller cancels the inner work.
template <class T>
Awaitable<T> wait_for(Awaitable<T> aw, double timeout_s) {
  Loop& loop = get_running_loop();
  auto task = create_task(loop, std::move(aw));
  auto w = std::make_shared<detail::WaitHandle>();
  // The task's own completion notifies w.
  task.add_done_callback([w](Task<T>) { w->notify(); });
  bool finished = false;
  try {
    finished = co_await w->wait_for(timeout_s);
  } catch (...) {
    task.cancel();
    throw;
  }
  if (!finished) {
    task.cancel();
    auto w2 = std::make_shared<detail::WaitHandle>();
    task.add_done_callback([w2](Task<T>) { w2->notify(); });
    if (!task.done()) co_await w2->wait();
    if (task.cancelled()) throw Timeout("timed out");
  }
  co_return task.result();
}

}  // namespace quorvel::rtc
