// The signalling WebSocket to the conversion service: TLS (system roots or QUORVEL_CA_BUNDLE)
// with server name indication and the host name checked, on the session loop.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "rtc/loop.h"

namespace quorvel::session {

class SignallingSocket {
 public:
  explicit SignallingSocket(rtc::Loop& loop);
  ~SignallingSocket();
  SignallingSocket(const SignallingSocket&) = delete;
  SignallingSocket& operator=(const SignallingSocket&) = delete;

  // host_port: "host" (port 443) or "host:port"; target: path and query.
  rtc::Awaitable<void> connect(std::string host_port, std::string target);
  rtc::Awaitable<void> send(std::string text);
  // The largest message taken: the WebSocket library's default limit.
  static constexpr std::size_t MESSAGE_MAX = 16 * 1024 * 1024;
  // The next message (text or bytes); none once the service closed with 1000 or 1001.
  // Another close code, or a connection lost without a close frame, raises
  // ConnectionClosedError with the code (1006 for a lost connection). Once the service's close
  // frame was read its code decides, whatever the teardown after it does. A larger message than
  // MESSAGE_MAX fails the connection: we send 1009 (message too big) and raise that code.
  rtc::Awaitable<std::optional<std::string>> recv();
  // The closing handshake: sends a close frame with the code and waits at most timeout_s for
  // the service's own, then ends the connection. At once when the connection is not open.
  rtc::Awaitable<void> close(int code, double timeout_s = 1.0);
  // Ends the connection at once; pending operations end as cancelled.
  void close_now();
  bool is_open() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> _impl;
};

}  // namespace quorvel::session
