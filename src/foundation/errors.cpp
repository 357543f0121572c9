#include "foundation/errors.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quorvel {

namespace {
std::string http_error_text(const std::string& status_text, const std::optional<std::string>& body) {
  if (!body) return status_text;
  return status_text + " - " + *body;
}
}  // namespace

HTTPError::HTTPError(std::string status_text, int status, std::string url, std::optional<std::string> body)
    : Error(http_error_text(status_text, body)),
      _status_text(std::move(status_text)),
      _status(status),
      _url(std::move(url)),
      _body(std::move(body)) {}

ConnectionClosed::ConnectionClosed(std::optional<int> code, std::string reason)
    : Error(code ? "received " + std::to_string(*code) + (reason.empty() ? "" : " (" + reason + ")")
                 : std::string("no close frame received or sent")),
      _code(code),
      _reason(std::move(reason)) {}

FirebaseException::FirebaseException(HTTPError detailed) : Error(detailed.what()), _arg(std::move(detailed)) {}

FirebaseException::FirebaseException(std::string message) : Error(message), _arg(std::move(message)) {}

AnalyticsException::AnalyticsException(HTTPError detailed) : Error(detailed.what()), _arg(std::move(detailed)) {}

VoiceConversionException::VoiceConversionException(std::exception_ptr parent_exception, std::string message,
                                                   bool show_in_gui)
    : Error(message),
      _parent_exception(std::move(parent_exception)),
      _message(std::move(message)),
      _show_in_gui(show_in_gui) {}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const CancelledError&) {
    return true;
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool is_ordinary_failure(const std::exception_ptr& e) {
  if (!e || is_cancellation(e)) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string error_text(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace quorvel
