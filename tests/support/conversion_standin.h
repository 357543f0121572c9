// The conversion-service stand-in (tools/standins/conversion_service.py) with its own coturn, as
// a test fixture: HTTPS and WSS on a free 127.0.0.1 port with a test-CA certificate, the media
// through the relay only. While it lives, the process environment points the client's service
// and relay settings at it (the earlier values come back when it ends). Everything is ended by
// PID.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "net/http_session.h"
#include "support/process.h"
#include "support/turn_server.h"

namespace quorvel::testing {

class ConversionStandin {
 public:
  // The bearer token the stand-in accepts from the start.
  static constexpr const char* kToken = "standin-id-token.0123456789abcdef";

  struct Options {
    std::vector<std::string> tokens = {kToken};
    // Also accept the ID tokens this identity provider knows (IdentityStandin::base(), kApiKey).
    std::string identity_base;
    std::string identity_key;
    bool set_environment = true;
  };

  ConversionStandin();
  explicit ConversionStandin(Options options);
  ~ConversionStandin();
  ConversionStandin(const ConversionStandin&) = delete;
  ConversionStandin& operator=(const ConversionStandin&) = delete;

  int port() const { return _port; }
  std::string host() const { return "localhost:" + std::to_string(_port); }  // QUORVEL_SERVICE_HOST
  std::string base() const { return "https://" + host(); }
  std::string ws_url(const std::string& token) const { return "wss://" + host() + "/ws?token=" + token; }
  std::string ca_bundle() const;  // QUORVEL_CA_BUNDLE
  std::string turn_host() const;  // "127.0.0.1:<port>", so that "turn:" + host names the relay
  std::string turn_url() const { return "turn:" + turn_host(); }
  std::string turn_user() const { return test::TurnServer::kUsername; }
  std::string turn_credential() const { return test::TurnServer::kPassword; }
  net::HttpSession session(int retries = 0) const;

  // Control and records (see the stand-in's description for plans and records).
  void plan(const nlohmann::json& plan) const;  // for the next connection; a list: one each
  void default_plan(const nlohmann::json& plan) const;
  void add_tokens(const std::vector<std::string>& tokens) const;
  // {"json": obj} or {"status": n, "body": "raw", "content_type": "..."}; {} restores the built-in.
  void settings_reply(const nlohmann::json& reply) const;
  nlohmann::json connections() const;  // every signalling connection's record, oldest first
  nlohmann::json requests() const;     // every HTTP request outside the control paths
  size_t connection_count() const { return connections().size(); }
  // The record of connection index once it had the event ("open", "settings", "offer", "answer",
  // "connected", "media", "closed", "failed"); none on time-out. Without an index: the newest
  // connection, or the first one when there is none yet.
  std::optional<nlohmann::json> wait_for(const std::string& event, std::optional<int> index = std::nullopt,
                                         double timeout_seconds = 10.0) const;
  void drop() const;   // every open connection dropped without a closing handshake
  void reset() const;  // records, plans and the settings reply back to the start

  // The service vanishes at once (SIGKILL): its connections and media end without a word.
  void kill_service();
  // The relay vanishes at once.
  void stop_turn() { _turn->stop(); }
  void pause_turn() { _turn->pause(); }  // the relay stops answering
  void resume_turn() { _turn->resume(); }

 private:
  nlohmann::json control(const std::string& op, const nlohmann::json& body = nullptr,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  void set_env(const char* name, const std::string& value);

  std::unique_ptr<test::TurnServer> _turn;
  std::unique_ptr<Subprocess> _process;
  int _port = 0;
  std::map<std::string, std::optional<std::string>> _saved_env;
};

}  // namespace quorvel::testing
