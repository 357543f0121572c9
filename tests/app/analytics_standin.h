// The recording HTTPS stand-in (tools/standins/analytics.py) as a test fixture: started on a free
// 127.0.0.1 port with a test-CA certificate, controlled over HTTPS, ended by PID.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/process.h"

namespace quorvel::testing {

class AnalyticsStandin {
 public:
  AnalyticsStandin();
  ~AnalyticsStandin();

  std::string host() const { return "localhost:" + std::to_string(port); }
  std::string base() const { return "https://" + host() + "/events"; }  // QUORVEL_ANALYTICS_BASE
  std::string ca_bundle() const;

  // Recorded requests, oldest first: {"method", "path", "headers": [[name, value]...], "body"}.
  nlohmann::json requests() const;
  void reset() const;
  // "ok" (with reply, when given), "500", "nonjson", "never", "partial" or "hold_first"
  // (conversion starts answered {"id": n}, the first one only after release()).
  void mode(const std::string& mode, const nlohmann::json& reply = nullptr) const;
  void release() const;

  int port = 0;

 private:
  nlohmann::json control(const std::string& op, const nlohmann::json& body = nullptr) const;
  std::unique_ptr<Subprocess> _process;
};

// The value of a recorded header, or none.
std::optional<std::string> header_of(const nlohmann::json& request, const std::string& name);

}  // namespace quorvel::testing
