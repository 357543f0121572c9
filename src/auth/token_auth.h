// Bearer authorisation of service requests with the identity provider's ID token.
#pragma once

#include <string>

#include "net/http_session.h"

namespace quorvel::auth {

class TokenAuth : public net::AuthBase {
 public:
  explicit TokenAuth(std::string token, std::string auth_scheme = "Bearer")
      : token(std::move(token)), auth_scheme(std::move(auth_scheme)) {}

  // Sets "Authorization" to the scheme, one blank and the token, replacing any header of that
  // name in whatever letter case.
  net::PreparedRequest& operator()(net::PreparedRequest& request) const override {
    request.headers.set("Authorization", auth_scheme + " " + token);
    return request;
  }

  const std::string token;
  const std::string auth_scheme;
};

}  // namespace quorvel::auth
