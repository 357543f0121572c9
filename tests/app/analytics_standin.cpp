#include "app/analytics_standin.h"

#include <stdexcept>

#include "net/http_session.h"
#include "support/test_ca.h"

#ifndef QUORVEL_SOURCE_DIR
#error QUORVEL_SOURCE_DIR must name the source tree
#endif

namespace quorvel::testing {

AnalyticsStandin::AnalyticsStandin() {
  const auto& ca = test_ca();
  _process = std::make_unique<Subprocess>(std::vector<std::string>{
      "/usr/bin/python3", std::string(QUORVEL_SOURCE_DIR) + "/tools/standins/analytics.py", "--cert",
      ca.server_cert, "--key", ca.server_key});
  // The wait is bounded, so a script that prints nothing within 20 seconds becomes an exception
  // instead of a hang.
  const auto line = _process->read_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("analytics stand-in did not start");
  port = nlohmann::json::parse(*line).at("port");
}

AnalyticsStandin::~AnalyticsStandin() = default;

std::string AnalyticsStandin::ca_bundle() const { return test_ca().ca_cert; }

nlohmann::json AnalyticsStandin::control(const std::string& op, const nlohmann::json& body) const {
  net::SessionOptions o;
  o.base_url = "https://" + host();
  o.ca_bundle = ca_bundle();
  o.total_timeout = std::chrono::seconds(10);
  net::RequestOptions r;
  // A null body leaves the POST without data; mode() passes an object, in which an omitted reply
  // is sent as null.
  if (!body.is_null()) r.data = body.dump();
  const auto reply = net::HttpSession(o).post("/_control/" + op, std::move(r));
  if (reply.status_code != 200) throw std::runtime_error("analytics stand-in control " + op + " failed");
  return nlohmann::json::parse(reply.text);
}

nlohmann::json AnalyticsStandin::requests() const { return control("requests"); }
void AnalyticsStandin::reset() const { control("reset"); }
void AnalyticsStandin::mode(const std::string& mode, const nlohmann::json& reply) const {
  control("mode", {{"mode", mode}, {"reply", reply}});
}

void AnalyticsStandin::release() const { control("release"); }

std::optional<std::string> header_of(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request.at("headers")) {
    const std::string key = h.at(0);
    // The first match wins when a header is repeated.
    if (net::iequals(key, name)) return h.at(1).get<std::string>();
  }
  return std::nullopt;
}

}  // namespace quorvel::testing
