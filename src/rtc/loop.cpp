/*
 * Builds waiting and running on one io_context: a coroutine suspends on a timer inside a
 * WaitHandle, and notify() resumes it by cancelling that timer. Handles and events keep plain,
 * unlocked state and belong to the loop thread; other threads get in by posting to the context.
 * run_forever() registers the loop for its thread while it runs, which is how get_running_loop()
 * finds it.
 */
#include "rtc/loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "foundation/log.h"

namespace quorvel::rtc {

namespace asio = boost::asio;

namespace {
thread_local Loop* t_current_loop = nullptr;

std::shared_ptr<spdlog::logger> loop_logger() {
  static auto lg = get_logger("rtc.loop");
  return lg;
}

asio::steady_timer::duration to_duration(double seconds) {
  // A negative wait counts as zero, so the timer expires at once.
  if (seconds < 0) seconds = 0;
  return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds));
}

// Restoring the previous value, also when an exception unwinds, lets a loop run inside another
// loop's callback without losing the outer one.
struct CurrentLoopScope {
  Loop* previous;
  explicit CurrentLoopScope(Loop* loop) : previous(t_current_loop) { t_current_loop = loop; }
  ~CurrentLoopScope() { t_current_loop = previous; }
};
}  // namespace

// ---------------------------------------------------------------------------------------------
// WaitHandle: a timer that never expires on its own stands in for the suspended waiter; notify
// cancels it. The timer's wait also ends when the awaiting task is cancelled; _notified tells
// the two apart.

struct detail::WaitHandle::Impl {
  std::optional<asio::steady_timer> timer;
};

detail::WaitHandle::WaitHandle() : _impl(std::make_unique<Impl>()) {}
detail::WaitHandle::~WaitHandle() = default;

void detail::WaitHandle::notify() {
  if (_notified) return;
  // The flag outlives the call, so a notify() that comes before wait() is not lost: the wait then
  // returns without suspending.
  _notified = true;
  if (_impl->timer) _impl->timer->cancel();
}

Awaitable<void> detail::WaitHandle::wait() {
  if (_notified) co_return;
  auto ex = co_await asio::this_coro::executor;
  _impl->timer.emplace(ex, asio::steady_timer::time_point::max());
  auto [ec] = co_await _impl->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  if (!_notified) throw CancelledError();
}

Awaitable<bool> detail::WaitHandle::wait_for(double timeout_s) {
  if (_notified) co_return true;
  auto ex = co_await asio::this_coro::executor;
  _impl->timer.emplace(ex, to_duration(timeout_s));
  auto [ec] = co_await _impl->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // Checked before the error code, so a notify() arriving after the timer expired but before this
  // coroutine resumed still counts as success.
  if (_notified) co_return true;
  if (ec == asio::error::operation_aborted) throw CancelledError();
  co_return false;
}

void detail::remove_waiter(std::vector<std::shared_ptr<WaitHandle>>& waiters, const WaitHandle* w) {
  // A missing entry is no error: Event::set() empties the list before waking, so a cancelled
  // waiter may already be gone from it.
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->get() == w) {
      waiters.erase(it);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------

struct Loop::Impl {
  explicit Impl(asio::io_context& ctx, unsigned threads) : work(asio::make_work_guard(ctx)), pool(threads) {}
  // Keeps run() from returning whenever the context has no work, so an idle loop waits for posts.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool pool;
};

Loop::Loop(unsigned executor_threads)
    : _impl(std::make_unique<Impl>(_ctx, executor_threads ? executor_threads : 1)) {}

Loop::~Loop() {
  _closed = true;
  // Pool jobs may still post their results here: let them finish before the context goes.
  _impl->pool.join();
  _impl->work.reset();
}

Loop* Loop::current() { return t_current_loop; }

Loop& get_running_loop() {
  Loop* loop = Loop::current();
  if (!loop) throw InvalidStateError("no running event loop");
  return *loop;
}

void Loop::run_forever() {
  if (_running.exchange(true)) throw InvalidStateError("This event loop is already running");
  CurrentLoopScope scope(this);
  // A stopped context would return from run() at once. An earlier stop() still takes effect,
  // because it is a queued handler and not a mark on the context.
  _ctx.restart();
  try {
    _ctx.run();
  } catch (...) {
    // Clearing the flags here lets the loop run again after an exception escaped a handler.
    _running = false;
    _stopping = false;
    throw;
  }
  _running = false;
  _stopping = false;
}

void Loop::stop() {
  // Repeated calls post one handler only; a second could be left over and end the next run early.
  if (_stopping.exchange(true)) return;
  asio::post(_ctx, [this]() { _ctx.stop(); });
}

void Loop::call_soon(std::function<void()> fn) { call_soon_threadsafe(std::move(fn)); }

void Loop::call_soon_threadsafe(std::function<void()> fn) {
  asio::post(_ctx, [fn = std::move(fn)]() {
    // An exception escaping here would pass through run() and end the whole loop.
    try {
      fn();
    } catch (...) {
      auto lg = loop_logger();
      QLOG_ERROR(lg, "Exception in callback: {}", error_text(std::current_exception()));
    }
  });
}

double Loop::time() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The job runs on a pool thread, where an escaping exception terminates the process;
// run_in_executor therefore catches it and posts the outcome back to the loop.
void Loop::submit_to_executor(std::function<void()> job) { asio::post(_impl->pool, std::move(job)); }

// ---------------------------------------------------------------------------------------------

Awaitable<void> sleep(double seconds) {
  auto ex = co_await asio::this_coro::executor;
  if (seconds <= 0) {
    // Posting puts the coroutine behind the handlers already queued, giving them a turn.
    co_await asio::post(ex, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer timer(ex, to_duration(seconds));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw CancelledError();
  if (ec) throw boost::system::system_error(ec);
}

void Event::set() {
  if (_set) return;
  _set = true;
  // The list is detached before waking, so each waiter is woken once. Woken waiters do not look at
  // _set again, so a clear() right after set() does not hold them back.
  auto waiters = std::move(_waiters);
  _waiters.clear();
  for (auto& w : waiters) w->notify();
}

Awaitable<void> Event::wait() {
  if (_set) co_return;
  auto w = std::make_shared<detail::WaitHandle>();
  _waiters.push_back(w);
  try {
    co_await w->wait();
  } catch (...) {
    detail::remove_waiter(_waiters, w.get());
    throw;
  }
}

}  // namespace quorvel::rtc
