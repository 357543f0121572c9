// Error kinds of the whole program. Every layer throws these, so they live at the bottom
// and depend on nothing but the standard library.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace quorvel {

// Base of ordinary failures: what the failure-to-false wrappers catch and display.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The HTTP client's error status. The detailed form also carries the reply body text.
class HTTPError : public Error {
 public:
  // status_text is the status check's own text: "400 Client Error: Bad Request for url: ...".
  HTTPError(std::string status_text, int status, std::string url,
            std::optional<std::string> body = std::nullopt);
  const std::string& status_text() const { return _status_text; }
  int status() const { return _status; }
  const std::string& url() const { return _url; }
  // The reply body text; set only on a detailed error.
  const std::optional<std::string>& body() const { return _body; }
  bool is_detailed() const { return _body.has_value(); }

 private:
  std::string _status_text;
  int _status;
  std::string _url;
  std::optional<std::string> _body;
};

// The HTTP client's connection failure (refused, DNS, TLS, proxy, connect time-out).
class ConnectionError : public Error {
 public:
  using Error::Error;
};

// The HTTP client's connect time-out is a connection error.
class ConnectTimeout : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

// The HTTP client's time-out while waiting for the reply.
class Timeout : public Error {
 public:
  using Error::Error;
};

// The WebSocket connection ended; code is the close frame's code when one was received, or the
// one we sent (sent) when we failed the connection ourselves. The text carries the reason with
// its control characters escaped: it comes from the far side.
class ConnectionClosed : public Error {
 public:
  ConnectionClosed(std::optional<int> code, std::string reason, bool sent = false);
  const std::optional<int>& code() const { return _code; }
  const std::string& reason() const { return _reason; }
  bool sent() const { return _sent; }

 private:
  std::optional<int> _code;
  std::string _reason;
  bool _sent = false;
};

// A close with a code other than 1000/1001, or no completed closing handshake (1006).
class ConnectionClosedError : public ConnectionClosed {
 public:
  using ConnectionClosed::ConnectionClosed;
};

// A proper closure with 1000 or 1001.
class ConnectionClosedOK : public ConnectionClosed {
 public:
  using ConnectionClosed::ConnectionClosed;
};

// A WebSocket address that cannot be used.
class InvalidURI : public Error {
 public:
  using Error::Error;
};

// The socket layer's refused connection.
class ConnectionRefusedError : public Error {
 public:
  using Error::Error;
};

// A media track that was read has ended.
class MediaStreamError : public Error {
 public:
  MediaStreamError() : Error("") {}
  using Error::Error;
};

// An operation on a WebRTC object in a state that does not allow it.
class InvalidStateError : public Error {
 public:
  using Error::Error;
};

// A file that cannot be opened or read.
class OSError : public Error {
 public:
  using Error::Error;
};

// A value that is malformed (parsers, tables).
class ValueError : public Error {
 public:
  using Error::Error;
};

// Error of the identity provider's calls: a detailed HTTP error or a message text.
class FirebaseException : public Error {
 public:
  explicit FirebaseException(HTTPError detailed);
  explicit FirebaseException(std::string message);
  // The first argument: the detailed HTTP error, when the provider answered with an error status.
  const HTTPError* http_error() const { return std::get_if<HTTPError>(&_arg); }

 private:
  std::variant<HTTPError, std::string> _arg;
};

// Error of the analytics calls; logged, never shown.
class AnalyticsException : public Error {
 public:
  explicit AnalyticsException(HTTPError detailed);
  const HTTPError& http_error() const { return _arg; }

 private:
  HTTPError _arg;
};

// Error of the session and service calls.
class VoiceConversionException : public Error {
 public:
  explicit VoiceConversionException(std::exception_ptr parent_exception, std::string message = {},
                                    bool show_in_gui = true);
  const std::exception_ptr& parent_exception() const { return _parent_exception; }
  const std::string& message() const { return _message; }
  bool show_in_gui() const { return _show_in_gui; }

 private:
  std::exception_ptr _parent_exception;
  std::string _message;
  bool _show_in_gui;
};

// Cancellation of a task on the session loop. Not an ordinary failure: it derives from
// nothing that the wrappers catch as such, and they let it through untouched.
class CancelledError : public std::exception {
 public:
  const char* what() const noexcept override { return "CancelledError"; }
};

// True for the cancellation of a session-loop coroutine (ours or Asio's operation_aborted).
bool is_cancellation(const std::exception_ptr& e);

// True for failures that the wrappers catch: std::exception other than a cancellation.
bool is_ordinary_failure(const std::exception_ptr& e);

// Text form of any failure, as it is shown or logged.
std::string error_text(const std::exception_ptr& e);

// The failure's description for a log record: one line "<kind>: <text>" per failure, the
// failures it wraps (a VoiceConversionException's parent, std::nested_exception) first; the
// texts with their control characters escaped, so each failure stays on its line.
std::string error_trace(const std::exception_ptr& e);

// The exact kind's readable name ("quorvel::ValueError").
std::string kind_name(const std::exception& e);

}  // namespace quorvel
