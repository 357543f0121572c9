#include "foundation/error_display.h"

#include "foundation/log.h"
#include "foundation/scrub.h"

namespace quorvel {

ErrorReporter::~ErrorReporter() = default;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto lg = get_logger("client.exceptions");
  return lg;
}

// One ERROR record: the text, then the failure's trace on the following lines.
void log_failure(const std::string& text, const std::exception_ptr& exc) noexcept {
  try {
    ScopedRecordException attached(exc);
    auto trace = error_trace(exc);
    if (trace.empty())
      QLOG_ERROR(logger(), "{}", scrub_secrets(text));
    else
      QLOG_ERROR(logger(), "{}\n{}", scrub_secrets(text), trace);
  } catch (...) {
    // Logging reports its own failures; nothing more can be done here.
  }
}

void show_for(ErrorReporter& object, const std::string& message, const std::exception_ptr& exc) {
  std::string clean = scrub_secrets(message);
  if (!object._show_error_info) {
    log_failure(clean, exc);
    return;
  }
  try {
    object._show_error_info(clean);
  } catch (...) {
    log_failure("The error printer failed while showing: " + clean, std::current_exception());
    log_failure(clean, exc);
  }
}

void log_only(const std::string& message, const std::exception_ptr& exc) { log_failure(message, exc); }

// The text of one failure, by kind in the wrappers' order. Sets self.errors on the two table
// rows. Returns whether the text is shown (false: logged only).
bool classify(ErrorReporter& self, const std::exception_ptr& exc, std::string& text) {
  try {
    std::rethrow_exception(exc);
  } catch (const HTTPError& e) {
    text = e.what();
    return true;
  } catch (const FirebaseException& e) {
    if (const HTTPError* http = e.http_error()) {
      try {
        auto table = std::make_shared<const FirebaseErrors>(*http);
        text = table->get_message();
        self.errors = std::move(table);
      } catch (...) {
        // A reply that is not in the provider's error form (a proxy's HTML page, say). The
        // record carries the identity failure itself, so crash reports still leave it out.
        log_failure(
            "The identity provider's error reply could not be read: " + error_text(std::current_exception()),
            exc);
        text = FirebaseErrors::default_message;
      }
    } else {
      text = e.what();
    }
    return true;
  } catch (const AnalyticsException& e) {
    text = e.what();
    return false;
  } catch (const VoiceConversionException& e) {
    if (!e.message().empty()) {
      text = e.message();
    } else {
      auto table = std::make_shared<const VoiceConversionErrors>(e.parent_exception());
      text = table->get_message();
      self.errors = std::move(table);
    }
    return e.show_in_gui();
  } catch (const ConnectionError&) {
    text = "Connection error occurred";
    return true;
  } catch (const Timeout&) {
    text = "The request timed out. Check your connection";
    return true;
  } catch (const std::exception& e) {
    text = e.what();
    return true;
  }
}

}  // namespace

void show_message(ErrorReporter& object, const std::string& message) {
  show_for(object, message, std::current_exception());
}

void reraise_exception(ErrorReporter& self, std::exception_ptr exc) {
  if (!is_ordinary_failure(exc)) {
    if (exc) std::rethrow_exception(exc);
    return;
  }
  std::string text;
  bool shown = true;
  try {
    shown = classify(self, exc, text);
  } catch (...) {
    log_failure("A failure could not be displayed: " + error_text(std::current_exception()), exc);
    text = "unknown error";
    shown = true;
  }
  if (shown)
    show_for(self, text, exc);
  else
    log_only(text, exc);
}

}  // namespace quorvel
