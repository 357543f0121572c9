// Usage events of the signed-in user (sign-in, sign-up, conversion start and stop) posted to
// the analytics endpoint on the runner's workers; a failure is only logged.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "foundation/error_display.h"
#include "net/http_session.h"

namespace quorvel::session {
class QtClient;
}

namespace quorvel::app {

class QuorvelApplication;
class QtAsyncRunner;

// "<system>-<release>-<machine>-<processor>-<pointer width>bit", blanks as underscores,
// empty parts dropped.
std::string platform_description();

class AnalyticsListener : public QObject, public ErrorReporter {
  Q_OBJECT
 public:
  AnalyticsListener(QuorvelApplication* app, QtAsyncRunner* runner);

  void set_error_printer(std::function<void(const std::string&)> printer);
  void show_analytics_info(const std::string& text);

  void login_event();
  void signup_event();
  void start_conversion_event();
  void stop_conversion_event();

  QuorvelApplication* app = nullptr;
  session::QtClient* client = nullptr;
  std::shared_ptr<net::HttpSession> async_session;
  std::string url;
  std::string platform;
  QtAsyncRunner* runner = nullptr;

  // The endpoint's id of the latest conversion start, once its reply has come; none before.
  std::optional<nlohmann::ordered_json> session_id() const;

 private:
  // Builds the request now, sends it on a worker and, back on this thread, checks the reply and
  // hands it to accepted; finished runs after every outcome.
  void send(const char* method, const char* path, nlohmann::ordered_json body,
            std::function<void(const net::Response&)> accepted, std::function<void()> finished = {});
  // One conversion start event and the stop that belongs to it: the stop goes out with this
  // start's id once its reply is in, whatever other starts do meanwhile.
  struct Conversion {
    bool replied = false;
    bool stopped = false;
    std::optional<nlohmann::ordered_json> id;
  };
  void send_stop(const Conversion& conversion);

  std::shared_ptr<Conversion> _latest;  // the latest start; none before the first
};

}  // namespace quorvel::app
