#include "support/conversion_standin.h"

#include <signal.h>

#include <cstdlib>
#include <stdexcept>

#include "support/test_ca.h"

#ifndef QUORVEL_SOURCE_DIR
#error QUORVEL_SOURCE_DIR must name the source tree
#endif

namespace quorvel::testing {

ConversionStandin::ConversionStandin() : ConversionStandin(Options{}) {}

ConversionStandin::ConversionStandin(Options options) {
  const auto& ca = test_ca();
  _turn = std::make_unique<test::TurnServer>();
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(QUORVEL_SOURCE_DIR) + "/tools/standins/conversion_service.py",
                                   "--cert", ca.server_cert, "--key", ca.server_key, "--turn", _turn->url(),
                                   "--turn-username", test::TurnServer::kUsername,
                                   std::string("--turn-credential=") + test::TurnServer::kPassword};
  for (const auto& t : options.tokens) {
    argv.push_back("--token");
    argv.push_back(t);
  }
  if (!options.identity_base.empty()) {
    argv.insert(argv.end(), {"--identity-base", options.identity_base, "--identity-key", options.identity_key,
                             "--identity-ca", ca.ca_cert});
  }
  _process = std::make_unique<Subprocess>(argv);
  const auto line = _process->read_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("conversion stand-in did not start");
  _port = nlohmann::json::parse(*line).at("port");
  if (options.set_environment) {
    set_env("QUORVEL_SERVICE_HOST", host());
    set_env("QUORVEL_TURN_HOST", turn_host());
    set_env("QUORVEL_TURN_USER", turn_user());
    set_env("QUORVEL_TURN_CREDENTIAL", turn_credential());
    set_env("QUORVEL_CA_BUNDLE", ca_bundle());
  }
}

ConversionStandin::~ConversionStandin() {
  for (const auto& [name, value] : _saved_env) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  _process.reset();
  _turn.reset();
}

void ConversionStandin::set_env(const char* name, const std::string& value) {
  if (!_saved_env.count(name)) {
    const char* old = std::getenv(name);
    _saved_env[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  setenv(name, value.c_str(), 1);
}

std::string ConversionStandin::ca_bundle() const { return test_ca().ca_cert; }

std::string ConversionStandin::turn_host() const { return "127.0.0.1:" + std::to_string(_turn->port()); }

net::HttpSession ConversionStandin::session(int retries) const {
  net::SessionOptions o;
  o.base_url = base();
  o.ca_bundle = ca_bundle();
  o.retries = retries;
  return net::HttpSession(o);
}

nlohmann::json ConversionStandin::control(const std::string& op, const nlohmann::json& body,
                                          std::chrono::milliseconds timeout) const {
  net::RequestOptions o;
  if (!body.is_null()) o.data = body.dump();
  o.timeout = timeout;
  const auto r = session().post("/_control/" + op, std::move(o));
  if (r.status_code != 200) throw std::runtime_error("conversion stand-in control " + op + " failed");
  return nlohmann::json::parse(r.text);
}

void ConversionStandin::plan(const nlohmann::json& plan) const { control("plan", plan); }
void ConversionStandin::default_plan(const nlohmann::json& plan) const { control("default_plan", plan); }
void ConversionStandin::add_tokens(const std::vector<std::string>& tokens) const {
  control("tokens", {{"tokens", tokens}});
}
void ConversionStandin::settings_reply(const nlohmann::json& reply) const {
  control("settings", reply.is_null() ? nlohmann::json::object() : reply);
}
nlohmann::json ConversionStandin::connections() const { return control("connections"); }
nlohmann::json ConversionStandin::requests() const { return control("requests"); }
void ConversionStandin::drop() const { control("drop"); }
void ConversionStandin::reset() const { control("reset"); }

std::optional<nlohmann::json> ConversionStandin::wait_for(const std::string& event, std::optional<int> index,
                                                          double timeout_seconds) const {
  nlohmann::json body = {{"event", event}, {"timeout", timeout_seconds}};
  if (index) body["index"] = *index;
  const auto limit = std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000)) + std::chrono::seconds(10);
  const auto r = control("wait", body, limit);
  if (!r.at("ok").get<bool>()) return std::nullopt;
  return r.at("connection");
}

void ConversionStandin::kill_service() {
  if (_process && _process->pid() > 0) kill(_process->pid(), SIGKILL);
  if (_process) _process->stop();  // reaps it
}

}  // namespace quorvel::testing
