#include "auth/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "auth/fake_browser.h"
#include "foundation/error_display.h"
#include "foundation/errors.h"
#include "support/identity_standin.h"

namespace quorvel::auth {
namespace {

using ::testing::ElementsAre;
using testing::FakeBrowser;
using testing::IdentityStandin;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr const char* kEmail = "hub.user@example.com";
constexpr const char* kPassword = "Hub-Secret1";

// The settings are written once, before any hub exists, and stay in place for the whole suite.
// Each test starts with one verified password account and an approving Google account.
class AuthHub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin = new IdentityStandin();
    // The production constructor finds the stand-in through the settings.
    for (const char* name : {"QUORVEL_IDENTITY_BASE", "QUORVEL_SECURE_TOKEN_BASE", "QUORVEL_ACCOUNTS_BASE"})
      ::setenv(name, standin->base().c_str(), 1);
    ::setenv("QUORVEL_CA_BUNDLE", standin->ca_bundle().c_str(), 1);
    ::setenv("QUORVEL_GOOGLE_AUTH_URI", (standin->base() + "/o/oauth2/auth").c_str(), 1);
    ::setenv("QUORVEL_GOOGLE_TOKEN_URI", (standin->base() + "/token").c_str(), 1);
  }
  static void TearDownTestSuite() { delete standin; }
  void SetUp() override {
    standin->reset();
    standin->google("approve", "g.hub@example.com");
    standin->add_account(kEmail, kPassword, true);
  }

  // Gives every page its own list in printed, so a test sees both the text and the page it went
  // to. The printers hold a pointer to the fixture, so a hub must not be used after its test ends.
  void install_printers(AuthorizationHub& hub) {
    auto printer = [this](const char* key) {
      return [this, key](const std::string& m) { printed[key].push_back(m); };
    };
    // The five printers are told apart by position alone; swapping two would file messages under
    // the wrong page.
    hub.set_error_printers(printer("login"), printer("signup"), printer("social_login"),
                           printer("social_signup"), printer("reset_pwd"));
  }
  std::unique_ptr<AuthorizationHub> hub() {
    auto h = std::make_unique<AuthorizationHub>();
    install_printers(*h);
    return h;
  }
  std::unique_ptr<AuthorizationHub> google_hub(FakeBrowser& browser) {
    AuthorizationHubOptions o;
    o.google.opener = browser.opener();
    o.google.first_port = 0;
    o.google.timeout = 20s;
    // Spreads test processes over ports 18001 to 38000 so that parallel runs seldom meet. For
    // example, process 45321 starts at 18001 + 5321 = 23322.
    o.google.first_port = 18001 + static_cast<int>(::getpid() % 20000);
    auto h = std::make_unique<AuthorizationHub>(o);
    install_printers(*h);
    return h;
  }

  // Messages by page. Reading a page with [] creates an empty entry, so a test that expects the
  // whole map to be empty must not look up a page first.
  std::map<std::string, std::vector<std::string>> printed;
  static IdentityStandin* standin;
};
IdentityStandin* AuthHub::standin = nullptr;

TEST_F(AuthHub, PrintersMustComeFirst) {
  // Built directly rather than through hub(), so no printers are set. The login has to throw
  // before it sends anything.
  AuthorizationHub h;
  EXPECT_THROW(h.login(kEmail, kPassword), Error);
  EXPECT_TRUE(standin->requests().empty());
  EXPECT_FALSE(h.logged());
  EXPECT_EQ(h.errors(), nlohmann::ordered_json::array());
}

TEST_F(AuthHub, LoginLogoutAndLoginAgain) {
  auto h = hub();
  ASSERT_TRUE(h->login(kEmail, kPassword));
  EXPECT_TRUE(h->logged());
  EXPECT_EQ(h->username(), kEmail);
  EXPECT_TRUE(h->token());
  // The lifetime is kept as text, in seconds, not as a number.
  EXPECT_EQ(h->expiresIn(), "3600");
  h->logout();
  EXPECT_FALSE(h->logged());
  EXPECT_FALSE(h->username());
  EXPECT_FALSE(h->token());
  // Nothing can act on the account that signed out.
  standin->reset();
  EXPECT_THROW(h->resend_email(), Error);
  EXPECT_THROW(h->is_email_verified(), Error);
  h->refresh_token();
  EXPECT_FALSE(h->token());
  EXPECT_TRUE(standin->requests().empty());
  // The account is not added again after the reset, so this login also relies on reset() leaving
  // registered accounts in place.
  ASSERT_TRUE(h->login(kEmail, kPassword));
  EXPECT_EQ(h->username(), kEmail);
  EXPECT_THAT(printed, IsEmpty());
}

TEST_F(AuthHub, FailedSignInsAfterASuccessfulOne) {
  auto h = hub();
  ASSERT_TRUE(h->login(kEmail, kPassword));
  // A failed login does not fall back to the earlier session: user, token and signed-in state are
  // all dropped.
  EXPECT_FALSE(h->login(kEmail, "wrong"));
  EXPECT_FALSE(h->logged());
  EXPECT_FALSE(h->token());
  EXPECT_FALSE(h->username());
  EXPECT_EQ(h->errors()[0]["error"], "INVALID_PASSWORD");

  standin->add_account("unverified@example.com", kPassword, false);
  // Here the password is right but the address is unverified. The call reports failure yet keeps
  // the user name and token.
  EXPECT_FALSE(h->login("unverified@example.com", kPassword));
  EXPECT_EQ(h->username(), "unverified@example.com");
  EXPECT_TRUE(h->token());
  EXPECT_THAT(
      printed["login"],
      ElementsAre("Wrong password", "Click on verification link we just sent to your email and try again"));
}

// Every reason the provider sends on these calls reaches the user as a sentence of its own,
// never as "unknown error".
TEST_F(AuthHub, ProviderReasonsReachTheUserAsTheirOwnSentence) {
  using Hub = AuthorizationHub;
  // The sentence the user reads and the reason recorded with it.
  struct Seen {
    std::string message, reason;
  };
  // Indexing an empty array is not valid, so a missing reason becomes a placeholder that fails the
  // comparison with a readable text.
  auto first_reason = [](const nlohmann::ordered_json& errors) {
    return errors.empty() ? std::string("<no reason>") : errors[0]["error"].get<std::string>();
  };
  // The login page's printer.
  auto login_page = [&, this](Hub& h, const std::string& email, const std::string& password) {
    // The printer's last message is paired with the first recorded reason, so a row checks what
    // the user reads and what the code can act on.
    EXPECT_FALSE(h.login(email, password));
    return Seen{printed["login"].empty() ? std::string("<nothing printed>") : printed["login"].back(),
                first_reason(h.errors())};
  };
  // A refresh has no page: its failure is only recorded.
  auto after_refresh = [&, this](Hub& h) {
    h.refresh_token();
    EXPECT_THAT(printed, IsEmpty());
    return Seen{h.errors().empty() ? std::string("<no reason>") : h.errors()[0]["message"].get<std::string>(),
                first_reason(h.errors())};
  };
  // A deletion throws; its page shows the failure through the display path.
  auto after_delete = [&](Hub& h) {
    // A fresh reporter plays the page. falseonfail() turns the exception from delete_user() into a
    // false result, a displayed message and an entry in the reporter's own errors, not the hub's.
    ErrorReporter page;
    std::string shown = "<nothing shown>";
    page._show_error_info = [&](const std::string& m) { shown = m; };
    EXPECT_FALSE(falseonfail(page, [&] { h.delete_user(); }));
    EXPECT_TRUE(h.logged()) << "a refused deletion leaves the sign-in";
    return Seen{shown, page.errors ? first_reason(page.errors->get()) : std::string("<no reason>")};
  };
  // The account's state at the stand-in.
  auto account = [](const char* state) {
    return [state] { standin->account_state(kEmail, nlohmann::json::parse(state)); };
  };
  // One provider refusal: how to bring it about, which path shows it, and the reason and sentence
  // expected.
  struct Row {
    const char* name;
    bool signed_in;  // signed in before the arrangement
    std::function<void()> arrange;
    std::function<Seen(Hub&)> shown;
    const char* reason;
    const char* message;
  };
  // In the rows that fail getAccountInfo, the password step succeeds and the lookup that follows
  // it is refused, so login has to handle errors from its second request too.
  const Row rows[] = {
      {"protected sign-in, wrong password", false, [] { standin->protection(true); },
       [&](Hub& h) { return login_page(h, kEmail, "wrong"); }, "INVALID_LOGIN_CREDENTIALS",
       "Wrong email or password"},
      {"protected sign-in, unknown address", false, [] { standin->protection(true); },
       [&](Hub& h) { return login_page(h, "nobody@example.com", kPassword); }, "INVALID_LOGIN_CREDENTIALS",
       "Wrong email or password"},
      {"sign-in to a disabled account", false, account(R"({"disabled": true})"),
       [&](Hub& h) { return login_page(h, kEmail, kPassword); }, "USER_DISABLED",
       "This account has been disabled"},
      {"sign-in, the new token refused", false,
       [] { standin->fail_next("getAccountInfo", "INVALID_ID_TOKEN"); },
       [&](Hub& h) { return login_page(h, kEmail, kPassword); }, "INVALID_ID_TOKEN",
       "Your session is no longer valid, please sign in again"},
      {"sign-in, the account gone meanwhile", false,
       [] { standin->fail_next("getAccountInfo", "USER_NOT_FOUND"); },
       [&](Hub& h) { return login_page(h, kEmail, kPassword); }, "USER_NOT_FOUND",
       "This account no longer exists"},
      {"sign-in, the new token expired", false, [] { standin->fail_next("getAccountInfo", "TOKEN_EXPIRED"); },
       [&](Hub& h) { return login_page(h, kEmail, kPassword); }, "TOKEN_EXPIRED",
       "Your session has expired, please sign in again"},
      {"refresh, token unknown", true, [] { standin->fail_next("/v1/token", "INVALID_REFRESH_TOKEN"); },
       after_refresh, "INVALID_REFRESH_TOKEN", "Your session is no longer valid, please sign in again"},
      {"refresh, sessions revoked", true, account(R"({"revoked": true})"), after_refresh, "TOKEN_EXPIRED",
       "Your session has expired, please sign in again"},
      {"refresh, account disabled", true, account(R"({"disabled": true})"), after_refresh, "USER_DISABLED",
       "This account has been disabled"},
      {"refresh, account removed", true, account(R"({"removed": true})"), after_refresh, "USER_NOT_FOUND",
       "This account no longer exists"},
      {"deletion, sign-in too old", true, account(R"({"stale": true})"), after_delete,
       "CREDENTIAL_TOO_OLD_LOGIN_AGAIN", "For your security, please sign in again and retry"},
      {"deletion, account removed", true, account(R"({"removed": true})"), after_delete, "USER_NOT_FOUND",
       "This account no longer exists"},
      {"deletion, sessions revoked", true, account(R"({"revoked": true})"), after_delete, "TOKEN_EXPIRED",
       "Your session has expired, please sign in again"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    standin->reset();
    standin->add_account(kEmail, kPassword, true);
    printed.clear();
    auto h = hub();
    if (r.signed_in) {
      ASSERT_TRUE(h->login(kEmail, kPassword));
    }
    // Has to follow the login: a disabled or removed account could not have signed in to begin
    // with.
    r.arrange();
    const Seen seen = r.shown(*h);
    EXPECT_EQ(seen.message, r.message);
    EXPECT_EQ(seen.reason, r.reason);
  }
}

TEST_F(AuthHub, RegisterRoutesToTheSignupPrinter) {
  auto h = hub();
  // The two passwords differ only in letter case, so the comparison is exact. It is made locally,
  // before any request goes out.
  EXPECT_FALSE(h->register_("new@example.com", kPassword, "hub-secret1"));
  EXPECT_THAT(printed["signup"], ElementsAre("Password mismatch"));
  EXPECT_TRUE(standin->requests().empty());
  EXPECT_TRUE(h->register_("new@example.com", kPassword, kPassword));
  EXPECT_TRUE(h->logged());
  EXPECT_FALSE(h->is_email_verified());
  standin->set_verified("new@example.com", true);
  // The flag changed at the provider with no new sign-in, so the answer is asked for each time and
  // not remembered from registration.
  EXPECT_TRUE(h->is_email_verified());
}

TEST_F(AuthHub, RefreshFailureKeepsTheTokenAndCallsNoPrinter) {
  auto h = hub();
  ASSERT_TRUE(h->login(kEmail, kPassword));
  const auto token = h->token();
  // Affects one request only: the first refresh fails and keeps the old token, and the second goes
  // through and replaces it.
  standin->behaviour({{"mode", "html500"}});
  h->refresh_token();
  EXPECT_EQ(h->token(), token);
  EXPECT_THAT(printed, IsEmpty());
  h->refresh_token();
  EXPECT_NE(h->token(), token);
  EXPECT_EQ(h->expiresIn(), "3600");
}

TEST_F(AuthHub, ResetPasswordLeavesTheSignInState) {
  auto h = hub();
  ASSERT_TRUE(h->login(kEmail, kPassword));
  const auto token = h->token();
  EXPECT_TRUE(h->reset_password(kEmail));
  // The unknown address is the one that prints; the successful reset before it leaves the printer
  // untouched.
  EXPECT_FALSE(h->reset_password("none@example.com"));
  EXPECT_THAT(printed["reset_pwd"], ElementsAre("There is no account corresponding to this email"));
  EXPECT_TRUE(h->logged());
  EXPECT_EQ(h->token(), token);
  EXPECT_EQ(h->username(), kEmail);
}

TEST_F(AuthHub, DeleteUser) {
  auto h = hub();
  ASSERT_TRUE(h->login(kEmail, kPassword));
  standin->behaviour({{"mode", "html500"}});
  EXPECT_THROW(h->delete_user(), FirebaseException);
  EXPECT_TRUE(h->logged());
  EXPECT_TRUE(h->token());
  h->delete_user();
  EXPECT_FALSE(h->logged());
  EXPECT_FALSE(h->token());
  EXPECT_FALSE(h->username());
  // The inner holder must forget the token as well, or later calls could still act for the deleted
  // account.
  EXPECT_FALSE(h->firebase().token());
  EXPECT_TRUE(standin->account(kEmail).empty());
}

TEST_F(AuthHub, GoogleSignInOnAWorkerThread) {
  FakeBrowser browser(*standin);
  auto h = google_hub(browser);
  // Declared before the thread so that it outlives the callback that fills it.
  std::promise<ThreadResult<bool>> result;
  ::testing::internal::CaptureStdout();
  ThreadWithReturnValue<bool> t([&] { return h->login_with_google(); },
                                [&](const ThreadResult<bool>& r) { result.set_value(r); });
  t.start();
  // Blocks until the callback has delivered the result, which shows that it runs without waiting
  // for join().
  const auto r = result.get_future().get();
  t.join();
  ::testing::internal::GetCapturedStdout();
  // Stops here on failure, because the next line dereferences a value that exists only for a
  // successful result.
  ASSERT_TRUE(r.ok()) << r.error_message;
  EXPECT_TRUE(*r.value);
  EXPECT_TRUE(h->logged());
  EXPECT_EQ(h->username(), "g.hub@example.com");
  EXPECT_EQ(h->auth_provider(), "google.com");
  EXPECT_THAT(printed, IsEmpty());

  // Lets the first browser visit finish before the same fake browser serves the second flow.
  // Registering with an account that has already signed in also succeeds.
  browser.wait();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(h->register_with_google());
  ::testing::internal::GetCapturedStdout();
}

TEST_F(AuthHub, RefusedGoogleSignInArrivesAsAFailedResult) {
  standin->google("deny");
  FakeBrowser browser(*standin);
  auto h = google_hub(browser);
  ::testing::internal::CaptureStdout();
  ThreadWithReturnValue<bool> t([&] { return h->login_with_google(); });
  t.start();
  // With no callback given, join() hands over the result, and the exception from the worker
  // arrives as its error text.
  const auto r = t.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error_message, "The Google sign-in was refused (access_denied)");
  EXPECT_FALSE(h->logged());
  // The provider name is set although the sign-in was refused, so it does not prove that anybody
  // is signed in; logged() does.
  EXPECT_EQ(h->auth_provider(), "google.com");
  EXPECT_THAT(printed, IsEmpty());
}

TEST_F(AuthHub, ProviderFailureAfterGoogleGoesToTheSocialPrinter) {
  FakeBrowser browser(*standin);
  auto h = google_hub(browser);
  // The consent page and the code exchange pass; the credential exchange is refused.
  standin->behaviour(nlohmann::json::parse(R"([{"mode": "pass"}, {"mode": "pass"},
      {"mode": "error", "status": 400, "body": {"error": {"code": 400, "message": "EMAIL_EXISTS"}}}])"));
  ::testing::internal::CaptureStdout();
  // Unlike a refusal inside the Google flow, which throws, a refusal by the identity provider
  // returns false and prints on the social sign-up page.
  EXPECT_FALSE(h->register_with_google());
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed["social_signup"],
              ElementsAre("The email address is already in use by another account"));
}

}  // namespace
}  // namespace quorvel::auth
