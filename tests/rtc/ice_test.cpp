#include "rtc/ice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/crash_reports.h"
#include "foundation/errors.h"
#include "foundation/log_capture.h"
#include "rtc/rtc_test_util.h"
#include "support/turn_server.h"

using namespace quorvel::rtc;
using quorvel::test::run_to_end;
using quorvel::test::run_until;
using quorvel::test::spawn;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Candidate text and server URLs

TEST(Candidate, FromSdpReadsEveryField) {
  auto c = candidate_from_sdp(
      "candidate:6815297761 1 udp 16777215 127.0.0.1 49170 typ relay raddr 127.0.0.1 "
      "rport 54321 generation 0");
  EXPECT_EQ(c.foundation, "6815297761");
  EXPECT_EQ(c.component, 1);
  EXPECT_EQ(c.protocol, "udp");
  EXPECT_EQ(c.priority, 16777215u);
  EXPECT_EQ(c.ip, "127.0.0.1");
  EXPECT_EQ(c.port, 49170);
  EXPECT_EQ(c.type, "relay");
  EXPECT_EQ(c.relatedAddress, "127.0.0.1");
  EXPECT_EQ(c.relatedPort, 54321);
  EXPECT_FALSE(c.tcpType);
  EXPECT_FALSE(c.sdpMid);

  auto tcp = candidate_from_sdp("1 1 TCP 2105524479 192.0.2.4 9 typ host tcptype active");
  EXPECT_EQ(tcp.protocol, "TCP");
  EXPECT_EQ(tcp.tcpType, "active");
  EXPECT_EQ(tcp.priority, 2105524479u);
}

TEST(Candidate, RoundTripKeepsTheText) {
  for (const char* text :
       {"6815297761 1 udp 16777215 127.0.0.1 49170 typ relay raddr 127.0.0.1 rport 54321",
        "a 1 udp 2130706431 192.0.2.1 5000 typ host", "b 1 tcp 1 192.0.2.1 9 typ host tcptype passive",
        "c 1 udp 4294967295 ::1 65535 typ srflx raddr ::1 rport 0"}) {
    EXPECT_EQ(candidate_to_sdp(candidate_from_sdp(text)), text);
  }
}

TEST(Candidate, MalformedTextIsAValueError) {
  for (const char* text :
       {"", "candidate:", "1 1 udp 1 127.0.0.1 5000 typ", "1 x udp 1 127.0.0.1 5000 typ host",
        "1 1 udp -1 127.0.0.1 5000 typ host", "1 1 udp 4294967296 127.0.0.1 5000 typ host",
        "1 1 udp 1 127.0.0.1 70000 typ host", "1 1 udp 1 127.0.0.1 50 type host",
        "1 0 udp 1 127.0.0.1 50 typ host", "a:b 1 udp 1 127.0.0.1 50 typ host",
        "candidate:candidate:1 1 udp 1 127.0.0.1 50 typ host",
        "1 1 udp 1 1.2.3.4 5 typ relay raddr 1.2.3.4 rport x",
        // addresses only
        "1 1 udp 1 ::::::: 5000 typ host", "1 1 udp 1 256.0.0.1 5000 typ host",
        "1 1 udp 1 1.2.3 5000 typ host", "1 1 udp 1 [::1] 5000 typ host",
        "1 1 udp 1 fe80::1%eth0 5000 typ host",
        "1 1 udp 1 4b1f0c2e-1d3a-4e5f-8a9b-0c1d2e3f4a5b.local 5000 typ host"}) {
    EXPECT_THROW(candidate_from_sdp(text), quorvel::ValueError) << text;
  }
  try {
    candidate_from_sdp("1 1 udp 1 ::::::: 5000 typ host");
    FAIL();
  } catch (const quorvel::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid candidate address: ':::::::'");
  }
}

TEST(IceServerUrl, DefaultsAndForms) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* transport;
  } cases[] = {
      {"turn:relay.example", "turn", "relay.example", 3478, "udp"},
      {"turn:relay.example:3479", "turn", "relay.example", 3479, "udp"},
      {"turn:relay.example?transport=udp", "turn", "relay.example", 3478, "udp"},
      {"turn:127.0.0.1:5000?transport=tcp", "turn", "127.0.0.1", 5000, "tcp"},
      {"turns:relay.example", "turns", "relay.example", 5349, "tcp"},
      {"stun:stun.example:19302", "stun", "stun.example", 19302, "udp"},
      {"turn:[::1]:3478", "turn", "::1", 3478, "udp"},
  };
  for (const auto& c : cases) {
    auto u = parse_ice_server_url(c.url);
    EXPECT_EQ(u.scheme, c.scheme) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.transport, c.transport) << c.url;
  }
  for (const char* bad : {"relay.example", "http://x", "turn:", "turn:host:", "turn:host:0", "turn:host:abc",
                          "turn:host?transport=sctp", "turn:host?foo=bar"}) {
    EXPECT_THROW(parse_ice_server_url(bad), quorvel::ValueError) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Two transports through a real coturn

namespace {

class IceThroughTurn : public ::testing::Test {
 protected:
  std::vector<RTCIceServer> servers() const {
    return {RTCIceServer{
        {turn.url()}, quorvel::test::TurnServer::kUsername, quorvel::test::TurnServer::kPassword}};
  }
  std::shared_ptr<RTCIceGatherer> gatherer() {
    return std::make_shared<RTCIceGatherer>(ctx.get_executor(), servers(), "relay",
                                            RTCIceGatherer::Options{{"127.0.0.1"}});
  }

  void gather_both(RTCIceTransport& a, RTCIceTransport& b) {
    run_to_end(ctx, a.iceGatherer()->gather());
    run_to_end(ctx, b.iceGatherer()->gather());
  }

  static void exchange(RTCIceTransport& from, RTCIceTransport& to) {
    for (const auto& c : from.iceGatherer()->getLocalCandidates()) to.addRemoteCandidate(c);
    to.addRemoteCandidate(std::nullopt);
  }

  // Gathers, exchanges candidates and runs both starts to their end.
  void connect(RTCIceTransport& a, RTCIceTransport& b) {
    gather_both(a, b);
    exchange(a, b);
    exchange(b, a);
    auto sa = spawn(ctx, a.start(b.iceGatherer()->getLocalParameters()));
    auto sb = spawn(ctx, b.start(a.iceGatherer()->getLocalParameters()));
    ASSERT_TRUE(run_until(
        ctx, [&] { return sa->done && sb->done; }, 30s));
    ASSERT_FALSE(sa->error);
    ASSERT_FALSE(sb->error);
  }

  quorvel::test::TurnServer turn;
  boost::asio::io_context ctx;
};

}  // namespace

TEST_F(IceThroughTurn, RelayOnlyConnectionCarriesDatagramsBothWays) {
  RTCIceTransport a(gatherer()), b(gatherer());
  a.set_role("controlling");
  b.set_role("controlled");
  std::vector<std::string> gathering_states;
  a.iceGatherer()->on_statechange.connect([&] { gathering_states.push_back(a.iceGatherer()->state()); });
  std::vector<std::string> states;
  a.on_statechange.connect([&] { states.push_back(a.state()); });

  EXPECT_EQ(a.iceGatherer()->state(), "new");
  ASSERT_NO_FATAL_FAILURE(connect(a, b));
  EXPECT_EQ(gathering_states, (std::vector<std::string>{"gathering", "complete"}));
  auto local = a.iceGatherer()->getLocalCandidates();
  ASSERT_FALSE(local.empty());
  for (const auto& c : local) EXPECT_EQ(c.type, "relay") << candidate_to_sdp(c);
  auto params = a.iceGatherer()->getLocalParameters();
  EXPECT_GE(params.usernameFragment.size(), 4u);
  EXPECT_GE(params.password.size(), 22u);

  EXPECT_EQ(a.state(), "completed");
  EXPECT_EQ(b.state(), "completed");
  EXPECT_EQ(states, (std::vector<std::string>{"checking", "completed"}));
  EXPECT_EQ(a.role(), "controlling");
  EXPECT_EQ(b.role(), "controlled");

  std::vector<std::vector<uint8_t>> at_a, at_b;
  a.on_datagram = [&](std::vector<uint8_t> d) { at_a.push_back(std::move(d)); };
  b.on_datagram = [&](std::vector<uint8_t> d) { at_b.push_back(std::move(d)); };
  const std::vector<uint8_t> big(1100, 0x5a), small{1, 2, 3};
  // Datagrams keep their boundaries.
  a._send(big.data(), big.size());
  a._send(small.data(), small.size());
  b._send(small.data(), small.size());
  ASSERT_TRUE(run_until(
      ctx, [&] { return at_b.size() == 2 && at_a.size() == 1; }, 10s));
  EXPECT_EQ(at_b[0], big);
  EXPECT_EQ(at_b[1], small);
  EXPECT_EQ(at_a[0], small);

  a.close();
  EXPECT_EQ(a.state(), "closed");
  EXPECT_EQ(a.iceGatherer()->state(), "closed");
  EXPECT_THROW(a._send(small.data(), small.size()), quorvel::ConnectionError);
}

TEST_F(IceThroughTurn, PolicyAllGathersHostAndRelayAndConnects) {
  auto all = [&] {
    return std::make_shared<RTCIceGatherer>(ctx.get_executor(), servers(), "all",
                                            RTCIceGatherer::Options{{"127.0.0.1"}});
  };
  RTCIceTransport a(all()), b(all());
  b.set_role("controlled");
  ASSERT_NO_FATAL_FAILURE(connect(a, b));
  std::set<std::string> types;
  for (const auto& c : a.iceGatherer()->getLocalCandidates()) types.insert(c.type);
  EXPECT_TRUE(types.count("host"));
  EXPECT_TRUE(types.count("relay"));
  std::vector<std::vector<uint8_t>> at_b;
  b.on_datagram = [&](std::vector<uint8_t> d) { at_b.push_back(std::move(d)); };
  const std::vector<uint8_t> hello{'h', 'i'};
  a._send(hello.data(), hello.size());
  ASSERT_TRUE(run_until(
      ctx, [&] { return at_b.size() == 1; }, 10s));
}

TEST_F(IceThroughTurn, RelayHostNameIsResolved) {
  std::vector<RTCIceServer> by_name = {
      RTCIceServer{{"turn:localhost:" + std::to_string(turn.port()) + "?transport=udp"},
                   quorvel::test::TurnServer::kUsername,
                   quorvel::test::TurnServer::kPassword}};
  RTCIceGatherer g(ctx.get_executor(), by_name, "relay", RTCIceGatherer::Options{{"127.0.0.1"}});
  run_to_end(ctx, g.gather());
  auto local = g.getLocalCandidates();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].type, "relay");
  EXPECT_EQ(local[0].ip, "127.0.0.1");
  EXPECT_TRUE(local[0].relatedAddress);
}

TEST_F(IceThroughTurn, UnusableRelaysStillCompleteGathering) {
  std::vector<RTCIceServer> bad = {
      RTCIceServer{{"turn:no-such-host.invalid"}, "u", "p"},
      RTCIceServer{{turn.url()}, quorvel::test::TurnServer::kUsername, std::string("wrong-credential")}};
  RTCIceGatherer g(ctx.get_executor(), bad, "relay", RTCIceGatherer::Options{{"127.0.0.1"}});
  run_to_end(ctx, g.gather(), 60s);
  EXPECT_EQ(g.state(), "complete");
  EXPECT_TRUE(g.getLocalCandidates().empty());
}

TEST_F(IceThroughTurn, PeerThatVanishesDrivesTheOtherToFailed) {
  auto b = std::make_unique<RTCIceTransport>(gatherer());
  RTCIceTransport a(gatherer());
  a.set_role("controlling");
  b->set_role("controlled");
  ASSERT_NO_FATAL_FAILURE(connect(a, *b));
  b.reset();  // the peer goes away without a word
  EXPECT_TRUE(run_until(
      ctx, [&] { return a.state() == "failed"; }, 90s))
      << a.state();
  EXPECT_THROW(run_to_end(ctx, a.start({})), quorvel::InvalidStateError);
}

// Consent to send rests on what is heard from the peer: it holds while datagrams come, even
// with long pauses shorter than the timeout, and lapses once nothing comes for the whole timeout.
TEST_F(IceThroughTurn, ConsentHoldsWhileThePeerIsHeardAndLapsesInSilence) {
  RTCIceTransport a(gatherer()), b(gatherer());
  a.set_role("controlling");
  b.set_role("controlled");
  a.consent_timeout = 0ms;  // a hears nothing from b in this test
  b.consent_timeout = 2500ms;
  ASSERT_NO_FATAL_FAILURE(connect(a, b));
  int heard = 0;
  b.on_datagram = [&](std::vector<uint8_t>) { ++heard; };
  const std::vector<uint8_t> ping{0x80, 0x6f, 0, 1};
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    a._send(ping.data(), ping.size());
    run_until(
        ctx, [] { return false; }, 500ms);
    ASSERT_EQ(b.state(), "completed") << "after " << heard << " datagrams";
  }
  EXPECT_GT(heard, 0);
  // Silence: b gives up within its timeout (bounded wait), a keeps its consent rule off.
  const auto silent = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_until(
      ctx, [&] { return b.state() == "failed"; }, 20s))
      << b.state();
  EXPECT_GE(std::chrono::steady_clock::now() - silent, 1500ms);
  EXPECT_EQ(a.state(), "completed");
}

TEST_F(IceThroughTurn, ChecksThatCannotSucceedFail) {
  RTCIceTransport a(gatherer());
  run_to_end(ctx, a.iceGatherer()->gather());
  // A relay candidate nobody answers on.
  a.addRemoteCandidate(candidate_from_sdp("1 1 udp 16777215 127.0.0.1 9 typ relay raddr 127.0.0.1 rport 9"));
  a.addRemoteCandidate(std::nullopt);
  a.checking_timeout = 60s;
  EXPECT_THROW(run_to_end(ctx, a.start({"abcd", "0123456789012345678901"}), 90s), quorvel::ConnectionError);
  EXPECT_EQ(a.state(), "failed");
}

TEST_F(IceThroughTurn, CheckingTimesOutWithoutEndOfCandidates) {
  RTCIceTransport a(gatherer());
  run_to_end(ctx, a.iceGatherer()->gather());
  a.checking_timeout = 1500ms;
  EXPECT_THROW(run_to_end(ctx, a.start({"abcd", "0123456789012345678901"})), quorvel::ConnectionError);
  EXPECT_EQ(a.state(), "failed");
}

TEST_F(IceThroughTurn, CloseIsCleanInEveryState) {
  {  // new, never gathered
    RTCIceTransport t(gatherer());
    t.close();
    EXPECT_EQ(t.state(), "closed");
    t.close();
  }
  {  // destroyed without close
    RTCIceTransport t(gatherer());
  }
  {  // while gathering
    RTCIceTransport t(gatherer());
    auto g = spawn(ctx, t.iceGatherer()->gather());
    ctx.restart();
    ctx.poll();
    t.close();
    ASSERT_TRUE(run_until(
        ctx, [&] { return g->done; }, 5s));
  }
  {  // gathered, checking
    RTCIceTransport t(gatherer());
    run_to_end(ctx, t.iceGatherer()->gather());
    auto s = spawn(ctx, t.start({"abcd", "0123456789012345678901"}));
    ASSERT_TRUE(run_until(
        ctx, [&] { return t.state() == "checking"; }, 5s));
    t.close();
    ASSERT_TRUE(run_until(
        ctx, [&] { return s->done; }, 5s));
    EXPECT_TRUE(s->error);
    EXPECT_EQ(t.state(), "closed");
    EXPECT_THROW(run_to_end(ctx, t.start({})), quorvel::InvalidStateError);
  }
  {  // destroyed while gathering and while checking: the waiting coroutines end without touching them
    auto t = std::make_unique<RTCIceTransport>(gatherer());
    auto g = spawn(ctx, t->iceGatherer()->gather());
    ctx.restart();
    ctx.poll();
    t.reset();
    ASSERT_TRUE(run_until(
        ctx, [&] { return g->done; }, 5s));
    EXPECT_TRUE(g->error);
  }
  {
    auto t = std::make_unique<RTCIceTransport>(gatherer());
    run_to_end(ctx, t->iceGatherer()->gather());
    auto s = spawn(ctx, t->start({"abcd", "0123456789012345678901"}));
    ASSERT_TRUE(run_until(
        ctx, [&] { return t->state() == "checking"; }, 5s));
    t.reset();
    ASSERT_TRUE(run_until(
        ctx, [&] { return s->done; }, 5s));
    EXPECT_TRUE(s->error);
  }
  {  // connected, and after failure
    RTCIceTransport a(gatherer()), b(gatherer());
    b.set_role("controlled");
    ASSERT_NO_FATAL_FAILURE(connect(a, b));
    run_to_end(ctx, b.stop());
    EXPECT_EQ(b.state(), "closed");
    a.close();
  }
}

struct FrozenRelayCase {
  const char* name;
  bool connected;  // else the checks failed before the relay froze
  std::chrono::milliseconds release_timeout;
  std::chrono::milliseconds bound;  // generous: the old close waited 2000 ms in both cases
};

std::ostream& operator<<(std::ostream& os, const FrozenRelayCase& c) { return os << c.name; }

class FrozenRelay : public IceThroughTurn, public ::testing::WithParamInterface<FrozenRelayCase> {};

// A relay that stops answering does not hold the close: after a failure there is no wait at all
// (even with a long release timeout), otherwise the wait ends at the release timeout.
TEST_P(FrozenRelay, CloseReturnsWithinItsBound) {
  const auto& c = GetParam();
  auto with_timeout = [&] {
    RTCIceGatherer::Options o{{"127.0.0.1"}};
    o.release_timeout = c.release_timeout;
    return std::make_shared<RTCIceGatherer>(ctx.get_executor(), servers(), "relay", o);
  };
  RTCIceTransport a(with_timeout()), b(with_timeout());
  b.set_role("controlled");
  if (c.connected) {
    ASSERT_NO_FATAL_FAILURE(connect(a, b));
  } else {
    run_to_end(ctx, a.iceGatherer()->gather());
    a.checking_timeout = 500ms;
    EXPECT_THROW(run_to_end(ctx, a.start({"abcd", "0123456789012345678901"})), quorvel::ConnectionError);
    ASSERT_EQ(a.state(), "failed");
  }
  turn.pause();
  const auto start = std::chrono::steady_clock::now();
  a.close();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("close with the relay frozen (%s): %lld ms\n", c.name, static_cast<long long>(took.count()));
  EXPECT_LT(took, c.bound);
  EXPECT_EQ(a.state(), "closed");
  turn.resume();
}

INSTANTIATE_TEST_SUITE_P(Cases, FrozenRelay,
                         ::testing::Values(FrozenRelayCase{"connected", true, 150ms, 1000ms},
                                           FrozenRelayCase{"failed_with_a_long_release_timeout", false,
                                                           10000ms, 1000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// CPU time (user and system, in clock ticks) of each thread of this process, by thread id;
// without GLib's worker thread "gmain", which its first user starts for the process's life.
std::map<int, long long> thread_cpu_ticks() {
  std::map<int, long long> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "gmain") continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;  // the thread ended meanwhile
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) continue;
    // After the name: state (field 3) up to utime and stime (fields 14 and 15).
    std::istringstream fields(text.substr(name_end + 1));
    std::string skip;
    for (int field = 3; field <= 13; ++field) fields >> skip;
    long long utime = 0, stime = 0;
    if (fields >> utime >> stime) out[std::stoi(entry.path().filename().string())] = utime + stime;
  }
  return out;
}

}  // namespace

// A close with the relay answering: the release is answered well inside the wait (no line says
// otherwise), and no thread of the agents is left behind, running or polling its sockets.
TEST_F(IceThroughTurn, CloseWithALiveRelayIsAnsweredAndLeavesNoThreadBehind) {
  auto logger = quorvel::get_logger(quorvel::kIceLoggerName);
  const auto old_level = logger->level();
  logger->set_level(spdlog::level::debug);
  quorvel::testing::LogCapture log;
  const auto before = thread_cpu_ticks();
  {
    // Generous beside the relay's answer on loopback (some 20 ms), below libnice's own give-up.
    RTCIceGatherer::Options o{{"127.0.0.1"}};
    o.release_timeout = 1000ms;
    RTCIceTransport a(std::make_shared<RTCIceGatherer>(ctx.get_executor(), servers(), "relay", o));
    RTCIceTransport b(std::make_shared<RTCIceGatherer>(ctx.get_executor(), servers(), "relay", o));
    b.set_role("controlled");
    ASSERT_NO_FATAL_FAILURE(connect(a, b));
    // Datagrams still on their way when the close begins.
    const std::vector<uint8_t> ping(200, 0x80);
    for (int i = 0; i < 20; ++i) b._send(ping.data(), ping.size());
    for (auto* t : {&a, &b}) {
      const auto start = std::chrono::steady_clock::now();
      t->close();
      std::printf("close with a live relay: %lld ms\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count()));
    }
  }
  logger->set_level(old_level);
  for (const auto& r : log.records())
    EXPECT_EQ(r.message.find("did not answer the release"), std::string::npos) << r.message;

  // Every thread that came with the agents ends; the CPU they use from here on is next to none.
  std::map<int, long long> at_close, last;
  for (const auto& [tid, ticks] : thread_cpu_ticks())
    if (!before.count(tid)) at_close[tid] = last[tid] = ticks;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto now = thread_cpu_ticks();
    bool left = false;
    for (auto& [tid, ticks] : last) {
      if (auto it = now.find(tid); it != now.end()) {
        ticks = it->second;
        left = true;
      }
    }
    if (!left || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  long long busy = 0;
  std::size_t still_there = 0;
  const auto now = thread_cpu_ticks();
  for (const auto& [tid, ticks] : last) {
    busy += ticks - at_close[tid];
    still_there += now.count(tid);
  }
  EXPECT_EQ(still_there, 0u) << "threads of the agents still there 10 s after close";
  const long long tick_ms = 1000 / sysconf(_SC_CLK_TCK);
  EXPECT_LT(busy * tick_ms, 100) << "ms of CPU used by the agents' threads after close (" << at_close.size()
                                 << " threads)";
}

// Its lines name local and relay addresses: every logger it writes to is one crash reports
// leave out.
TEST(IceGatherer, LogsOnlyUnderLoggersKeptOutOfCrashReports) {
  quorvel::testing::LogCapture log;
  {
    boost::asio::io_context ctx;
    RTCIceGatherer g(ctx.get_executor(), {RTCIceServer{{"turn:192.0.2.7:3478"}, std::nullopt, std::nullopt}},
                     "all", RTCIceGatherer::Options{{"192.0.2.300"}});
  }
  std::vector<quorvel::testing::Record> about_addresses;
  for (const auto& r : log.records())
    if (r.message.find("192.0.2.") != std::string::npos) about_addresses.push_back(r);
  ASSERT_EQ(about_addresses.size(), 2u) << "the TURN server and the local address";
  for (const auto& r : about_addresses) {
    const auto& ignored = quorvel::kIgnoredLoggers;
    EXPECT_TRUE(std::find(ignored.begin(), ignored.end(), r.logger) != ignored.end())
        << "logger " << r.logger << " reaches crash reports: " << r.message;
  }
}

TEST(IceGatherer, RejectsBadServersBeforeStarting) {
  boost::asio::io_context ctx;
  EXPECT_THROW(RTCIceGatherer(ctx.get_executor(), {RTCIceServer{{"turn:"}, "u", "p"}}), quorvel::ValueError);
  EXPECT_THROW(RTCIceGatherer(ctx.get_executor(), {}, "none"), quorvel::ValueError);
}
