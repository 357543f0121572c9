#include "auth/firebase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "foundation/errors.h"
#include "support/identity_standin.h"

namespace quorvel::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IdentityStandin;
using namespace std::chrono_literals;

constexpr const char* kEmail = "user@example.com";
constexpr const char* kPassword = "Secret-Pass1";

class AuthFirebase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin = new IdentityStandin(); }
  static void TearDownTestSuite() { delete standin; }
  void SetUp() override { standin->reset(); }

  std::unique_ptr<Firebase> account(int port = 0, std::chrono::milliseconds total = 30s) {
    FirebaseOptions o;
    const std::string base = "https://localhost:" + std::to_string(port ? port : standin->port);
    o.endpoints = rest::Endpoints{base, base, base};
    o.session.ca_bundle = standin->ca_bundle();
    o.session.total_timeout = total;
    auto f = std::make_unique<Firebase>(o);
    // The printer captures the fixture, so the returned client must not be used after the test
    // object is gone.
    f->set_err_info_printer([this](const std::string& m) { printed.push_back(m); });
    return f;
  }
  // Registration needs an address that no earlier test has used, because accounts outlive a reset.
  // The counter is static and gives u1, u2 and so on across the whole run.
  static std::string fresh_email() {
    static int n = 0;
    return "u" + std::to_string(++n) + "@example.com";
  }

  std::vector<std::string> printed;
  static IdentityStandin* standin;
};
IdentityStandin* AuthFirebase::standin = nullptr;

TEST_F(AuthFirebase, ReadsTheEmbeddedConfiguration) {
  const auto f = account();
  EXPECT_EQ(f->config()["apiKey"], IdentityStandin::kApiKey);
  // The constructor itself throws for a missing or unparsable configuration, so no half-configured
  // client can exist.
  for (const char* bad : {":/configs/missing.json", ":/configs/broken.json"}) {
    FirebaseOptions o;
    o.config_path = bad;
    EXPECT_ANY_THROW(Firebase{o}) << bad;
  }
}

// Without a sign-in, refresh_token reports false while the other three calls throw. All four stop
// before the network, which the empty request list proves.
TEST_F(AuthFirebase, NothingBeforeSignIn) {
  const auto f = account();
  EXPECT_FALSE(f->token());
  EXPECT_FALSE(f->email());
  EXPECT_FALSE(f->uid());
  EXPECT_FALSE(f->expiresIn());
  EXPECT_THROW(f->check_email_verification(), Error);
  EXPECT_THROW(f->resend_email_verification(), Error);
  EXPECT_THROW(f->delete_user_account(), Error);
  EXPECT_FALSE(f->refresh_token());
  EXPECT_TRUE(standin->requests().empty());
}

TEST_F(AuthFirebase, RegisterSendsVerificationMail) {
  const auto f = account();
  // The passwords are compared locally, so a mismatch costs no request.
  EXPECT_FALSE(f->register_user(kEmail, kPassword, "secret-pass1"));  // differs in case only
  EXPECT_THAT(printed, ElementsAre("Password mismatch"));
  EXPECT_TRUE(standin->requests().empty());

  const auto email = fresh_email();
  EXPECT_TRUE(f->register_user(email, kPassword, kPassword));
  EXPECT_EQ(f->email(), email);
  EXPECT_TRUE(f->token());
  EXPECT_EQ(f->expiresIn(), "3600");
  EXPECT_FALSE(f->errors);
  EXPECT_EQ(standin->mails(), nlohmann::json::array({{"VERIFY_EMAIL", email}}));
}

TEST_F(AuthFirebase, RegisterWhoseMailFailsKeepsTheNewAccount) {
  const auto f = account();
  // The list is consumed in order: the account creation passes, then the mail request gets the
  // 500. The call returns false although the account exists and its record is kept.
  standin->behaviour(nlohmann::json::parse(R"([{"mode": "pass"}, {"mode": "html500"}])"));
  const auto email = fresh_email();
  EXPECT_FALSE(f->register_user(email, kPassword, kPassword));
  EXPECT_EQ(f->email(), email);
  ASSERT_EQ(printed.size(), 1u);
}

TEST_F(AuthFirebase, LoginAdmitsOnlyVerifiedAddresses) {
  standin->add_account(kEmail, kPassword, false);
  const auto f = account();
  // Each refused login sends another mail, so the count goes 1, then 2.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_FALSE(f->login_user(kEmail, kPassword));
    EXPECT_EQ(printed.back(), "Click on verification link we just sent to your email and try again");
    EXPECT_EQ(standin->mails().size(), static_cast<size_t>(attempt));
    EXPECT_TRUE(f->token());  // the sign-in reply stays
  }
  // This check runs on the token kept from the refused login; with no record it would throw
  // instead of returning false.
  EXPECT_FALSE(f->check_email_verification());
  standin->set_verified(kEmail, true);
  EXPECT_TRUE(f->check_email_verification());
  printed.clear();
  EXPECT_TRUE(f->login_user(kEmail, kPassword));
  EXPECT_TRUE(printed.empty());
  EXPECT_FALSE(f->errors);
  EXPECT_EQ(f->email(), kEmail);
  EXPECT_EQ(f->uid(), standin->account(kEmail)["localId"]);
}

TEST_F(AuthFirebase, FailedLoginLeavesNoRecord) {
  standin->add_account(kEmail, kPassword, true);
  const auto f = account();
  ASSERT_TRUE(f->login_user(kEmail, kPassword));
  // The failed attempt must also clear the record left by the successful login before it, or the
  // client would still appear signed in.
  EXPECT_FALSE(f->login_user(kEmail, "wrong"));
  EXPECT_FALSE(f->token());
  EXPECT_FALSE(f->email());
  EXPECT_THAT(printed, ElementsAre("Wrong password"));
  ASSERT_TRUE(f->errors);
  EXPECT_EQ(f->errors->get(),
            nlohmann::ordered_json::parse(R"([{"error": "INVALID_PASSWORD", "message": "Wrong password"}])"));
}

// Every failure reaches the printer as one sentence, and none carries a secret.
TEST_F(AuthFirebase, FailureMessages) {
  standin->add_account(kEmail, kPassword, true);
  struct Case {
    const char* name;
    nlohmann::json behaviour;
    int port;  // 0: the stand-in
    std::chrono::milliseconds total;
    const char* email;
    const char* message;
  };
  // Wraps a service error body in a scripted status 400 reply.
  const auto error_body = [](const char* body) {
    return nlohmann::json{{"mode", "error"}, {"status", 400}, {"body", nlohmann::json::parse(body)}};
  };
  // The code is recognised even with the " : x" suffix after it, and the bad key is found through
  // the reason in details, since its message says only "bad". In the slow case a 3.5 s reply meets
  // a total limit of 1200 ms.
  const Case cases[] = {
      {"no account", nullptr, 0, 30s, "none@example.com", "There is no account corresponding to this email"},
      {"too many", error_body(R"({"error": {"code": 400, "message": "TOO_MANY_ATTEMPTS_TRY_LATER : x"}})"), 0,
       30s, kEmail, "Too many attempts, try again later or reset password"},
      {"bad key",
       error_body(
           R"({"error": {"code": 400, "message": "bad", "details": [{"reason": "API_KEY_INVALID"}]}})"),
       0, 30s, kEmail, "Internal error, use proper key"},
      {"no connection", nullptr, -1, 30s, kEmail, "Connection error occurred"},
      {"slow",
       {{"mode", "slow"}, {"seconds", 3.5}},
       0,
       1200ms,
       kEmail,
       "The request timed out. Check your connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printed.clear();
    if (!c.behaviour.is_null()) standin->behaviour(c.behaviour);
    // A negative port must be replaced here, because account() would put -1 into the address as it
    // stands.
    const auto f = account(c.port < 0 ? standin->drop_port : c.port, c.total);
    EXPECT_FALSE(f->login_user(c.email, kPassword));
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], c.message);
  }
}

TEST_F(AuthFirebase, NoSecretInMessagesOrLogs) {
  standin->add_account(kEmail, kPassword, true);
  const auto f = account();
  ASSERT_TRUE(f->login_user(kEmail, kPassword));
  const auto token = *f->token();
  const auto refresh = (*f->authdata())["refreshToken"].get<std::string>();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Each round begins with a good login because the wrong password at its end clears the record,
  // and refresh_token sends nothing without one.
  for (const bool printer : {true, false}) {
    if (!printer) f->set_err_info_printer(nullptr);  // the messages go to the log
    f->login_user(kEmail, kPassword);
    standin->behaviour({{"mode", "html500"}});
    f->refresh_token();
    standin->behaviour({{"mode", "drop"}});
    f->reset_password(kEmail);
    f->login_user(kEmail, "Wrong-Secret9");
  }
  const auto out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  // Only the first round has a printer: the failed refresh, reset and login give one message each,
  // and the good login gives none.
  EXPECT_EQ(printed.size(), 3u);
  for (const auto& text : {out, ::testing::PrintToString(printed)}) {
    for (const std::string& secret : {std::string(IdentityStandin::kApiKey), std::string("Wrong-Secret9"),
                                      std::string(kPassword), token, refresh})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

TEST_F(AuthFirebase, RefreshMergesTheNewTokens) {
  standin->add_account(kEmail, kPassword, true);
  const auto f = account();
  ASSERT_TRUE(f->login_user(kEmail, kPassword));
  // A copy is needed, since the refresh changes the record.
  const auto before = *f->authdata();
  EXPECT_TRUE(f->refresh_token());
  const auto& after = *f->authdata();
  EXPECT_NE(after["idToken"], before["idToken"]);
  EXPECT_NE(after["refreshToken"], before["refreshToken"]);
  // The refresh reply names the user userId; it is merged beside the login's localId, so email and
  // uid still answer.
  EXPECT_EQ(after["userId"], before["localId"]);
  EXPECT_EQ(f->expiresIn(), "3600");
  EXPECT_EQ(f->email(), kEmail);
  EXPECT_EQ(f->uid(), before["localId"]);
  EXPECT_TRUE(f->check_email_verification());  // the new ID token works
}

TEST_F(AuthFirebase, SocialSignInWithAnyTokenCharacters) {
  // These characters have meaning in form encoding: an unescaped & would end the value at "d", and
  // + would be read as a space.
  const std::string token = "ya29.a0+b/c=d&e";
  standin->google_token(token, "g@example.com");
  const auto f = account();
  EXPECT_TRUE(f->login_social_user(token, "google.com", "http://localhost"));  // unverified is fine
  EXPECT_EQ(f->email(), "g@example.com");
  // Registering with a token whose account already exists succeeds too.
  EXPECT_TRUE(f->register_social_user(token, "google.com", "http://localhost"));
  EXPECT_FALSE(f->login_social_user("unknown", "google.com", "http://localhost"));
  EXPECT_THAT(printed, ElementsAre("unknown error"));
}

TEST_F(AuthFirebase, DeletionSendsOnceAndForgetsTheAccount) {
  standin->add_account(kEmail, kPassword, true);
  const auto f = account();
  ASSERT_TRUE(f->login_user(kEmail, kPassword));
  // Clears the login from the request list, so the count below covers the deletion alone.
  standin->reset();
  standin->behaviour({{"mode", "drop"}});
  EXPECT_THROW(f->delete_user_account(), ConnectionError);
  EXPECT_EQ(standin->requests().size(), 1u);  // the deletion has no retries
  // A failed deletion keeps the record, so the caller can try again, as the next step does.
  EXPECT_TRUE(f->token());

  standin->reset();
  // Taken before the deletion, which clears the record, to build the expected body.
  const auto token = *f->token();
  EXPECT_EQ(f->delete_user_account()["kind"], "identitytoolkit#DeleteAccountResponse");
  const auto reqs = standin->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/identitytoolkit/v3/relyingparty/deleteAccount");
  EXPECT_EQ(reqs[0]["query"], std::string("key=") + IdentityStandin::kApiKey);
  EXPECT_EQ(reqs[0]["body"], R"({"idToken": ")" + token + R"("})");
  EXPECT_TRUE(standin->account(kEmail).empty());
  EXPECT_FALSE(f->token());
  EXPECT_THROW(f->resend_email_verification(), Error);
}

TEST_F(AuthFirebase, SignOutForgetsTheRecord) {
  standin->add_account(kEmail, kPassword, true);
  const auto f = account();
  ASSERT_TRUE(f->login_user(kEmail, kPassword));
  f->sign_out();
  EXPECT_FALSE(f->token());
  // Empties the request list, so any request made after sign-out would show.
  standin->reset();
  EXPECT_FALSE(f->refresh_token());
  EXPECT_THROW(f->delete_user_account(), Error);
  EXPECT_TRUE(standin->requests().empty());
}

}  // namespace
}  // namespace quorvel::auth
