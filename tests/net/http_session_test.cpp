#include "net/http_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "foundation/errors.h"
#include "support/identity_standin.h"

namespace quorvel::net {
namespace {

using testing::IdentityStandin;
using namespace std::chrono_literals;

class NetHttpSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin = new IdentityStandin(); }
  static void TearDownTestSuite() {
    delete standin;
    standin = nullptr;
  }
  void SetUp() override { standin->reset(); }

  SessionOptions options(int retries = 0) const {
    SessionOptions o;
    o.base_url = standin->base();
    o.ca_bundle = standin->ca_bundle();
    o.retries = retries;
    return o;
  }
  static IdentityStandin* standin;
};
IdentityStandin* NetHttpSession::standin = nullptr;

std::string header_of(const nlohmann::json& request, const std::string& name) {
  std::string value;
  int n = 0;
  for (const auto& h : request["headers"])
    if (iequals(h[0].get<std::string>(), name)) {
      value = h[1];
      ++n;
    }
  // The value is returned only if the header occurs exactly once. Otherwise the text gives the
  // count, such as <2 headers>, so a duplicate fails the comparison and shows the reason.
  return n == 1 ? value : "<" + std::to_string(n) + " headers>";
}

TEST_F(NetHttpSession, SendsExactBodyQueryAndHeaders) {
  HttpSession s(options());
  RequestOptions o;
  // An ordered object keeps z before a, which the body check below relies on.
  o.json = nlohmann::ordered_json{{"z", "\xc3\xa9"}, {"a", true}};
  o.params = {{"key", "k 1&2"}, {"x", "/"}};
  o.headers.set("content-type", "application/json; charset=UTF-8");
  const auto r = s.post("/echo", std::move(o));
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.json()["method"], "POST");
  ASSERT_TRUE(r.headers.get("content-type"));
  EXPECT_EQ(*r.headers.get("content-type"), "application/json; charset=UTF-8");

  const auto reqs = standin->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], R"({"z": "\u00e9", "a": true})");
  // Form coding turns the space into + and & into %26, so k 1&2 becomes k+1%262, where the last 2
  // is the value's own digit.
  EXPECT_EQ(reqs[0]["query"], "key=k+1%262&x=%2F");
  // A count of one shows that the caller's header replaced the default for JSON bodies and was not
  // sent beside it.
  EXPECT_EQ(header_of(reqs[0], "Content-Type"), "application/json; charset=UTF-8");
  // An Expect header could make the client wait for an interim reply before it sends the body.
  EXPECT_EQ(header_of(reqs[0], "Expect"), "<0 headers>");
  // The caller's spelling of the header name goes on the wire.
  bool lower = false;
  for (const auto& h : reqs[0]["headers"]) lower |= h[0] == "content-type";
  EXPECT_TRUE(lower);
}

TEST_F(NetHttpSession, MethodsBodiesAndAuthHook) {
  struct Hook : AuthBase {
    // The hook runs on the prepared request, so it can already read the method. Its set() replaces
    // the session's lower-case authorization, leaving one header.
    PreparedRequest& operator()(PreparedRequest& r) const override {
      r.headers.set("Authorization", "Hook " + r.method);
      return r;
    }
  };
  SessionOptions so = options();
  so.headers.set("authorization", "session default");
  HttpSession s(so);
  RequestOptions form;
  form.form = Params{{"a", "b c"}, {"d", "+"}};
  // The hook belongs to this call alone: the DELETE that follows goes out with the session's
  // default header again.
  form.auth = std::make_shared<Hook>();
  s.patch("/echo", std::move(form));
  RequestOptions data;
  data.data = "raw";
  s.delete_("/echo", std::move(data));
  s.get("/echo");
  const auto reqs = standin->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "PATCH");
  // A literal plus sign becomes %2B, because a bare + stands for a space in form coding.
  EXPECT_EQ(reqs[0]["body"], "a=b+c&d=%2B");
  EXPECT_EQ(header_of(reqs[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header_of(reqs[0], "Authorization"), "Hook PATCH");
  EXPECT_EQ(reqs[1]["method"], "DELETE");
  EXPECT_EQ(reqs[1]["body"], "raw");
  EXPECT_EQ(header_of(reqs[1], "Authorization"), "session default");
  EXPECT_EQ(reqs[2]["method"], "GET");
  EXPECT_EQ(reqs[2]["body"], "");
}

TEST_F(NetHttpSession, ErrorStatusIsAReplyAndNonJsonBodyFailsToParse) {
  HttpSession s(options(3));
  standin->behaviour({{"mode", "html500"}});
  const auto r = s.get("/echo?key=SECRETKEY");
  // The html500 behaviour answers with status 502. An error status is returned like any other
  // reply and does not throw; ok() is what turns false.
  EXPECT_EQ(r.status_code, 502);
  EXPECT_EQ(r.reason, "Bad Gateway");
  EXPECT_FALSE(r.ok());
  // The URL kept in the reply must not hold the key's value, since callers may log it.
  EXPECT_EQ(r.url.find("SECRETKEY"), std::string::npos);
  EXPECT_THROW(r.json(), ValueError);
  EXPECT_EQ(standin->requests().size(), 1u);  // a status is not retried
}

// urllib3 Retry(total=n): failures before the request went out are retried for every
// method; failures after it was sent only for idempotent methods.
TEST_F(NetHttpSession, RetriesFollowUrllib3Meaning) {
  struct Case {
    const char* method;
    bool connect_phase;
    int retries;
    int attempts;
  };
  // When a failure is retried, attempts are retries plus one: a POST that fails while connecting
  // with 3 retries gives 4. After sending, the same POST gives 1, because the server may already
  // have acted on it, while DELETE with 1 retry gives 2.
  const Case cases[] = {
      {"POST", true, 3, 4},   {"GET", true, 2, 3},  {"POST", true, 0, 1},    {"POST", false, 3, 1},
      {"PATCH", false, 3, 1}, {"GET", false, 2, 3}, {"DELETE", false, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.connect_phase ? " connect" : " read") + " retries " +
                 std::to_string(c.retries));
    standin->reset();
    HttpSession s(options(c.retries));
    // The accepts are compared with the count before the call, so the check does not depend on
    // reset() clearing the counter.
    const int before = standin->counters()["drop_accepts"];
    std::string url = standin->base() + "/echo";
    if (c.connect_phase) {
      // This port drops the connection after accepting it, so the failure comes before any HTTP
      // request is sent, and attempts are counted as accepts rather than requests.
      url = "https://localhost:" + std::to_string(standin->drop_port) + "/x?key=SECRETKEY";
    } else {
      // One more drop is queued than attempts are expected, so a retry too many would also be
      // dropped and counted instead of getting a normal reply.
      for (int i = 0; i < c.attempts + 1; ++i) standin->behaviour({{"mode", "drop"}});
    }
    try {
      s.request(c.method, url);
      ADD_FAILURE() << "no failure";
    } catch (const ConnectionError& e) {
      // The key in the URL must not reach the exception text either.
      EXPECT_EQ(std::string(e.what()).find("SECRETKEY"), std::string::npos);
    }
    if (c.connect_phase) {
      EXPECT_EQ(standin->counters()["drop_accepts"].get<int>() - before, c.attempts);
    } else {
      EXPECT_EQ(standin->requests().size(), static_cast<size_t>(c.attempts));
    }
  }
}

TEST_F(NetHttpSession, ConnectTimeoutIsAConnectionError) {
  SessionOptions o = options();
  o.connect_timeout = 400ms;
  HttpSession s(o);
  const std::string url = "https://localhost:" + std::to_string(standin->stall_port) + "/";
  EXPECT_THROW(s.post(url), ConnectTimeout);
  // The count of 1 shows that TCP was accepted, so connect_timeout has to cover the TLS handshake
  // as well.
  EXPECT_EQ(standin->counters()["stall_accepts"], 1);
}

// A 127.0.0.1 port whose connects are never answered, like a host behind a firewall that drops
// packets: a listener with the smallest backlog, filled by connections it never accepts, so the
// kernel drops every further handshake.
class BlackHole {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back for
  // the fillers and the test.
  BlackHole() {
    _listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(_listener, 0) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port = ntohs(a.sin_port);
    // The fillers are non-blocking because a connect to the full queue would otherwise hang here.
    // On Linux a backlog of 0 still admits one connection, so several are made.
    for (int& fd : _fillers) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::this_thread::sleep_for(100ms);  // the fillers' handshakes are done on loopback by now
  }
  // The fillers stay open until now, since they are what keeps the queue full.
  ~BlackHole() {
    for (int fd : _fillers) ::close(fd);
    ::close(_listener);
  }
  int port = 0;

 private:
  int _listener = -1;
  int _fillers[3] = {-1, -1, -1};
};

// Retries share one deadline per call: each gets only the time left, so a call never blocks
// its caller beyond the total time-out, however many attempts the session allows.
TEST_F(NetHttpSession, RetriesOfAConnectThatHangsShareTheCallsDeadline) {
  BlackHole hole;
  const std::string url = "https://127.0.0.1:" + std::to_string(hole.port) + "/";
  struct Case {
    const char* name;
    std::chrono::milliseconds session_total;
    std::optional<std::chrono::milliseconds> call_timeout;
  };
  // Five retries of a 1 s connect time-out would take 6 s without the shared deadline.
  const Case cases[] = {
      {"session total", 1500ms, std::nullopt},
      {"call time-out", 30000ms, 1500ms},
  };
  // In both rows the call has 1500 ms: the first takes it from the session, the second from the
  // request, whose time-out must win over the session's 30 s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptions so = options(5);
    so.connect_timeout = 1000ms;
    so.total_timeout = c.session_total;
    HttpSession s(so);
    RequestOptions ro;
    ro.timeout = c.call_timeout;
    const auto begin = std::chrono::steady_clock::now();
    // An attempt cut short by the deadline still reports a connect time-out, the same type as one
    // that used its full second.
    EXPECT_THROW(s.post(url, std::move(ro)), ConnectTimeout);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    // The first attempt ends at about 1000 ms and the second gets the remaining 500, so the call
    // ends near 1500 ms. Giving up after the first would fail this bound, and six full attempts
    // would fail the next.
    EXPECT_GE(elapsed, 1400ms) << "a retry did not get the time that was left";
    EXPECT_LT(elapsed, 4000ms) << "the retries took more than the call's time";
  }
}

TEST_F(NetHttpSession, ReadTimeoutIsATimeoutThatSpendsTheCallsTime) {
  SessionOptions o = options(1);
  o.total_timeout = 1200ms;
  HttpSession s(o);
  // Three slow replies are queued for two calls, so an unwanted retry would meet a slow reply too
  // and show up in the request count.
  for (int i = 0; i < 3; ++i) standin->behaviour({{"mode", "slow"}, {"seconds", 3.5}});
  // A plain check for Timeout would also pass for an error that is both kinds, so ConnectionError
  // is caught first.
  try {
    s.post("/echo");
    ADD_FAILURE() << "no time-out";
  } catch (const ConnectionError&) {
    ADD_FAILURE() << "a read time-out is not a connection error";
  } catch (const Timeout&) {
  }
  EXPECT_EQ(standin->requests().size(), 1u);
  // GET may be retried and one retry is allowed, so the count below tests the deadline and not the
  // method rule.
  EXPECT_THROW(s.get("/echo"), Timeout);
  // The attempt waited out the whole call's time: nothing is left for a retry.
  EXPECT_EQ(standin->requests().size(), 2u);
}

TEST_F(NetHttpSession, CertificatesAreChecked) {
  ::unsetenv("QUORVEL_CA_BUNDLE");
  SessionOptions o = options();
  // The variable must be unset as well, because an empty ca_bundle falls back to it before the
  // system store.
  o.ca_bundle.clear();  // system store: the test CA is not in it
  EXPECT_THROW(HttpSession(o).get("/echo"), ConnectionError);
  // The failure comes in the TLS handshake, so no HTTP request may have reached the server.
  EXPECT_TRUE(standin->requests().empty());
  ::setenv("QUORVEL_CA_BUNDLE", standin->ca_bundle().c_str(), 1);
  // The options are unchanged; a new session picks up the bundle from the variable, which shows
  // that the refusal above was due to trust alone.
  EXPECT_EQ(HttpSession(o).get("/echo").status_code, 200);
  ::unsetenv("QUORVEL_CA_BUNDLE");
}

TEST_F(NetHttpSession, OneSessionServesTwoThreadsAtOnce) {
  const HttpSession s(options());
  // Just one slow reply is queued, and the first request to arrive takes it. Without the wait
  // below, the fast request could get it instead.
  standin->behaviour({{"mode", "slow"}, {"seconds", 3}});
  auto slow = std::async(std::launch::async, [&] { return s.get("/echo?slow").status_code; });
  // Wait until the slow request has reached the server, then run another one beside it.
  for (int i = 0; i < 200 && standin->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.get("/echo?fast").status_code, 200);
  // Polls without waiting: a time-out here means the slow request is still running, so the two
  // really overlapped on one session.
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);  // the fast one did not wait
  EXPECT_EQ(slow.get(), 200);
}

TEST_F(NetHttpSession, RedirectsFollowedUnlessRefused) {
  HttpSession s(options());
  // The stand-in's authorization endpoint answers with a redirect to the loopback address.
  const std::string auth = std::string("/o/oauth2/auth?client_id=") + IdentityStandin::kClientId +
                           "&response_type=code&code_challenge=abc&code_challenge_method=S256"
                           "&redirect_uri=http%3A%2F%2Flocalhost%3A1%2F&state=st";
  RequestOptions o;
  // With redirects refused, the 302 itself is returned and its Location can be read. Nothing needs
  // to listen on port 1, because that address is not contacted.
  o.allow_redirects = false;
  const auto r = s.get(auth, std::move(o));
  EXPECT_EQ(r.status_code, 302);
  ASSERT_TRUE(r.headers.get("location"));
  EXPECT_EQ(r.headers.get("location")->rfind("http://localhost:1/?state=st&code=", 0), 0u);
}

TEST(NetFormCoding, QuotePlusAndBack) {
  // The characters ~ . _ - stay as they are, a space becomes +, and é is coded per UTF-8 byte with
  // upper-case digits.
  EXPECT_EQ(form_quote("a b&c=d/e+f~g.h_i-j\xc3\xa9"), "a+b%26c%3Dd%2Fe%2Bf~g.h_i-j%C3%A9");
  // Decoding accepts lower-case hex such as %3d. A malformed %zz and a cut-off %4 are kept as text
  // and do not raise an error.
  EXPECT_EQ(form_unquote("a+b%26c%3dd%2F%zz%4"), "a b&c=d/%zz%4");
  const auto q = parse_query("code=4%2Fx&state=s+t&empty=&flag");
  // An empty value and a name without = both count as pairs, so nothing is dropped from the query.
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>("code", "4/x")));
  EXPECT_EQ(q[1].second, "s t");
  EXPECT_EQ(q[2].second, "");
  EXPECT_EQ(q[3].first, "flag");
}

TEST(NetHeaders, CaseInsensitiveReplace) {
  Headers h{{"Authorization", "a"}};
  h.add("AUTHORIZATION", "b");
  // There are two entries at this point, as add() does not replace. set() removes both spellings
  // and leaves one entry under the new spelling.
  h.set("authorization", "c");
  EXPECT_EQ(h.count("Authorization"), 1u);
  EXPECT_EQ(h.items()[0].first, "authorization");
  EXPECT_EQ(*h.get("AuThOrIzAtIoN"), "c");
  EXPECT_TRUE(h.erase("AUTHORIZATION"));
  EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace quorvel::net
