#include "auth/identity_rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "auth/jwt.h"
#include "foundation/error_tables.h"
#include "foundation/errors.h"
#include "support/identity_standin.h"
#include "support/rsa_key.h"

namespace quorvel::auth::rest {
namespace {

using ::testing::HasSubstr;
using testing::IdentityStandin;
using namespace std::chrono_literals;

class AuthIdentityRest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin = new IdentityStandin(); }
  static void TearDownTestSuite() { delete standin; }
  void SetUp() override { standin->reset(); }

  // The three services live on different hosts in production; here one address serves them all,
  // and the paths tell them apart.
  static Endpoints endpoints(int port) {
    const std::string base = "https://localhost:" + std::to_string(port);
    return {base, base, base};
  }
  static Firebase holder(int port = 0, std::chrono::milliseconds total = 30s,
                         const std::string& key = IdentityStandin::kApiKey) {
    net::SessionOptions so;
    so.ca_bundle = standin->ca_bundle();
    so.total_timeout = total;
    return initialize({{"apiKey", key}, {"authDomain", "x"}}, endpoints(port ? port : standin->port), so);
  }
  static IdentityStandin* standin;
};
IdentityStandin* AuthIdentityRest::standin = nullptr;

// Looks through the recorded name and value pairs without regard to case, as HTTP header names
// require. The first match wins, and a header that was not sent gives an empty string.
std::string header(const nlohmann::json& req, const std::string& name) {
  for (const auto& h : req["headers"])
    if (net::iequals(h[0].get<std::string>(), name)) return h[1];
  return {};
}

TEST_F(AuthIdentityRest, EveryOperationSendsItsPathKeyAndExactBody) {
  // One operation and the request it must produce. A path that begins with a slash is complete;
  // any other is appended to the common prefix, so "verifyPassword" becomes
  // "/identitytoolkit/v3/relyingparty/verifyPassword".
  struct Case {
    const char* name;
    std::function<void(const Auth&)> call;
    const char* path;
    const char* body;
  };
  const std::string rp = "/identitytoolkit/v3/relyingparty/";
  const Case cases[] = {
      {"sign-in", [](const Auth& a) { a.sign_in_with_email_and_password("a@b.c", "pw"); }, "verifyPassword",
       R"({"email": "a@b.c", "password": "pw", "returnSecureToken": true})"},
      {"sign-in, non-ASCII",
       [](const Auth& a) { a.sign_in_with_email_and_password("j\xc3\xb6@b.c", "\xf0\x9f\x98\x80"); },
       "verifyPassword",
       R"({"email": "j\u00f6@b.c", "password": "\ud83d\ude00", "returnSecureToken": true})"},
      {"sign-up", [](const Auth& a) { a.create_user_with_email_and_password("a@b.c", "pw"); },
       "signupNewUser", R"({"email": "a@b.c", "password": "pw", "returnSecureToken": true})"},
      {"refresh", [](const Auth& a) { a.refresh("rt"); }, "/v1/token",
       R"({"grantType": "refresh_token", "refreshToken": "rt"})"},
      {"account info", [](const Auth& a) { a.get_account_info("it"); }, "getAccountInfo",
       R"({"idToken": "it"})"},
      {"verification mail", [](const Auth& a) { a.send_email_verification("it"); }, "getOobConfirmationCode",
       R"({"requestType": "VERIFY_EMAIL", "idToken": "it"})"},
      {"reset mail", [](const Auth& a) { a.send_password_reset_email("a@b.c"); }, "getOobConfirmationCode",
       R"({"requestType": "PASSWORD_RESET", "email": "a@b.c"})"},
      {"social", [](const Auth& a) { a.social_signup("ya29.a&b=c+d/e", "google.com", "http://localhost"); },
       "verifyAssertion",
       R"({"postBody": "access_token=ya29.a%26b%3Dc%2Bd%2Fe&providerId=google.com", "requestUri": "http://localhost", "returnSecureToken": true, "returnIdpCredential": true})"},
      {"reset code", [](const Auth& a) { a.verify_password_reset_code("oob", "np"); }, "resetPassword",
       R"({"oobCode": "oob", "newPassword": "np"})"},
      {"custom token", [](const Auth& a) { a.sign_in_with_custom_token("tk"); }, "verifyCustomToken",
       R"({"returnSecureToken": true, "token": "tk"})"},
      {"change password", [](const Auth& a) { a.change_password("it", "np"); }, "/v1/accounts:update",
       R"({"idToken": "it", "password": "np", "returnSecureToken": false})"},
      {"change password, token", [](const Auth& a) { a.change_password("it", "np", true); },
       "/v1/accounts:update", R"({"idToken": "it", "password": "np", "returnSecureToken": true})"},
  };
  // A single holder serves all cases, which also shows that one call leaves nothing behind that
  // alters the next request.
  const auto h = holder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the request log so that the single entry expected below belongs to this case.
    standin->reset();
    try {
      c.call(h.auth());
    } catch (const FirebaseException&) {
      // Most calls are refused for made-up tokens; only the request is looked at here.
    }
    const auto reqs = standin->requests();
    // Exactly one request: neither a refusal nor a success may trigger a follow-up call. It also
    // guards the indexing below.
    ASSERT_EQ(reqs.size(), 1u);
    const std::string path = c.path[0] == '/' ? c.path : rp + c.path;
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], path);
    // The key travels in the query and is the whole of it; the bodies above do not contain it.
    EXPECT_EQ(reqs[0]["query"], std::string("key=") + IdentityStandin::kApiKey);
    EXPECT_EQ(header(reqs[0], "content-type"), "application/json; charset=UTF-8");
    EXPECT_EQ(reqs[0]["body"], c.body);
  }
}

TEST_F(AuthIdentityRest, RefreshKeepsOnlyThreeEntries) {
  standin->add_account("r@example.com", "secret1", true);
  // The holder is a temporary that is gone after this statement, so the object kept here has to
  // work without it.
  const auto a = holder().auth();
  const auto session = a.sign_in_with_email_and_password("r@example.com", "secret1");
  const auto r = a.refresh(session["refreshToken"]);
  ASSERT_EQ(r.size(), 3u);
  // Walks the reply in stored order, so the test fixes the sequence of the three entries as well
  // as their names.
  auto it = r.begin();
  EXPECT_EQ((it++).key(), "userId");
  EXPECT_EQ((it++).key(), "idToken");
  EXPECT_EQ((it++).key(), "refreshToken");
  // The refresh names the user userId while the sign-in calls it localId; both must hold the same
  // identifier.
  EXPECT_EQ(r["userId"], session["localId"]);
  EXPECT_NE(r["idToken"], session["idToken"]);
}

// The provider checks the flag's JSON type: the text "false" is refused, a boolean accepted.
TEST_F(AuthIdentityRest, ChangedPasswordIsAcceptedAndSignsIn) {
  standin->add_account("c@example.com", "secret1", true);
  const auto a = holder().auth();
  // The rounds build on each other: the first changes secret1 to secret2, the second changes
  // secret2 to secret3. Running them in another order would fail at the sign-in.
  for (const bool token : {false, true}) {
    SCOPED_TRACE(token);
    const std::string old_password = token ? "secret2" : "secret1";
    const std::string new_password = token ? "secret3" : "secret2";
    // A new session for each round, because the change needs an ID token obtained with the
    // password now in force.
    const auto session = a.sign_in_with_email_and_password("c@example.com", old_password);
    const auto reply = a.change_password(session["idToken"], new_password, token);
    EXPECT_EQ(reply["email"], "c@example.com");
    EXPECT_NO_THROW(a.sign_in_with_email_and_password("c@example.com", new_password));
  }
}

// The status is 200, so nothing fails at the HTTP level. The reply has both tokens but no user
// identifier, and refresh() must reject it instead of returning a partial result.
TEST_F(AuthIdentityRest, RefreshReplyWithoutItsFieldsFails) {
  standin->behaviour(
      {{"mode", "error"}, {"status", 200}, {"body", {{"id_token", "x"}, {"refresh_token", "y"}}}});
  EXPECT_THROW(holder().auth().refresh("rt"), ValueError);
}

// Error replies, with and without "details", reach the caller unparsed; the error table
// turns them into the user's message.
TEST_F(AuthIdentityRest, ErrorRepliesCarryTheBodyToTheErrorTable) {
  standin->add_account("known@example.com", "secret1", true);
  struct Case {
    const char* name;
    std::function<void(const Auth&)> call;
    const char* key;
    const char* message;
  };
  // The last row sends a made-up Google token whose error has no entry of its own, so it shows the
  // table's fallback text.
  const Case cases[] = {
      {"no account", [](const Auth& a) { a.sign_in_with_email_and_password("none@example.com", "x"); },
       nullptr, "There is no account corresponding to this email"},
      {"wrong password", [](const Auth& a) { a.sign_in_with_email_and_password("known@example.com", "x"); },
       nullptr, "Wrong password"},
      {"empty password", [](const Auth& a) { a.sign_in_with_email_and_password("known@example.com", ""); },
       nullptr, "Empty password"},
      {"exists", [](const Auth& a) { a.create_user_with_email_and_password("known@example.com", "secret1"); },
       nullptr, "The email address is already in use by another account"},
      {"bad email", [](const Auth& a) { a.create_user_with_email_and_password("nobody", "secret1"); },
       nullptr, "The email address is badly formatted"},
      {"weak", [](const Auth& a) { a.create_user_with_email_and_password("new@example.com", "123"); },
       nullptr, "The password must be 6 characters long or more"},
      {"bad key (details)", [](const Auth& a) { a.send_password_reset_email("known@example.com"); },
       "wrong-key", "Internal error, use proper key"},
      {"invalid token", [](const Auth& a) { a.get_account_info("nope"); }, nullptr,
       "Your session is no longer valid, please sign in again"},
      {"unknown code", [](const Auth& a) { a.social_signup("nope", "google.com", "http://localhost"); },
       nullptr, "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = holder(0, 30s, c.key ? c.key : IdentityStandin::kApiKey);
    try {
      c.call(h.auth());
      ADD_FAILURE() << "no error";
    } catch (const FirebaseException& e) {
      // The HTTP error is optional on the exception, and so is its body, so both are asserted
      // before they are dereferenced.
      ASSERT_TRUE(e.http_error());
      EXPECT_EQ(e.http_error()->status(), 400);
      ASSERT_TRUE(e.http_error()->body());
      const auto reqs = standin->requests();
      EXPECT_EQ(FirebaseErrors(*e.http_error()).get_message(), c.message);
      // The request address carries the key, so this makes sure that the exception text does not
      // repeat it.
      EXPECT_EQ(std::string(e.what()).find(c.key ? c.key : IdentityStandin::kApiKey), std::string::npos);
    }
  }
}

TEST_F(AuthIdentityRest, ErrorBodyIsKeptVerbatim) {
  const std::string body = R"({"error": {"code": 400, "message": "TOO_MANY_ATTEMPTS_TRY_LATER : wait"}})";
  standin->behaviour({{"mode", "error"}, {"status", 400}, {"body", nlohmann::json::parse(body)}});
  try {
    holder().auth().sign_in_with_email_and_password("a@b.c", "x");
    ADD_FAILURE();
  } catch (const FirebaseException& e) {
    EXPECT_EQ(*e.http_error()->body(), body);
    // The text after the colon is the provider's own addition; the table still finds the entry by
    // the code in front of it.
    EXPECT_EQ(FirebaseErrors(*e.http_error()).get_message(),
              "Too many attempts, try again later or reset password");
  }
  // An HTML answer such as a gateway might send. Despite the mode's name the status is 502, and
  // the body has to be kept although it is not JSON.
  standin->behaviour({{"mode", "html500"}});
  try {
    holder().auth().sign_in_with_email_and_password("a@b.c", "x");
    ADD_FAILURE();
  } catch (const FirebaseException& e) {
    EXPECT_EQ(e.http_error()->status(), 502);
    EXPECT_THAT(*e.http_error()->body(), HasSubstr("Bad Gateway"));
  }
}

TEST_F(AuthIdentityRest, ConnectionsAreRetriedThreeTimesSentRequestsNever) {
  // The counter keeps running across tests, so the difference is taken instead of the absolute
  // value.
  const int before = standin->counters()["drop_accepts"];
  EXPECT_THROW(holder(standin->drop_port).auth().get_account_info("t"), ConnectionError);
  // One first attempt and three retries make four accepted connections.
  EXPECT_EQ(standin->counters()["drop_accepts"].get<int>() - before, 4);

  // Four drops are queued so that up to three repeats would fail the same way and show up in the
  // log. A single recorded request therefore proves that nothing was sent twice.
  for (int i = 0; i < 4; ++i) standin->behaviour({{"mode", "drop"}});
  EXPECT_THROW(holder().auth().get_account_info("t"), ConnectionError);
  EXPECT_EQ(standin->requests().size(), 1u);
}

TEST_F(AuthIdentityRest, SlowReplyTimesOut) {
  // The reply takes 3.5 s against a total limit of 1.2 s, so the client gives up first. The lone
  // request in the log shows that a timeout is not retried either.
  standin->behaviour({{"mode", "slow"}, {"seconds", 3.5}});
  EXPECT_THROW(holder(0, 1200ms).auth().get_account_info("t"), Timeout);
  EXPECT_EQ(standin->requests().size(), 1u);
}

TEST_F(AuthIdentityRest, CustomTokenSignedForTheServiceAccount) {
  const auto key = testing::make_rsa_key();
  auto h = holder();
  // Without service account credentials there is nothing to sign with, which has to be reported as
  // a ValueError.
  EXPECT_THROW(h.auth().create_custom_token("u1"), ValueError);
  h.credentials = ServiceAccountCredentials{"sa@proj.iam.example", key.private_pem};
  // Covers both forms of the token: extra claims given, and an empty object, which must leave the
  // "claims" entry out altogether.
  for (const bool with_claims : {false, true}) {
    const auto token = with_claims
                           ? h.auth().create_custom_token("u1", nlohmann::ordered_json{{"tier", "pro"}})
                           : h.auth().create_custom_token("u1", nlohmann::ordered_json::object());
    // The token has three parts joined by dots. The signature covers everything before the last
    // dot, and the claims lie between the two.
    const auto d1 = token.find('.'), d2 = token.rfind('.');
    EXPECT_TRUE(
        testing::verify_rs256(key.public_pem, token.substr(0, d2), base64url_decode(token.substr(d2 + 1))));
    const auto claims = nlohmann::json::parse(base64url_decode(token.substr(d1 + 1, d2 - d1 - 1)));
    EXPECT_EQ(claims["iss"], "sa@proj.iam.example");
    EXPECT_EQ(claims["sub"], "sa@proj.iam.example");
    // The provider's identifier, not the address of the accounts host in use.
    EXPECT_EQ(claims["aud"].get<std::string>(),
              "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit");
    EXPECT_EQ(claims["uid"], "u1");
    EXPECT_EQ(claims.contains("claims"), with_claims);
    // Expiry is one hour after issue, and checking the difference keeps the test independent of
    // the clock.
    EXPECT_EQ(claims["exp"].get<long long>() - claims["iat"].get<long long>(), 3600);
  }
  // Signing is done locally; the network is first used by the sign-in that follows.
  EXPECT_TRUE(standin->requests().empty());
  // The stand-in, served from its own address, takes the token as the provider would.
  const auto session = h.auth().sign_in_with_custom_token(h.auth().create_custom_token("u1"));
  EXPECT_TRUE(session.contains("idToken"));
}

TEST(AuthIdentityRestConfig, KeyRequiredAndBasesAreSettings) {
  // A configuration without apiKey is refused at once, before any request is attempted.
  EXPECT_THROW(initialize({{"authDomain", "x"}}), ValueError);
  ::unsetenv("QUORVEL_IDENTITY_BASE");
  ::unsetenv("QUORVEL_SECURE_TOKEN_BASE");
  ::unsetenv("QUORVEL_ACCOUNTS_BASE");
  auto e = Endpoints::from_settings();
  EXPECT_EQ(e.relying_party, "https://www.googleapis.com");
  EXPECT_EQ(e.secure_token, "https://securetoken.googleapis.com");
  EXPECT_EQ(e.accounts, "https://identitytoolkit.googleapis.com");
  ::setenv("QUORVEL_IDENTITY_BASE", "https://localhost:1", 1);
  ::setenv("QUORVEL_SECURE_TOKEN_BASE", "https://localhost:2", 1);
  ::setenv("QUORVEL_ACCOUNTS_BASE", "https://localhost:3", 1);
  // The settings are read at each call, so values changed after the first read take effect here.
  e = Endpoints::from_settings();
  EXPECT_EQ(e.relying_party + e.secure_token + e.accounts,
            "https://localhost:1https://localhost:2https://localhost:3");
  // The key is placed in the address as it stands: the slash and the plus sign are not
  // percent-encoded.
  EXPECT_EQ(relying_party_url(e, "verifyPassword", "k/+"),
            "https://localhost:1/identitytoolkit/v3/relyingparty/verifyPassword?key=k/+");
}

}  // namespace
}  // namespace quorvel::auth::rest
