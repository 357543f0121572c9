#include "session/signalling.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <limits>
#include <mutex>

#include "foundation/config.h"
#include "foundation/errors.h"

namespace quorvel::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The client TLS context of a signalling connection: the system roots, plus the bundle named by
// QUORVEL_CA_BUNDLE as it stands when the connection is made.
std::shared_ptr<asio::ssl::context> ssl_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  std::string bundle = setting("QUORVEL_CA_BUNDLE", "");
  if (!bundle.empty()) ctx->load_verify_file(bundle);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

std::pair<std::string, std::string> split_host_port(const std::string& host_port) {
  if (!host_port.empty() && host_port.front() == '[') {
    auto end = host_port.find(']');
    if (end == std::string::npos) throw InvalidURI("Malformed service address");
    std::string host = host_port.substr(1, end - 1);
    std::string port = end + 2 <= host_port.size() ? host_port.substr(end + 2) : "443";
    return {host, port.empty() ? "443" : port};
  }
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return {host_port, "443"};
  return {host_port.substr(0, colon), host_port.substr(colon + 1)};
}

int received_code(const websocket::close_reason& reason) { return static_cast<int>(reason.code); }

// The whole reason: it may hold NUL bytes (the error's text escapes them).
std::string reason_text(const websocket::close_reason& reason) {
  return std::string(reason.reason.data(), reason.reason.size());
}

}  // namespace

// What the reader saw: a message, or the end of the connection (a normal close when error is
// null).
struct Incoming {
  std::optional<std::string> message;
  std::exception_ptr error;
};

struct SignallingSocket::Impl {
  Impl(rtc::Loop& loop, std::shared_ptr<asio::ssl::context> context)
      : loop(loop), tls_context(std::move(context)), ws(loop.context(), *tls_context) {}
  rtc::Loop& loop;
  std::shared_ptr<asio::ssl::context> tls_context;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  bool open = false;
  // The service's close frame was read: its code decides how the connection ended, whatever the
  // teardown after it did (a service that drops TCP right after its handshake fails our TLS
  // shutdown, and Beast then reports that error instead of the close).
  bool close_received = false;
  bool ended = false;  // the reader saw the end
  std::exception_ptr end_error;
  rtc::Queue<Incoming> incoming;
  rtc::Task<void> reader;
};

namespace {

void drop(SignallingSocket::Impl& impl) {
  impl.open = false;
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(impl.ws).socket();
  if (socket.is_open()) {
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
}

// Sends our close frame and waits at most timeout_s for the service's, then drops the
// connection (a service that never answers, or a TLS shutdown that hangs, is not waited for).
rtc::Awaitable<void> close_handshake(std::shared_ptr<SignallingSocket::Impl> impl,
                                     websocket::close_reason reason, double timeout_s) {
  auto finished = std::make_shared<rtc::Event>();
  impl->ws.async_close(reason, [finished, impl](beast::error_code) { finished->set(); });
  try {
    auto waiting = rtc::wait_for(finished->wait(), timeout_s);
    co_await std::move(waiting);
  } catch (const Timeout&) {
  } catch (...) {
    drop(*impl);
    throw;
  }
  drop(*impl);
}

void end(SignallingSocket::Impl& impl, std::exception_ptr error) {
  impl.open = false;
  impl.ended = true;
  impl.end_error = error;
  impl.incoming.put_nowait(Incoming{std::nullopt, error});
}

// Reads for the whole connection, as the service's close frame may arrive while we are still
// writing: a send then fails with the service's own close code, not a broken pipe. A message is
// read in chunks against our own limit: the stream's limit fails the connection by itself,
// and its TLS teardown then hides the cause behind an SSL error.
rtc::Awaitable<void> read_loop(std::shared_ptr<SignallingSocket::Impl> impl) {
  beast::flat_buffer buffer;
  while (true) {
    beast::error_code ec;
    buffer.clear();
    bool too_big = false;
    do {
      const std::size_t room = SignallingSocket::MESSAGE_MAX + 1 - buffer.size();
      co_await impl->ws.async_read_some(buffer, room, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      too_big = buffer.size() > SignallingSocket::MESSAGE_MAX;
    } while (!too_big && !impl->ws.is_message_done());
    if (too_big) {
      // Failed by us, as the protocol asks: our close frame with 1009, then the end.
      auto error = std::make_exception_ptr(ConnectionClosedError(
          1009, "message too big: over " + std::to_string(SignallingSocket::MESSAGE_MAX) + " bytes", true));
      impl->open = false;
      impl->ended = true;
      impl->end_error = error;
      try {
        co_await close_handshake(
            impl, websocket::close_reason(websocket::close_code::too_big, "message too big"), 1.0);
      } catch (...) {
      }
      impl->incoming.put_nowait(Incoming{std::nullopt, error});
      co_return;
    }
    if (ec) {
      if (impl->close_received) {
        const int code = received_code(impl->ws.reason());
        if (code == 1000 || code == 1001) {
          end(*impl, nullptr);
        } else {
          end(*impl, std::make_exception_ptr(ConnectionClosedError(code, reason_text(impl->ws.reason()))));
        }
      } else if (ec == asio::error::operation_aborted) {
        end(*impl, std::make_exception_ptr(CancelledError()));
      } else {
        end(*impl, std::make_exception_ptr(ConnectionClosedError(1006, ec.message())));
      }
      co_return;
    }
    impl->incoming.put_nowait(Incoming{beast::buffers_to_string(buffer.data()), nullptr});
  }
}

}  // namespace

SignallingSocket::SignallingSocket(rtc::Loop& loop) : _impl(std::make_shared<Impl>(loop, ssl_context())) {}

SignallingSocket::~SignallingSocket() { close_now(); }

bool SignallingSocket::is_open() const { return _impl->open; }

rtc::Awaitable<void> SignallingSocket::connect(std::string host_port, std::string target) {
  auto impl = _impl;
  auto [host, port] = split_host_port(host_port);
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  beast::error_code ec;
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw ConnectionError("Cannot resolve the service address: " + ec.message());
  auto& tcp_layer = beast::get_lowest_layer(impl->ws);
  co_await tcp_layer.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == asio::error::operation_aborted) throw CancelledError();
    throw ConnectionRefusedError("Cannot connect to the service: " + ec.message());
  }
  auto& tls = impl->ws.next_layer();
  boost::system::error_code parse_error;
  asio::ip::make_address(host, parse_error);
  if (parse_error) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == asio::error::operation_aborted) throw CancelledError();
    throw ConnectionError("TLS handshake with the service failed: " + ec.message());
  }
  impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // The reader keeps the message limit itself.
  impl->ws.read_message_max(std::numeric_limits<std::size_t>::max());
  co_await impl->ws.async_handshake(host_port, target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == asio::error::operation_aborted) throw CancelledError();
    // Never the target: it carries the token.
    throw InvalidURI("The service refused the signalling connection: " + ec.message());
  }
  impl->open = true;
  // Called by the stream as it reads a close frame, before it answers and tears down; the
  // stream owns the callback, so it cannot outlive impl.
  impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) raw->close_received = true;
  });
  impl->reader = rtc::create_task(impl->loop, read_loop(impl));
}

rtc::Awaitable<void> SignallingSocket::send(std::string text) {
  auto impl = _impl;
  if (impl->ended) {
    if (impl->end_error) std::rethrow_exception(impl->end_error);
    throw ConnectionClosedOK(received_code(impl->ws.reason()), reason_text(impl->ws.reason()));
  }
  beast::error_code ec;
  impl->ws.text(true);
  co_await impl->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == asio::error::operation_aborted) throw CancelledError();
    // The reader tells why: the service's close frame is usually already on its way.
    for (int i = 0; i < 100 && !impl->ended; ++i) co_await rtc::sleep(0.01);
    if (impl->ended && impl->end_error) std::rethrow_exception(impl->end_error);
    if (impl->ended)
      throw ConnectionClosedOK(received_code(impl->ws.reason()), reason_text(impl->ws.reason()));
    impl->open = false;
    throw ConnectionClosedError(1006, ec.message());
  }
}

rtc::Awaitable<std::optional<std::string>> SignallingSocket::recv() {
  auto impl = _impl;
  if (!impl->reader.valid()) throw InvalidStateError("The signalling connection is not open");
  auto item = co_await impl->incoming.get();
  if (item.message) co_return std::move(item.message);
  // Later calls see the same end.
  impl->incoming.put_nowait(item);
  if (item.error) std::rethrow_exception(item.error);
  co_return std::nullopt;
}

rtc::Awaitable<void> SignallingSocket::close(int code, double timeout_s) {
  auto impl = _impl;
  if (!impl->open || impl->ended) {
    drop(*impl);
    co_return;
  }
  impl->open = false;
  co_await close_handshake(impl, websocket::close_reason(static_cast<std::uint16_t>(code)), timeout_s);
}

void SignallingSocket::close_now() {
  if (_impl) drop(*_impl);
}

}  // namespace quorvel::session
