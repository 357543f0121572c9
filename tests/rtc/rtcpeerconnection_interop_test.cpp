// Our peer connection as the offerer against an independent peer (python3-aiortc, echoing the
// audio back) through a real coturn with relay candidates only: a 440 Hz tone as 16 kHz mono
// Opus there and back, statistics both ways, the peer's ICE on its first checks, NACK recovery
// of dropped packets, a wrong fingerprint, and a peer that vanishes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "rtc/peer_test_support.h"
#include "rtc/rtcpeerconnection.h"
#include "rtc/sdp.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace quorvel;
using namespace quorvel::rtc;
using quorvel::test::AiortcPeer;
using quorvel::test::Received;
using quorvel::test::ToneTrack;
using quorvel::test::wait_until;

namespace {

struct Call {
  std::unique_ptr<RTCPeerConnection> pc;
  std::shared_ptr<ToneTrack> tone = std::make_shared<ToneTrack>(440.0);
  std::shared_ptr<Received> received = std::make_shared<Received>();
  std::vector<std::string> states;
  std::vector<std::string> errors;
  std::vector<Task<void>> readers;
};

class Interop : public ::testing::Test {
 public:
  void SetUp() override { test::use_session_opus_settings(); }

  RTCPeerConnectionOptions options() {
    RTCPeerConnectionOptions o;
    o.loop = &loop;
    o.local_addresses = {"127.0.0.1"};
    o.ice_checking_timeout = std::chrono::seconds(15);
    return o;
  }

  // The connection as the session sets it up: one sendrecv audio transceiver, the tone attached
  // once connected, the remote track read to its end.
  void open(Call& call, RTCPeerConnectionOptions o, const std::string& policy = "relay") {
    RTCConfiguration c;
    c.iceServers.push_back(
        RTCIceServer{{turn.url()}, test::TurnServer::kUsername, test::TurnServer::kPassword});
    c.iceTransportPolicy = policy;
    call.pc = std::make_unique<RTCPeerConnection>(c, std::move(o));
    auto* pc = call.pc.get();
    pc->on_connectionstatechange.connect([pc, &call] {
      call.states.push_back(pc->connectionState());
      if (pc->connectionState() == "connected") pc->addTrack(call.tone);
    });
    pc->on_track.connect([&call](std::shared_ptr<MediaStreamTrack> track) {
      call.readers.push_back(create_task(test::read_track(track, call.received)));
    });
    pc->on_error.connect([&call](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        call.errors.push_back(ex.what());
      }
    });
    pc->addTransceiver("audio", "sendrecv");
  }

  // Offer without host candidates to the peer (which starts then), its answer without
  // server-reflexive candidates back; answer_edit may spoil the answer.
  Awaitable<void> negotiate(Call& call, std::unique_ptr<AiortcPeer>& peer,
                            std::function<std::string(std::string)> answer_edit = {}) {
    auto offer = co_await call.pc->createOffer();
    co_await call.pc->setLocalDescription(offer);
    const auto local = *call.pc->localDescription();
    {
      std::ofstream out(dir.path() + "/offer.json");
      out << nlohmann::json{{"sdp", test::without_candidates(local.sdp, "host")}, {"type", local.type}}
                 .dump();
    }
    peer = std::make_unique<AiortcPeer>(turn, dir.path());
    const std::string answer_path = peer->answer_path();
    const bool answered = co_await wait_until([&] { return std::filesystem::exists(answer_path); }, 30);
    EXPECT_TRUE(answered) << peer->log();
    if (!answered) co_return;
    auto answer = nlohmann::json::parse(test::read_text(answer_path));
    std::string sdp = test::without_candidates(answer.at("sdp").get<std::string>(), "srflx");
    if (answer_edit) sdp = answer_edit(sdp);
    co_await call.pc->setRemoteDescription(RTCSessionDescription(sdp, answer.at("type").get<std::string>()));
  }

  // Negotiates with a new aiortc peer and waits for "connected"; false (after a failed
  // expectation with the peer's log) when it does not get there.
  Awaitable<bool> connect(Call& call, std::unique_ptr<AiortcPeer>& peer) {
    co_await negotiate(call, peer);
    const bool connected = co_await wait_until([&] { return call.pc->connectionState() == "connected"; }, 30);
    EXPECT_TRUE(connected) << (peer ? peer->log() : "");
    co_return connected;
  }

  test::TurnServer turn;
  test::TempDir dir;
  Loop loop;
};

// The connectivity checks the peer sent before its ICE completed, from its "--log-ice" lines, and
// how many of them were retransmissions (a request with a transaction id sent before).
struct PeerChecks {
  int sent = 0;
  int retransmitted = 0;
  bool completed = false;
};
PeerChecks peer_checks(const std::string& log) {
  PeerChecks checks;
  std::set<std::string> ids;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("aioice.ice") == std::string::npos) continue;
    if (line.find("ICE completed") != std::string::npos) {
      checks.completed = true;
      break;
    }
    const auto id = line.find("transaction_id=");
    if (line.find(") > (") == std::string::npos || line.find("Class.REQUEST") == std::string::npos ||
        id == std::string::npos)
      continue;
    ++checks.sent;
    if (!ids.insert(line.substr(id)).second) ++checks.retransmitted;
  }
  return checks;
}

template <class Record>
std::shared_ptr<const Record> one(const RTCStatsReport& report) {
  auto records = report.of_kind<Record>();
  return records.size() == 1 ? records.front() : nullptr;
}

TEST_F(Interop, ToneComesBackThroughTheRelay) {
  loop.run_until_complete([](Interop* self) -> Awaitable<void> {
    Call call;
    self->open(call, self->options());
    std::unique_ptr<AiortcPeer> peer;
    if (!co_await self->connect(call, peer)) {
      co_await call.pc->close();
      co_return;
    }
    EXPECT_TRUE(co_await wait_until([&] { return call.received->frames >= 200; }, 20));
    co_await sleep(1.5);  // a few more RTCP intervals

    EXPECT_EQ(call.received->sample_rate, 16000);
    EXPECT_NEAR(test::estimate_frequency(call.received->samples, 16000, 16000), 440.0, 8.0);

    auto report = co_await call.pc->getStats();
    auto out = one<RTCOutboundRtpStreamStats>(report);
    auto in = one<RTCInboundRtpStreamStats>(report);
    auto remote_in = one<RTCRemoteInboundRtpStreamStats>(report);
    auto remote_out = one<RTCRemoteOutboundRtpStreamStats>(report);
    EXPECT_TRUE(out && in && remote_in && remote_out) << "outbound, inbound, and the peer's RR and SR";
    if (out && in && remote_in && remote_out) {
      EXPECT_GE(out->packetsSent, 200);
      EXPECT_GE(in->packetsReceived, 200);
      EXPECT_LE(in->packetsReceived, out->packetsSent);
      EXPECT_GT(remote_in->packetsReceived, 100) << "the peer's receiver report counts our packets";
      EXPECT_GT(remote_out->packetsSent, 100) << "the peer's sender report counts its packets";
      // nothing is dropped on purpose here; a rare loss on a loaded machine is recovered
      EXPECT_LE(out->nackCount, 3);
      EXPECT_LE(in->packetsLost, 2);
    }
    co_await call.pc->close();
    EXPECT_EQ(call.pc->connectionState(), "closed");
    EXPECT_TRUE(call.errors.empty());
  }(this));
}

// Set up as the session does it with the service: host candidates gathered but not offered, the
// answer taken up as it comes and the peer's relay candidates added after it, one by one. The
// peer starts its checks as it answers; our relay has to let them through from its second pair
// on (the first leaves before our permission can exist), or the peer, which does not answer our
// check with one of its own, completes its ICE only at its retransmission, 500 ms later.
TEST_F(Interop, ThePeerCompletesItsIceWithoutRetransmittingItsChecks) {
  loop.run_until_complete([](Interop* self) -> Awaitable<void> {
    Call call;
    self->open(call, self->options(), "all");
    auto offer = co_await call.pc->createOffer();
    co_await call.pc->setLocalDescription(offer);
    const auto local = *call.pc->localDescription();
    {
      std::ofstream out(self->dir.path() + "/offer.json");
      out << nlohmann::json{{"sdp", test::without_candidates(local.sdp, "host")}, {"type", local.type}}
                 .dump();
    }
    auto peer = std::make_unique<AiortcPeer>(self->turn, self->dir.path(),
                                             std::vector<std::string>{"--session-audio", "--log-ice"});
    const std::string answer_path = peer->answer_path();
    auto& loop = rtc::get_running_loop();
    const double deadline = loop.time() + 30;
    while (!std::filesystem::exists(answer_path) && loop.time() < deadline) co_await sleep(0.001);
    const bool answered = std::filesystem::exists(answer_path);
    EXPECT_TRUE(answered) << peer->log();
    if (!answered) {
      co_await call.pc->close();
      co_return;
    }
    auto answer = nlohmann::json::parse(test::read_text(answer_path));
    const std::string sdp = answer.at("sdp").get<std::string>();
    const std::string bare =
        std::regex_replace(test::without_candidates(sdp, ""), std::regex("a=end-of-candidates\r?\n"), "");
    co_await call.pc->setRemoteDescription(RTCSessionDescription(bare, answer.at("type").get<std::string>()));
    for (const auto& m : SessionDescription::parse(sdp).media)
      for (auto c : m.ice_candidates)
        if (c.type == "relay") {
          c.sdpMLineIndex = 0;
          co_await call.pc->addIceCandidate(c);
        }
    EXPECT_TRUE(co_await wait_until([&] { return call.pc->connectionState() == "connected"; }, 30))
        << peer->log();
    const auto checks = peer_checks(peer->log());
    EXPECT_TRUE(checks.completed) << peer->log();
    EXPECT_EQ(checks.retransmitted, 0) << checks.sent << " checks sent by the peer\n" << peer->log();
    co_await call.pc->close();
  }(this));
}

TEST_F(Interop, DroppedPacketsAreNackedAndResentFromTheHistory) {
  loop.run_until_complete([](Interop* self) -> Awaitable<void> {
    Call call;
    auto o = self->options();
    // Nine of our RTP packets lost on their first way out, 0.8 s apart (far more than a resend
    // takes, even on a loaded machine); the copies resent later pass. The drops begin once the
    // peer reported receiving our stream: a receiver asks only for packets after the first one
    // it got, so a drop before that is never asked for.
    constexpr size_t kDrops = 9;
    auto dropped = std::make_shared<std::set<uint16_t>>();
    auto armed = std::make_shared<bool>(false);
    o.drop_outgoing_rtp = [dropped, armed](const std::vector<uint8_t>& packet) {
      const uint16_t seq = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
      return *armed && seq % 40 == 7 && dropped->size() < kDrops && dropped->insert(seq).second;
    };
    self->open(call, std::move(o));
    std::unique_ptr<AiortcPeer> peer;
    if (!co_await self->connect(call, peer)) {
      co_await call.pc->close();
      co_return;
    }
    const auto peer_received = [&]() -> Awaitable<bool> {
      auto& loop = rtc::get_running_loop();
      const double deadline = loop.time() + 20;
      while (loop.time() <= deadline) {
        auto report = co_await call.pc->getStats();
        auto remote_in = one<RTCRemoteInboundRtpStreamStats>(report);
        if (remote_in && remote_in->packetsReceived > 0) co_return true;
        co_await sleep(0.1);
      }
      co_return false;
    };
    auto reported = peer_received();
    EXPECT_TRUE(co_await std::move(reported)) << "no receiver report from the peer";
    *armed = true;
    EXPECT_TRUE(co_await wait_until([&] { return call.received->frames >= 200; }, 20));
    EXPECT_TRUE(co_await wait_until([&] { return dropped->size() == kDrops; }, 30));

    // The statistics once every drop was resent and the peer's receiver report counts no gap:
    // on a loaded machine the NACKs, the resends and the report all come late, and a snapshot
    // taken at a fixed time would miss the last of them.
    std::shared_ptr<const RTCOutboundRtpStreamStats> out;
    std::shared_ptr<const RTCRemoteInboundRtpStreamStats> remote_in;
    const auto settled = [&]() -> Awaitable<bool> {
      auto& loop = rtc::get_running_loop();
      const double deadline = loop.time() + 20;
      while (true) {
        auto report = co_await call.pc->getStats();
        out = one<RTCOutboundRtpStreamStats>(report);
        remote_in = one<RTCRemoteInboundRtpStreamStats>(report);
        if (out && remote_in && out->nackCount >= static_cast<int64_t>(dropped->size()) &&
            remote_in->packetsLost <= 0)
          co_return true;
        if (loop.time() > deadline) co_return false;
        co_await sleep(0.2);
      }
    };
    auto settling = settled();
    const bool ok = co_await std::move(settling);
    EXPECT_TRUE(ok) << "resends " << (out ? out->nackCount : -1) << " of " << dropped->size()
                    << ", lost by the peer's report " << (remote_in ? remote_in->packetsLost : -1);
    EXPECT_TRUE(out && remote_in);
    if (out && remote_in) {
      const auto lost_first = static_cast<int64_t>(dropped->size());
      EXPECT_GE(lost_first, 8);
      // every dropped packet was asked for and resent (the last one may still be on its way)
      EXPECT_GE(out->nackCount, lost_first - 1);
      EXPECT_LE(out->nackCount, lost_first + 2);
      EXPECT_LE(remote_in->packetsLost, 1) << "the resent packets filled the gaps";
    }
    EXPECT_NEAR(test::estimate_frequency(call.received->samples, 16000, 16000), 440.0, 8.0);
    co_await call.pc->close();
  }(this));
}

TEST_F(Interop, WrongFingerprintInTheAnswerFailsTheConnection) {
  loop.run_until_complete([](Interop* self) -> Awaitable<void> {
    Call call;
    self->open(call, self->options());
    std::unique_ptr<AiortcPeer> peer;
    co_await self->negotiate(call, peer, [](std::string sdp) {
      return std::regex_replace(sdp, std::regex("a=fingerprint:sha-256 [0-9A-Fa-f]{2}"),
                                "a=fingerprint:sha-256 00");
    });
    EXPECT_TRUE(co_await wait_until([&] { return call.pc->connectionState() == "failed"; }, 30));
    EXPECT_EQ(std::count(call.states.begin(), call.states.end(), "connected"), 0);
    co_await call.pc->close();  // a failed connection still closes cleanly
    EXPECT_EQ(call.pc->connectionState(), "closed");
  }(this));
}

TEST_F(Interop, PeerThatVanishesDrivesTheStateToFailed) {
  loop.run_until_complete([](Interop* self) -> Awaitable<void> {
    Call call;
    auto o = self->options();
    o.media_timeout_s = 3.0;
    self->open(call, std::move(o));
    std::unique_ptr<AiortcPeer> peer;
    co_await self->connect(call, peer);
    EXPECT_TRUE(co_await wait_until([&] { return call.received->frames >= 25; }, 20));
    peer->end(SIGKILL);
    EXPECT_TRUE(co_await wait_until([&] { return call.pc->connectionState() == "failed"; }, 15));
    EXPECT_EQ(call.states.back(), "failed");
    co_await call.pc->close();
    EXPECT_EQ(call.pc->connectionState(), "closed");
  }(this));
}

}  // namespace
