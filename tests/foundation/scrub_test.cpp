/*
 * Runs scrub_secrets over URLs, form bodies, JSON texts, header lines and prose, and compares
 * whole strings, so a leaked value and a damaged neighbour both fail.
 */
#include "foundation/scrub.h"

#include <gtest/gtest.h>

using namespace quorvel;

// Names match in either case but as whole names: Key is masked, monkey and tokens are not. A word
// in the value position is no name, so grant_type=refresh_token stays, and the numeric JSON member
// code keeps its 400.
TEST(ScrubSecrets, RemovesCredentialValuesOnly) {
  struct Row {
    const char* in;
    const char* out;
  };
  // An escaped quote does not end a JSON value, so the x after it goes too. With no value to hide,
  // as in token= or a lone Bearer, no *** is added.
  const Row rows[] = {
      {"wss://svc.example/ws?token=eyJ.abc.def", "wss://svc.example/ws?token=***"},
      {"https://id.example/v1/accounts:signUp?key=AIzaSy_123-x",
       "https://id.example/v1/accounts:signUp?key=***"},
      {"https://h/p?a=1&Key=s3cr3t&b=2", "https://h/p?a=1&Key=***&b=2"},
      {"https://h/p?ACCESS_TOKEN=a#frag", "https://h/p?ACCESS_TOKEN=***#frag"},
      {"http://127.0.0.1:5000/?state=st&code=4/0Ab&scope=email",
       "http://127.0.0.1:5000/?state=st&code=***&scope=email"},
      {"grant_type=refresh_token&refresh_token=AMf-vB", "grant_type=refresh_token&refresh_token=***"},
      {"client_id=abc&client_secret=GOCSPX-1&id_token=x.y.z", "client_id=abc&client_secret=***&id_token=***"},
      {"idToken=a&refreshToken=b&password=hunter2", "idToken=***&refreshToken=***&password=***"},
      {R"({"email": "a@b.c", "password": "hunter2", "returnSecureToken": true})",
       R"({"email": "a@b.c", "password": "***", "returnSecureToken": true})"},
      {R"({"idToken":"ey.J\"x","refreshToken": "r"})", R"({"idToken":"***","refreshToken": "***"})"},
      {R"({"error": {"code": 400, "message": "EMAIL_EXISTS"}})",
       R"({"error": {"code": 400, "message": "EMAIL_EXISTS"}})"},
      {"Authorization: Bearer eyJ.abc\r\nHost: h", "Authorization: ***\r\nHost: h"},
      {"authorization:Basic dXNlcjpwYXNz", "authorization:***"},
      {R"({'Authorization': 'Bearer eyJ.abc'})", R"({'Authorization': 'Bearer ***'})"},
      {"sent with bearer abc.def, then failed", "sent with bearer ***, then failed"},
      // Not credentials.
      {"errorcode=5 monkey=1 tokens=3", "errorcode=5 monkey=1 tokens=3"},
      {"grant_type=authorization_code", "grant_type=authorization_code"},
      {"Bearer", "Bearer"},
      {"", ""},
      {"token=", "token="},
      {"a stream of ünïcödé", "a stream of ünïcödé"},
  };
  // The input is printed because every row fails on this same line.
  for (const auto& r : rows) EXPECT_EQ(scrub_secrets(r.in), r.out) << r.in;
}
