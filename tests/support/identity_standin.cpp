#include "support/identity_standin.h"

#include <stdexcept>

#include "support/test_ca.h"

#ifndef QUORVEL_SOURCE_DIR
#error QUORVEL_SOURCE_DIR must name the source tree
#endif

namespace quorvel::testing {

IdentityStandin::IdentityStandin() : IdentityStandin(kApiKey) {}

IdentityStandin::IdentityStandin(const std::string& api_key) {
  const auto& ca = test_ca();
  _process = std::make_unique<Subprocess>(std::vector<std::string>{
      "/usr/bin/python3", std::string(QUORVEL_SOURCE_DIR) + "/tools/standins/identity_provider.py", "--cert",
      ca.server_cert, "--key", ca.server_key, "--api-key", api_key, "--client-id", kClientId,
      "--client-secret", kClientSecret});
  const auto line = _process->read_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("identity stand-in did not start");
  const auto info = nlohmann::json::parse(*line);
  port = info.at("port");
  drop_port = info.at("drop_port");
  stall_port = info.at("stall_port");
}

IdentityStandin::~IdentityStandin() = default;

std::string IdentityStandin::ca_bundle() const { return test_ca().ca_cert; }

net::HttpSession IdentityStandin::session(int retries) const {
  net::SessionOptions o;
  o.base_url = base();
  o.ca_bundle = ca_bundle();
  o.retries = retries;
  return net::HttpSession(o);
}

nlohmann::json IdentityStandin::control(const std::string& path, const nlohmann::json& body) const {
  net::RequestOptions o;
  if (!body.is_null()) o.data = body.dump();
  const auto r = session().post("/_control/" + path, std::move(o));
  if (r.status_code != 200) throw std::runtime_error("stand-in control " + path + " failed");
  return nlohmann::json::parse(r.text);
}

nlohmann::json IdentityStandin::requests() const { return control("requests"); }
void IdentityStandin::reset() const { control("reset"); }
void IdentityStandin::add_account(const std::string& email, const std::string& password,
                                  bool verified) const {
  control("accounts", {{"email", email}, {"password", password}, {"verified", verified}});
}
void IdentityStandin::set_verified(const std::string& email, bool verified) const {
  control("verify", {{"email", email}, {"verified", verified}});
}
void IdentityStandin::behaviour(const nlohmann::json& b) const { control("behaviour", b); }
nlohmann::json IdentityStandin::mails() const { return control("mails"); }
nlohmann::json IdentityStandin::counters() const { return control("counters"); }
void IdentityStandin::google(const std::string& mode, const std::string& email) const {
  control("google", {{"mode", mode}, {"email", email}});
}
void IdentityStandin::google_token(const std::string& token, const std::string& email) const {
  control("google_token", {{"token", token}, {"email", email}});
}
void IdentityStandin::protection(bool on) const { control("protection", {{"on", on}}); }
void IdentityStandin::account_state(const std::string& email, const nlohmann::json& state) const {
  nlohmann::json body = state;
  body["email"] = email;
  control("account_state", body);
}
void IdentityStandin::fail_next(const std::string& operation, const std::string& reason) const {
  control("fail", {{"op", operation}, {"reason", reason}});
}
nlohmann::json IdentityStandin::account(const std::string& email) const {
  return control("account", {{"email", email}});
}

}  // namespace quorvel::testing
