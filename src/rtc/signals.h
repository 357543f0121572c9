// Small typed signals: one per event, named after the event (on_ended, on_error, ...).
// Handlers run synchronously, in connection order, on the thread that emits.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace quorvel::rtc {

template <class... Args>
class Signal {
 public:
  using Handler = std::function<void(Args...)>;
  using Connection = std::uint64_t;

  Connection connect(Handler handler) {
    _handlers.emplace_back(++_next, std::move(handler));
    return _next;
  }

  void disconnect(Connection c) {
    for (auto it = _handlers.begin(); it != _handlers.end(); ++it)
      if (it->first == c) {
        _handlers.erase(it);
        return;
      }
  }

  void disconnect_all() { _handlers.clear(); }
  std::size_t size() const { return _handlers.size(); }

  // Handlers connected or removed while emitting take effect from the next emit.
  void emit(const Args&... args) const {
    auto handlers = _handlers;
    for (auto& h : handlers) h.second(args...);
  }

 private:
  std::vector<std::pair<Connection, Handler>> _handlers;
  Connection _next = 0;
};

}  // namespace quorvel::rtc
