/*
 * Composes the failures' texts and answers questions about a failure held in an exception_ptr.
 * Such a pointer can't be inspected directly, so the functions that take one rethrow it and let
 * the order of the catch clauses sort it by type. The constructors fix what() at once, and
 * error_text and error_trace later read it.
 */
#include "foundation/errors.h"

#include <cxxabi.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "foundation/escape.h"
#include "foundation/scrub.h"

namespace quorvel {

namespace {
// Scrubbing applies to the composed what() text only. body() keeps the reply as given, since
// FirebaseErrors parses it as JSON.
std::string http_error_text(const std::string& status_text, const std::optional<std::string>& body) {
  if (!body) return scrub_secrets(status_text);
  return scrub_secrets(status_text + " - " + *body);
}
}  // namespace

// The base is initialised before the members, so the text is built from the parameters before they
// are moved from. The constructors below rely on the same order.
HTTPError::HTTPError(std::string status_text, int status, std::string url, std::optional<std::string> body)
    : Error(http_error_text(status_text, body)),
      _status_text(std::move(status_text)),
      _status(status),
      _url(std::move(url)),
      _body(std::move(body)) {}

// Code 1013 with reason "busy" reads "received 1013 (busy)", or "sent 1013 (busy)" when we closed.
// Without a code the text leaves the reason out, though reason() still returns it unescaped.
ConnectionClosed::ConnectionClosed(std::optional<int> code, std::string reason, bool sent)
    : Error(code ? (sent ? "sent " : "received ") + std::to_string(*code) +
                       (reason.empty() ? "" : " (" + escape_control(reason) + ")")
                 : std::string("no close frame received or sent")),
      _code(code),
      _reason(std::move(reason)),
      _sent(sent) {}

FirebaseException::FirebaseException(HTTPError detailed)
    : Error(detailed.what()), _arg(std::move(detailed)) {}

FirebaseException::FirebaseException(std::string message) : Error(message), _arg(std::move(message)) {}

AnalyticsException::AnalyticsException(HTTPError detailed)
    : Error(detailed.what()), _arg(std::move(detailed)) {}

// The parent doesn't enter what(), which is empty when no message is given; error_trace is where
// the parent's text appears.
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

// Cancellation has to be ruled out first: CancelledError and Asio's system_error both derive from
// std::exception and would match the catch below.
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

std::string kind_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If demangling
  // fails, the raw type name is returned.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

namespace {
// Recurses into the cause before writing its own line, so the innermost failure comes first.
// Depths 0 to 16 are written; anything deeper becomes "...", which bounds the recursion on long
// chains.
void append_trace(const std::exception_ptr& e, std::string& out, int depth) {
  if (!e) return;
  if (depth > 16) {
    out += "...\n";
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::exception_ptr inner;
    if (auto vce = dynamic_cast<const VoiceConversionException*>(&ex)) inner = vce->parent_exception();
    // A VoiceConversionException's parent takes precedence; a nested exception is followed only
    // when there is no parent.
    if (!inner) {
      if (auto nested = dynamic_cast<const std::nested_exception*>(&ex)) inner = nested->nested_ptr();
    }
    if (inner) {
      append_trace(inner, out, depth + 1);
      out += "\nThe above exception was the direct cause of the following exception:\n\n";
    }
    out += kind_name(ex);
    out += ": ";
    // Failures often quote what a peer sent; the trace's own line breaks stay, theirs do not.
    out += escape_control(ex.what());
    out += "\n";
  } catch (...) {
    out += "unknown failure\n";
  }
}
}  // namespace

// Drops the final line break, so a record doesn't end in an empty line, and scrubs the joined
// trace once at the end.
std::string error_trace(const std::exception_ptr& e) {
  std::string out;
  append_trace(e, out, 0);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return scrub_secrets(out);
}

}  // namespace quorvel
