#include "rtc/dtls.h"

#include <gtest/gtest.h>

#include <regex>

#include "foundation/errors.h"
#include "rtc/ice_pair.h"
#include "rtc/rtcrtpparameters.h"

using namespace quorvel::rtc;
using quorvel::test::run_to_end;
using quorvel::test::run_until;
using quorvel::test::spawn;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ssrc, uint8_t fill, std::size_t payload = 160) {
  std::vector<uint8_t> p = {0x80, 111, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0x03, 0x20,
                            uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  p.resize(12 + payload, fill);
  return p;
}

// A receiver report without report blocks: RTCP packet type 201.
std::vector<uint8_t> rtcp_rr(uint32_t ssrc) {
  return {0x80, 201, 0, 1, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
}

class DtlsOverIce : public quorvel::test::IcePairFixture {
 protected:
  void SetUp() override {
    ice_a = transport("controlling");
    ice_b = transport("controlled");
    ASSERT_NO_FATAL_FAILURE(connect(*ice_a, *ice_b));
    a = std::make_unique<RTCDtlsTransport>(ice_a, std::vector{RTCCertificate::generateCertificate()});
    b = std::make_unique<RTCDtlsTransport>(ice_b, std::vector{RTCCertificate::generateCertificate()});
    a->on_rtp = [this](std::vector<uint8_t> p, RTCRtpReceiver* r) {
      rtp_at_a.push_back(std::move(p));
      receivers_at_a.push_back(r);
    };
    b->on_rtp = [this](std::vector<uint8_t> p, RTCRtpReceiver*) { rtp_at_b.push_back(std::move(p)); };
    a->on_rtcp = [this](std::vector<uint8_t> p) { rtcp_at_a.push_back(std::move(p)); };
    b->on_rtcp = [this](std::vector<uint8_t> p) { rtcp_at_b.push_back(std::move(p)); };
  }

  // Both handshakes, with the fingerprints each side is told about the other.
  std::pair<std::shared_ptr<quorvel::test::Spawned>, std::shared_ptr<quorvel::test::Spawned>> handshake(
      RTCDtlsParameters for_a, RTCDtlsParameters for_b) {
    auto sa = spawn(ctx, a->start(std::move(for_a)));
    auto sb = spawn(ctx, b->start(std::move(for_b)));
    EXPECT_TRUE(run_until(ctx, [&] { return sa->done && sb->done; }, 30s));
    return {sa, sb};
  }
  void handshake_ok() {
    auto [sa, sb] = handshake(b->getLocalParameters(), a->getLocalParameters());
    ASSERT_FALSE(sa->error);
    ASSERT_FALSE(sb->error);
  }
  void send(RTCDtlsTransport& t, const std::vector<uint8_t>& p) { run_to_end(ctx, t._send_rtp(p)); }

  std::shared_ptr<RTCIceTransport> ice_a, ice_b;
  std::unique_ptr<RTCDtlsTransport> a, b;
  std::vector<std::vector<uint8_t>> rtp_at_a, rtp_at_b, rtcp_at_a, rtcp_at_b;
  std::vector<RTCRtpReceiver*> receivers_at_a;
};

}  // namespace

TEST(RTCCertificate, FingerprintIsUpperCaseSha256Hex) {
  auto c = RTCCertificate::generateCertificate();
  auto f = c->getFingerprints();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].algorithm, "sha-256");
  EXPECT_TRUE(std::regex_match(f[0].value, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << f[0].value;
  EXPECT_NE(RTCCertificate::generateCertificate()->getFingerprints()[0].value, f[0].value);
  EXPECT_GT(c->expires(), std::chrono::system_clock::now() + std::chrono::hours(24 * 29));
}

TEST_F(DtlsOverIce, HandshakeThenSrtpBothWays) {
  std::vector<std::string> states;
  a->on_statechange.connect([&] { states.push_back(a->state()); });
  EXPECT_EQ(a->state(), "new");
  EXPECT_THROW(send(*a, rtp_packet(1, 1, 0)), quorvel::ConnectionError);
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected"}));
  // The controlling side is the server when the role is left to the ICE role.
  EXPECT_EQ(a->_role(), "server");
  EXPECT_EQ(b->_role(), "client");

  auto receiver = reinterpret_cast<RTCRtpReceiver*>(&states);  // only a key for the registry
  a->_register_rtp_receiver(receiver, RTCRtpReceiveParameters{});

  send(*b, rtp_packet(1, 0x1234, 0xaa));
  send(*b, rtp_packet(2, 0x1234, 0xbb, 1000));
  send(*a, rtp_packet(7, 0x9999, 0xcc));
  send(*b, rtcp_rr(0x1234));
  send(*a, rtcp_rr(0x9999));
  ASSERT_TRUE(run_until(ctx, [&] {
    return rtp_at_a.size() == 2 && rtp_at_b.size() == 1 && rtcp_at_a.size() == 1 && rtcp_at_b.size() == 1;
  }, 10s));
  EXPECT_EQ(rtp_at_a[0], rtp_packet(1, 0x1234, 0xaa));
  EXPECT_EQ(rtp_at_a[1], rtp_packet(2, 0x1234, 0xbb, 1000));
  EXPECT_EQ(receivers_at_a, (std::vector<RTCRtpReceiver*>{receiver, receiver}));
  EXPECT_EQ(rtp_at_b[0], rtp_packet(7, 0x9999, 0xcc));
  EXPECT_EQ(rtcp_at_a[0], rtcp_rr(0x1234));
  EXPECT_EQ(rtcp_at_b[0], rtcp_rr(0x9999));

  auto report = a->_get_stats();
  ASSERT_EQ(report.size(), 1u);
  auto stats = std::dynamic_pointer_cast<const RTCTransportStats>(report.get(a->_stats_id()));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->type, "transport");
  EXPECT_EQ(a->_stats_id(), "transport_" + identity_number(a.get()));
  EXPECT_EQ(stats->iceRole, "controlling");
  EXPECT_EQ(stats->dtlsState, "connected");
  EXPECT_GE(stats->packetsReceived, 3 + 1);  // the handshake's flights and the media
  EXPECT_GE(stats->packetsSent, 2 + 1);
  EXPECT_GT(stats->bytesReceived, 1000 + 160);
  EXPECT_GT(stats->bytesSent, 160);
}

TEST_F(DtlsOverIce, ResentSequenceNumberIsAcceptedOutbound) {
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  send(*a, rtp_packet(1, 5, 1));
  send(*a, rtp_packet(3, 5, 3));
  // A NACK answer: the packet again, with its sequence number, after a later one.
  EXPECT_NO_THROW(send(*a, rtp_packet(2, 5, 2)));
  EXPECT_NO_THROW(send(*a, rtp_packet(2, 5, 2)));
  send(*a, rtp_packet(4, 5, 4));
  ASSERT_TRUE(run_until(ctx, [&] { return rtp_at_b.size() == 4; }, 10s));
  run_until(ctx, [] { return false; }, 200ms);
  // The receiver's replay window drops the duplicate; the late one is kept.
  ASSERT_EQ(rtp_at_b.size(), 4u);
  EXPECT_EQ(rtp_at_b[2], rtp_packet(2, 5, 2));
  EXPECT_EQ(rtp_at_b[3], rtp_packet(4, 5, 4));
}

TEST_F(DtlsOverIce, FirstFlightBeforeOurStartIsKept) {
  b->_set_role("client");
  a->_set_role("server");
  auto sb = spawn(ctx, b->start(a->getLocalParameters()));
  // The ClientHello reaches a before a starts; a must not wait for its retransmission.
  run_until(ctx, [] { return false; }, 50ms);
  const auto started = std::chrono::steady_clock::now();
  auto sa = spawn(ctx, a->start(b->getLocalParameters()));
  ASSERT_TRUE(run_until(ctx, [&] { return sa->done && sb->done; }, 10s));
  EXPECT_FALSE(sa->error);
  EXPECT_FALSE(sb->error);
  // A dropped ClientHello would come again only after the peer's 1 s retransmission timer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
}

TEST_F(DtlsOverIce, ExplicitRolesFromSetup) {
  a->_set_role("client");
  b->_set_role("server");
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  send(*a, rtp_packet(1, 5, 1));
  ASSERT_TRUE(run_until(ctx, [&] { return rtp_at_b.size() == 1; }, 10s));
  EXPECT_THROW(a->_set_role("passive"), quorvel::ValueError);
}

TEST_F(DtlsOverIce, WrongFingerprintFailsTheConnection) {
  RTCDtlsParameters wrong = b->getLocalParameters();
  wrong.fingerprints[0] = RTCCertificate::generateCertificate()->getFingerprints()[0];
  auto [sa, sb] = handshake(wrong, a->getLocalParameters());
  ASSERT_TRUE(sa->error);
  EXPECT_THROW(std::rethrow_exception(sa->error), quorvel::ConnectionError);
  EXPECT_EQ(a->state(), "failed");
  EXPECT_THROW(send(*a, rtp_packet(1, 5, 1)), quorvel::ConnectionError);
  // The other side hears of it and stops as well.
  EXPECT_TRUE(run_until(ctx, [&] { return b->state() == "closed"; }, 10s)) << b->state();
}

TEST_F(DtlsOverIce, FingerprintCaseDoesNotMatter) {
  RTCDtlsParameters lower = b->getLocalParameters();
  std::transform(lower.fingerprints[0].value.begin(), lower.fingerprints[0].value.end(),
                 lower.fingerprints[0].value.begin(), ::tolower);
  lower.fingerprints[0].algorithm = "SHA-256";
  auto [sa, sb] = handshake(lower, a->getLocalParameters());
  EXPECT_FALSE(sa->error);
  EXPECT_FALSE(sb->error);
}

TEST_F(DtlsOverIce, GarbageIsDroppedAndMediaGoesOn) {
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  auto raw = [&](std::vector<uint8_t> d) { ice_b->_send(d.data(), d.size()); };
  raw({});
  raw({22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 9, 0, 5, 1, 2});  // truncated DTLS record
  raw({23, 254, 253, 1, 2, 3});                               // application data, not decodable
  raw(rtp_packet(9, 5, 9));                                    // RTP without SRTP protection
  raw({0x80, 200, 0, 1});                                      // short RTCP
  raw({70, 1, 2, 3});                                          // nobody's first byte
  a->on_rtp = [](std::vector<uint8_t>, RTCRtpReceiver*) { throw std::runtime_error("handler fails"); };
  send(*b, rtp_packet(1, 5, 1));
  run_until(ctx, [] { return false; }, 300ms);
  a->on_rtp = [this](std::vector<uint8_t> p, RTCRtpReceiver*) { rtp_at_a.push_back(std::move(p)); };
  send(*b, rtp_packet(2, 5, 2));
  ASSERT_TRUE(run_until(ctx, [&] { return rtp_at_a.size() == 1; }, 10s));
  EXPECT_EQ(rtp_at_a[0], rtp_packet(2, 5, 2));
  EXPECT_EQ(a->state(), "connected");
  EXPECT_THROW(send(*a, {0x80, 111, 0}), quorvel::ValueError);
}

TEST_F(DtlsOverIce, CloseIsCleanAndTellsThePeer) {
  // Before start.
  EXPECT_THROW(run_to_end(ctx, a->start({})), quorvel::ValueError);
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  run_to_end(ctx, a->stop());
  EXPECT_EQ(a->state(), "closed");
  EXPECT_THROW(send(*a, rtp_packet(1, 5, 1)), quorvel::ConnectionError);
  EXPECT_TRUE(run_until(ctx, [&] { return b->state() == "closed"; }, 10s)) << b->state();
  EXPECT_THROW(run_to_end(ctx, a->start(b->getLocalParameters())), quorvel::InvalidStateError);
  a->close();
  // An ICE failure while connected fails DTLS.
  ice_a->close();
}

TEST_F(DtlsOverIce, StopDuringHandshakeEndsIt) {
  auto sa = spawn(ctx, a->start(b->getLocalParameters()));  // b never answers
  run_until(ctx, [] { return false; }, 300ms);
  EXPECT_EQ(a->state(), "connecting");
  a->close();
  ASSERT_TRUE(run_until(ctx, [&] { return sa->done; }, 5s));
  EXPECT_TRUE(sa->error);
  EXPECT_EQ(a->state(), "closed");
}

TEST_F(DtlsOverIce, IceFailureFailsDtls) {
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  b.reset();
  ice_b.reset();  // the peer vanishes
  EXPECT_TRUE(run_until(ctx, [&] { return a->state() == "failed"; }, 90s)) << a->state();
  EXPECT_EQ(ice_a->state(), "failed");
}
