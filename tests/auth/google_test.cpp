#include "auth/google.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "auth/fake_browser.h"
#include "auth/oauth_loopback.h"
#include "support/identity_standin.h"

namespace quorvel::auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;
using ::testing::HasSubstr;
using testing::IdentityStandin;
using ::testing::StartsWith;

// A fixed verifier and its known challenge pin the S256 transform: SHA-256 of the verifier text,
// then base64url without padding, which gives 43 characters.
TEST(AuthPkce, Rfc7636AppendixB) {
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AuthPkce, FreshVerifiersAndStates) {
  const auto a = make_code_verifier(), b = make_code_verifier();
  EXPECT_NE(a, b);
  // 43 to 128 characters from the unreserved set is what PKCE allows for a verifier; a server may
  // refuse anything outside it.
  EXPECT_GE(a.size(), 43u);
  EXPECT_LE(a.size(), 128u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
            std::string::npos);
  EXPECT_NE(make_state(), make_state());
}

// A port P such that P and P + 1 are free on the loopback address just now.
int free_port_pair() {
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0 and the kernel picks an unused port, which getsockname()
    // then writes back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    ::close(fd);
    try {
      // Binding both ports through the real server class proves the pair is usable. The two probes
      // are destroyed on return, so the caller finds the ports free again; if either is taken, the
      // next round tries another port.
      LoopbackRedirectServer p0(port), p1(port + 1);
      return port;
    } catch (const Error&) {
    }
  }
  throw std::runtime_error("no free port pair");
}

class AuthGoogle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin = new IdentityStandin(); }
  static void TearDownTestSuite() { delete standin; }
  void SetUp() override {
    standin->reset();
    standin->google("approve");
  }

  nlohmann::json client_config(const std::string& secret = IdentityStandin::kClientSecret) const {
    return {{"installed",
             {{"client_id", IdentityStandin::kClientId},
              {"project_id", "standin"},
              {"auth_uri", standin->base() + "/o/oauth2/auth"},
              {"token_uri", standin->base() + "/token"},
              {"auth_provider_x509_cert_url", standin->base() + "/certs"},
              {"client_secret", secret},
              {"redirect_uris", {"http://localhost"}}}}};
  }
  GoogleAuthOptions options(FakeBrowser& browser, int first_port) const {
    GoogleAuthOptions o;
    o.opener = browser.opener();
    o.first_port = first_port;
    o.timeout = 20s;
    o.session.ca_bundle = standin->ca_bundle();
    return o;
  }
  static IdentityStandin* standin;
};
IdentityStandin* AuthGoogle::standin = nullptr;

// Leaves first_port at its default and runs no flow, so the test does not depend on port 8001
// being free on the machine.
TEST_F(AuthGoogle, FirstPortIs8001) {
  FakeBrowser b(*standin);
  GoogleAuthOptions o;
  o.opener = b.opener();
  GoogleAuth g(client_config(), o);
  EXPECT_EQ(g.port(), 8001);
  EXPECT_EQ(GoogleAuth::scopes(),
            (std::vector<std::string>{"openid", "https://www.googleapis.com/auth/userinfo.email",
                                      "https://www.googleapis.com/auth/userinfo.profile"}));
}

TEST_F(AuthGoogle, BrowserFlowGivesTheAccessToken) {
  FakeBrowser b(*standin);
  // The browser also asks for this path, as real ones do. It must get a 404 without ending the
  // wait for the redirect.
  b.stray_path = "/favicon.ico";
  const int port = free_port_pair();
  GoogleAuth g(client_config(), options(b, port));
  ::testing::internal::CaptureStdout();
  const auto token = g.get_access_token();
  const auto out = ::testing::internal::GetCapturedStdout();
  // The browser side has to finish before its recorded statuses and page text are compared.
  b.wait();
  EXPECT_THAT(token, StartsWith("ya29.standin/"));
  EXPECT_THAT(out, StartsWith("Please visit this URL: " + b.last_url + "\n"));
  EXPECT_EQ(b.stray_status, 404);
  EXPECT_EQ(b.page_status, 200);
  EXPECT_EQ(b.page_text, "The auth flow is complete; you may close this window.");
  EXPECT_EQ(g.port(), port);

  // Everything after the question mark is parsed, then copied into a map so that parameters can be
  // looked up in any order.
  const auto query = net::parse_query(b.last_url.substr(b.last_url.find('?') + 1));
  std::map<std::string, std::string> q(query.begin(), query.end());
  EXPECT_EQ(q["redirect_uri"], "http://localhost:" + std::to_string(port) + "/");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["scope"],
            "openid https://www.googleapis.com/auth/userinfo.email "
            "https://www.googleapis.com/auth/userinfo.profile");
  // The exchange carried the verifier that matches the challenge (the stand-in checks it).
  const auto reqs = standin->requests();
  // One request for the consent page and one for the token, so index 1 is the exchange. The
  // assertion stops the test before a missing entry is indexed.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["path"], "/token");
  EXPECT_THAT(reqs[1]["body"].get<std::string>(), HasSubstr("code_verifier="));
}

TEST_F(AuthGoogle, PortTakenMovesOnAndNextCallStartsThere) {
  FakeBrowser b(*standin);
  const int port = free_port_pair();
  GoogleAuth g(client_config(), options(b, port));
  {
    // Holds the first port for the length of this block, which forces the first call on to port +
    // 1.
    LoopbackRedirectServer taken(port);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(g.get_access_token().empty());
    ::testing::internal::GetCapturedStdout();
    b.wait();
  }
  EXPECT_EQ(g.port(), port + 1);
  EXPECT_EQ(b.calls, 1);  // a taken port costs no browser window
  ::testing::internal::CaptureStdout();
  // The first port is free again by now, yet the search starts from the port that worked last, so
  // the number stays at port + 1.
  EXPECT_FALSE(g.get_access_token().empty());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(g.port(), port + 1);
}

// Failures of the flow reach the caller with a message; none of them moves the port on.
TEST_F(AuthGoogle, FailuresAreReportedNotRetried) {
  // One way for the flow to fail. page_status is what the browser should have been shown, with 0
  // meaning that no page was fetched and the check is skipped.
  struct Case {
    const char* name;
    const char* google_mode;
    bool opener_ok;
    bool follow;
    const char* secret;
    const char* message;
    int page_status;
  };
  const Case cases[] = {
      {"declined", "deny", true, true, IdentityStandin::kClientSecret,
       "The Google sign-in was refused (access_denied)", 200},
      {"state mismatch", "wrong_state", true, true, IdentityStandin::kClientSecret,
       "The Google sign-in answer did not match the request", 400},
      {"exchange refused", "approve", true, true, "wrong-secret",
       "The Google sign-in was refused (invalid_grant)", 200},
      {"no browser", "approve", false, false, IdentityStandin::kClientSecret,
       "The web browser could not be opened for the Google sign-in", 0},
      {"abandoned", "approve", true, false, IdentityStandin::kClientSecret, "The Google sign-in timed out",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin->google(c.google_mode);
    FakeBrowser b(*standin);
    b.follow = c.follow;
    const int port = free_port_pair();
    auto o = options(b, port);
    o.timeout = c.follow || !c.opener_ok ? 20s : 1500ms;  // only the abandoned flow waits it out
    // This opener replaces the fake browser's own, so it has to count the call itself for the
    // shared check of one call to hold.
    if (!c.opener_ok)
      o.opener = [&b](const std::string&) {
        ++b.calls;
        return false;
      };
    GoogleAuth g(client_config(c.secret), o);
    ::testing::internal::CaptureStdout();
    try {
      g.get_access_token();
      ADD_FAILURE() << "no failure";
    } catch (const GoogleAuthError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // The client secret must not leak into a message that may be shown or logged.
      EXPECT_EQ(std::string(e.what()).find(c.secret), std::string::npos);
    }
    ::testing::internal::GetCapturedStdout();
    b.wait();
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(g.port(), port);
    if (c.page_status) {
      EXPECT_EQ(b.page_status, c.page_status);
    }
    // The listener is gone after the call.
    EXPECT_NO_THROW(LoopbackRedirectServer again(port));
  }
}

TEST_F(AuthGoogle, CodeExchangeConnectionErrorIsNotRetried) {
  FakeBrowser b(*standin);
  const int port = free_port_pair();
  ::setenv("QUORVEL_GOOGLE_TOKEN_URI",
           ("https://localhost:" + std::to_string(standin->drop_port) + "/token").c_str(), 1);
  GoogleAuth g(client_config(), options(b, port));
  ::unsetenv("QUORVEL_GOOGLE_TOKEN_URI");
  EXPECT_THAT(g.token_uri(), HasSubstr(std::to_string(standin->drop_port)));
  ::testing::internal::CaptureStdout();
  // A transport failure keeps its own type instead of becoming a GoogleAuthError, and the single
  // browser call shows that the flow was not started over.
  EXPECT_THROW(g.get_access_token(), ConnectionError);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(g.port(), port);
}

TEST_F(AuthGoogle, BindErrorOtherThanInUseIsReported) {
  FakeBrowser b(*standin);
  // 65536 is one above the highest TCP port. Construction accepts it, and the error appears when
  // the flow tries to listen.
  GoogleAuth g(client_config(), options(b, 65536));
  EXPECT_THROW(g.get_access_token(), GoogleAuthError);
  EXPECT_EQ(g.port(), 65536);
  EXPECT_EQ(b.calls, 0);
}

TEST_F(AuthGoogle, AllPortsTakenEndsTheSearch) {
  FakeBrowser b(*standin);
  const int port = free_port_pair();
  LoopbackRedirectServer t0(port), t1(port + 1);
  auto o = options(b, port);
  // Two attempts cover exactly port and port + 1, both held above, so the search ends without
  // opening a browser.
  o.port_attempts = 2;
  GoogleAuth g(client_config(), o);
  try {
    g.get_access_token();
    ADD_FAILURE();
  } catch (const GoogleAuthError& e) {
    EXPECT_THAT(e.what(), HasSubstr("No free local port"));
  }
  EXPECT_EQ(b.calls, 0);
}

TEST_F(AuthGoogle, OneFlowAtATime) {
  FakeBrowser b(*standin);
  // The browser never follows the address, which keeps the first flow waiting until its 3 s
  // timeout while the second call is made.
  b.follow = false;
  const int port = free_port_pair();
  auto o = options(b, port);
  o.timeout = 3s;
  GoogleAuth g(client_config(), o);
  ::testing::internal::CaptureStdout();
  // The expected timeout is swallowed inside the task; otherwise first.get() would rethrow it
  // here.
  auto first = std::async(std::launch::async, [&] {
    try {
      g.get_access_token();
    } catch (const GoogleAuthError&) {
    }
  });
  // Waits up to 300 x 10 ms = 3 s for the opener call, which proves that the first flow is under
  // way before the second is tried.
  for (int i = 0; i < 300 && b.calls == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(b.calls, 1);
  try {
    g.get_access_token();
    ADD_FAILURE();
  } catch (const GoogleAuthError& e) {
    EXPECT_STREQ(e.what(), "A Google sign-in is already in progress");
  }
  first.get();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(b.calls, 1);
}

// Sends one raw request and returns the status line of the reply. It reads until the server closes
// the connection, so it blocks until an answer has been sent.
std::string raw_exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

// Only a GET of "/" with a query counts as the redirect; everything else is answered 404.
TEST(AuthLoopbackServer, OnlyTheRedirectIsTaken) {
  const int port = free_port_pair();
  LoopbackRedirectServer server(port);
  // Each entry breaks one condition: wrong method, wrong path without a query, no query, wrong
  // path with a query, and no valid request line.
  const char* others[] = {"POST /?code=x&state=s HTTP/1.1\r\nHost: localhost\r\n\r\n",
                          "GET /favicon.ico HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                          "GET /other?code=x HTTP/1.1\r\n\r\n", "garbage\r\n\r\n"};
  // The requests come from another thread because wait_for_redirect() blocks this one while it
  // turns the strays away.
  auto client = std::async(std::launch::async, [&] {
    std::vector<std::string> replies;
    for (const char* r : others) replies.push_back(raw_exchange(port, r));
    replies.push_back(raw_exchange(port, "GET /?code=4%2Fab&state=s+1 HTTP/1.1\r\n\r\n"));
    return replies;
  });
  const auto query = server.wait_for_redirect(20s);
  ASSERT_TRUE(query);
  // The values arrive decoded: %2F becomes a slash and the plus sign a space.
  EXPECT_EQ(*query, (net::Params{{"code", "4/ab"}, {"state", "s 1"}}));
  // Must come before client.get(), because the sixth exchange is still waiting for this reply.
  server.answer(200, "done");
  const auto replies = client.get();
  ASSERT_EQ(replies.size(), 6u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(replies[i], "HTTP/1.1 404 Not Found") << others[i];
  EXPECT_EQ(replies[5], "HTTP/1.1 200 OK");
  // The listener stays bound after answering, so a second server on the same port is refused.
  EXPECT_THROW(LoopbackRedirectServer{port}, PortInUse);
  EXPECT_FALSE(server.wait_for_redirect(50ms));  // nothing more arrives
}

// The system opener hands the address to xdg-open as one argument, never through a shell.
TEST(AuthGoogleOpener, SystemBrowserGetsTheAddressAsOneArgument) {
  const auto dir = testing::make_temp_dir("quorvel-opener");
  const std::string out = dir + "/args";
  {
    std::ofstream script(dir + "/xdg-open");
    // The script records its argument count and first argument in a temporary file and renames it,
    // so the polling below cannot read a half-written result.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out << ".tmp' && mv '" << out << ".tmp' '"
           << out << "'\n";
  }
  ::chmod((dir + "/xdg-open").c_str(), 0755);
  // Copied into a string before setenv(), which may invalidate the pointer getenv() returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  // Full of shell syntax: if a shell parsed the address, the command substitution would create the
  // file checked for at the end.
  const std::string url = "https://localhost:1/o?a=1&b=$(touch " + dir + "/pwned);c=`id` 'q'";
  EXPECT_TRUE(open_in_system_browser(url));
  ::setenv("PATH", old_path.c_str(), 1);
  std::string text;
  // The opener may return before the script has run, so the result is polled for up to 500 x 10 ms
  // = 5 s.
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, "1\n" + url + "\n");
  EXPECT_FALSE(std::ifstream(dir + "/pwned").good());
}

TEST(AuthGoogleConfig, RejectsIncompleteConfigurations) {
  // In turn: nothing at all, no token_uri, no client_id, and complete entries under "web" where
  // "installed" is required.
  const nlohmann::json cases[] = {
      nlohmann::json::object(),
      {{"installed", {{"client_id", "x"}, {"auth_uri", "https://a"}}}},
      {{"installed", {{"auth_uri", "https://a"}, {"token_uri", "https://t"}}}},
      {{"web", {{"client_id", "x"}, {"auth_uri", "https://a"}, {"token_uri", "https://t"}}}},
  };
  for (const auto& c : cases) EXPECT_THROW(GoogleAuth(c, GoogleAuthOptions{}), ValueError) << c.dump();
}

}  // namespace
}  // namespace quorvel::auth
