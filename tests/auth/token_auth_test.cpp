#include "auth/token_auth.h"

#include <gtest/gtest.h>

#include "support/identity_standin.h"

namespace quorvel::auth {
namespace {

TEST(AuthTokenAuth, SetsExactlyOneAuthorizationHeader) {
  struct Case {
    const char* token;
    const char* scheme;
    const char* existing;  // header already on the request, or null
    const char* expected;
  };
  const Case cases[] = {
      {"abc.def", nullptr, nullptr, "Bearer abc.def"}, {"", nullptr, nullptr, "Bearer "},
      {"tok", nullptr, "authorization", "Bearer tok"}, {"tok", nullptr, "AUTHORIZATION", "Bearer tok"},
      {"tok", "Token", "Authorization", "Token tok"},
  };
  for (const auto& c : cases) {
    net::PreparedRequest r;
    r.headers.set("Accept", "*/*");
    // An old value is planted in varying letter case, so a replacement that compared names exactly
    // would leave two headers.
    if (c.existing) r.headers.add(c.existing, "old");
    // Without a scheme the one-argument constructor runs, which covers the default "Bearer".
    const TokenAuth auth = c.scheme ? TokenAuth(c.token, c.scheme) : TokenAuth(c.token);
    auto& out = auth(r);
    EXPECT_EQ(&out, &r);
    EXPECT_EQ(r.headers.count("Authorization"), 1u);
    EXPECT_EQ(*r.headers.get("authorization"), c.expected);
    EXPECT_EQ(r.headers.count("Accept"), 1u);
  }
}

TEST(AuthTokenAuth, OnTheWire) {
  testing::IdentityStandin standin;
  net::SessionOptions so;
  so.base_url = standin.base();
  so.ca_bundle = standin.ca_bundle();
  // A session-wide header competes with the request's own auth, which must win.
  so.headers.set("authorization", "stale");
  net::HttpSession s(so);
  net::RequestOptions o;
  o.auth = std::make_shared<TokenAuth>("id-token-1");
  s.get("/echo", std::move(o));
  const auto reqs = standin.requests();
  ASSERT_EQ(reqs.size(), 1u);
  int n = 0;
  for (const auto& h : reqs[0]["headers"])
    if (net::iequals(h[0].get<std::string>(), "authorization")) {
      // Counting across letter cases catches a stale duplicate that differs only in spelling.
      ++n;
      EXPECT_EQ(h[1], "Bearer id-token-1");
    }
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace quorvel::auth
