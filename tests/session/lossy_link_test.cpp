// A long call on a lossy link: the client's media to the relay pass a hop that drops 5 % of the
// RTP packets and every resend (tools/bench/lossy_relay.py), and from 20 s to 35 s every consent
// check between the peers, both ways (a run of lost checks); RTCP and DTLS pass. The scripted
// microphone feeds 20 ms blocks at real pace, so that RTP flows. About 70 s; no real audio
// devices, so it holds no audio lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "session/webrtc_client.h"
#include "session_support.h"
#include "support/conversion_standin.h"

using namespace quorvel;
using namespace quorvel::session;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

// The relay in front of the stand-in's coturn; the client's relay setting points at it.
class LossyHop {
 public:
  explicit LossyHop(const ConversionStandin& standin) {
    const std::string turn = standin.turn_host();
    const std::string port = turn.substr(turn.rfind(':') + 1);
    _relay = std::make_unique<Subprocess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(QUORVEL_SOURCE_DIR) + "/tools/bench/lossy_relay.py", "--listen-port",
        "0", "--server-port", port, "--loss", "0.05", "--no-resend", "--stun-blackout", "20:15", "--seed",
        "7"});
    auto line = _relay->read_line(15s);
    if (!line || line->rfind("listening ", 0) != 0) throw std::runtime_error("the lossy relay did not start");
    setenv("QUORVEL_TURN_HOST", ("127.0.0.1:" + line->substr(10)).c_str(), 1);
  }
  ~LossyHop() { _relay->stop(); }

 private:
  std::unique_ptr<Subprocess> _relay;
};

}  // namespace

// Consent to send outlives a few unanswered checks (it lapses only after 30 s without anything
// from the peer): the call stays connected for a minute, and media keep flowing both ways.
TEST(LossyLink, SixtySecondCallAtFivePercentLossWithoutResendsStaysConnected) {
  ConversionStandin standin;
  LossyHop hop(standin);
  ScriptedAudio audio;
  auto client = std::make_unique<WebRTCCLient>(audio.fe.get(), standin.host(), "https", test_options(15.0));
  client->set_token(ConversionStandin::kToken);
  client->set_voice("emma");
  Reports reports;
  reports.install(*client);
  ProcessThread run(*client);
  ASSERT_TRUE(reports.wait_connected(1, 20s))
      << (reports.errors().empty() ? "no error" : error_text(reports.errors()[0]));

  // The microphone at its own pace, 320 samples every 20 ms.
  std::atomic<bool> feeding{true};
  std::thread mic([&] {
    auto next = std::chrono::steady_clock::now();
    std::vector<int16_t> tone(320);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(i % 16 < 8 ? 8000 : -8000);
    while (feeding) {
      if (auto id = audio.pa->stream_on("Mic")) audio.pa->capture(*id, tone);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });

  const auto end = std::chrono::steady_clock::now() + 60s;
  bool dropped = false;
  while (std::chrono::steady_clock::now() < end && !dropped) {
    std::this_thread::sleep_for(250ms);
    dropped = !reports.errors().empty() || !client->is_connected();
  }
  auto stats = reports.stats();
  feeding = false;
  mic.join();
  EXPECT_FALSE(dropped) << (reports.errors().empty() ? "not connected" : error_text(reports.errors()[0]));
  ASSERT_FALSE(stats.empty());
  const auto& last = stats.back().second;
  EXPECT_GT(last.at("outbound-rtp").at("packetsSent").get<int64_t>(), 2500);
  EXPECT_GT(last.at("inbound-rtp").at("packetsReceived").get<int64_t>(), 2000);
  client->stop();
  EXPECT_TRUE(run.join(10s));
}
