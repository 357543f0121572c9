// Pieces of the OAuth authorization-code flow for installed applications: PKCE (S256) and a
// one-shot HTTP listener on the loopback address that receives the browser's redirect.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors.h"
#include "net/http_session.h"

namespace quorvel::auth {

// A fresh high-entropy code verifier (86 characters of the unreserved set).
std::string make_code_verifier();
// BASE64URL(SHA-256(verifier)) without padding.
std::string code_challenge_s256(std::string_view verifier);
// A fresh random "state" value.
std::string make_state();

// The port could not be bound because it is in use (or reserved).
class PortInUse : public Error {
 public:
  using Error::Error;
};

class LoopbackRedirectServer {
 public:
  // Listens on 127.0.0.1:port only. Throws PortInUse, or quorvel::Error for other failures.
  explicit LoopbackRedirectServer(int port);
  ~LoopbackRedirectServer();
  LoopbackRedirectServer(const LoopbackRedirectServer&) = delete;
  LoopbackRedirectServer& operator=(const LoopbackRedirectServer&) = delete;

  int port() const { return _port; }

  // Serves connections until a GET of "/" with a query arrives, and gives that query; the
  // connection stays open for answer(). Every other request is answered 404. None when the
  // time runs out first.
  std::optional<net::Params> wait_for_redirect(std::chrono::milliseconds timeout);
  // Answers the pending redirect with a plain-text page and closes its connection.
  void answer(int status, std::string_view body);

 private:
  int _fd = -1;
  int _pending = -1;
  int _port = 0;
};

}  // namespace quorvel::auth
