/*
 * Runs two DTLS transports against each other over a connected ICE pair in one process and checks
 * the handshake, the protected media, and every way a connection ends here. The fixture registers
 * fake receivers and a fake sender, then records what each side decrypts as serialized bytes.
 * Tests start both sides as coroutines on the shared context and drive it until a condition holds
 * or a time limit passes. The last two tests need no network: they ask the router directly which
 * receiver or sender a packet belongs to.
 */
#include "rtc/dtls.h"

#include <gtest/gtest.h>

#include <regex>

#include "foundation/errors.h"
#include "rtc/ice_pair.h"
#include "rtc/rtcp.h"
#include "rtc/rtcrtpparameters.h"
#include "rtc/rtp.h"

using namespace quorvel::rtc;
using quorvel::test::run_to_end;
using quorvel::test::run_until;
using quorvel::test::spawn;
using namespace std::chrono_literals;

namespace {

// Builds a plain RTP packet by hand: version 2, payload type 111, big-endian sequence number and
// SSRC, and a constant timestamp. The fill byte tells packets apart when the received bytes are
// compared.
std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ssrc, uint8_t fill, std::size_t payload = 160) {
  std::vector<uint8_t> p = {0x80,
                            111,
                            uint8_t(seq >> 8),
                            uint8_t(seq),
                            0,
                            0,
                            0x03,
                            0x20,
                            uint8_t(ssrc >> 24),
                            uint8_t(ssrc >> 16),
                            uint8_t(ssrc >> 8),
                            uint8_t(ssrc)};
  p.resize(12 + payload, fill);
  return p;
}

std::vector<uint8_t> rtcp_sr(uint32_t ssrc) {
  RtcpSrPacket sr;
  sr.ssrc = ssrc;
  sr.sender_info.packet_count = 3;
  return sr.serialize();
}

// The first SSRC is the reporter's, the second the stream reported on. Routing goes by the second.
std::vector<uint8_t> rtcp_rr_about(uint32_t ssrc, uint32_t media_ssrc) {
  RtcpRrPacket rr;
  rr.ssrc = ssrc;
  RtcpReceiverInfo info;
  info.ssrc = media_ssrc;
  rr.reports.push_back(info);
  return rr.serialize();
}

// Keys for the router; never dereferenced.
template <class T>
T* key(int& slot) {
  // Distinct ints give distinct non-null addresses, which is all the router compares. The slots
  // must outlive the pointers' use.
  return reinterpret_cast<T*>(&slot);
}

RTCRtpReceiveParameters opus_receive_parameters() {
  RTCRtpCodecParameters opus;
  opus.mimeType = "audio/opus";
  opus.clockRate = 48000;
  opus.channels = 2;
  // Has to equal the payload type that rtp_packet writes, or the media would find no receiver.
  opus.payloadType = 111;
  RTCRtpReceiveParameters p;
  p.codecs.push_back(opus);
  return p;
}

RTCRtpSendParameters send_parameters(uint32_t ssrc) {
  RTCRtpSendParameters p;
  RTCRtpEncodingParameters e;
  e.ssrc = ssrc;
  p.encodings.push_back(e);
  return p;
}

class DtlsOverIce : public quorvel::test::IcePairFixture {
 protected:
  void SetUp() override {
    ice_a = transport("controlling");
    ice_b = transport("controlled");
    // An ASSERT inside connect() leaves only connect(); this wrapper stops SetUp as well. The ICE
    // pair must be connected first, because a DTLS start without it fails.
    ASSERT_NO_FATAL_FAILURE(connect(*ice_a, *ice_b));
    a = std::make_unique<RTCDtlsTransport>(ice_a, std::vector{RTCCertificate::generateCertificate()});
    b = std::make_unique<RTCDtlsTransport>(ice_b, std::vector{RTCCertificate::generateCertificate()});
    receiver_a = key<RTCRtpReceiver>(slots[0]);
    receiver_b = key<RTCRtpReceiver>(slots[1]);
    sender_b = key<RTCRtpSender>(slots[2]);
    // Receivers are registered by payload type with no SSRC, so a source becomes known only
    // through its first RTP packet.
    a->_register_rtp_receiver(receiver_a, opus_receive_parameters());
    b->_register_rtp_receiver(receiver_b, opus_receive_parameters());
    // The SSRC that receiver reports must name to reach b's sender.
    b->_register_rtp_sender(sender_b, send_parameters(0x9999));
    a->on_rtp = [this](RTCRtpReceiver* r, const RtpPacket& p, int64_t) -> boost::asio::awaitable<void> {
      // Serialized again after decryption, so a test can compare the result with the very bytes it
      // sent.
      rtp_at_a.push_back(p.serialize());
      receivers_at_a.push_back(r);
      co_return;
    };
    b->on_rtp = [this](RTCRtpReceiver*, const RtpPacket& p, int64_t) -> boost::asio::awaitable<void> {
      rtp_at_b.push_back(p.serialize());
      co_return;
    };
    a->on_rtcp_for_receiver = [this](RTCRtpReceiver* r,
                                     const AnyRtcpPacket& p) -> boost::asio::awaitable<void> {
      EXPECT_EQ(r, receiver_a);
      rtcp_at_a.push_back(serialize(p));
      co_return;
    };
    b->on_rtcp_for_sender = [this](RTCRtpSender* s, const AnyRtcpPacket& p) -> boost::asio::awaitable<void> {
      EXPECT_EQ(s, sender_b);
      rtcp_at_b.push_back(serialize(p));
      co_return;
    };
  }

  // Both handshakes, with the fingerprints each side is told about the other.
  std::pair<std::shared_ptr<quorvel::test::Spawned>, std::shared_ptr<quorvel::test::Spawned>> handshake(
      RTCDtlsParameters for_a, RTCDtlsParameters for_b) {
    // Both starts are spawned before waiting, since neither side can finish a handshake alone.
    // Errors stay in the returned objects, because some tests expect them.
    auto sa = spawn(ctx, a->start(std::move(for_a)));
    auto sb = spawn(ctx, b->start(std::move(for_b)));
    EXPECT_TRUE(run_until(
        ctx, [&] { return sa->done && sb->done; }, 30s));
    return {sa, sb};
  }
  void handshake_ok() {
    // Crossed on purpose: each side is given the other's parameters.
    auto [sa, sb] = handshake(b->getLocalParameters(), a->getLocalParameters());
    ASSERT_FALSE(sa->error);
    ASSERT_FALSE(sb->error);
  }
  // Drives the context until the packet is sent; an error in the coroutine surfaces here as an
  // exception, which the tests rely on.
  void send(RTCDtlsTransport& t, const std::vector<uint8_t>& p) { run_to_end(ctx, t._send_rtp(p)); }

  std::shared_ptr<RTCIceTransport> ice_a, ice_b;
  // Declared after the ICE transports and therefore destroyed before them.
  std::unique_ptr<RTCDtlsTransport> a, b;
  std::vector<std::vector<uint8_t>> rtp_at_a, rtp_at_b, rtcp_at_a, rtcp_at_b;
  std::vector<RTCRtpReceiver*> receivers_at_a;
  int slots[3] = {};
  RTCRtpReceiver* receiver_a = nullptr;
  RTCRtpReceiver* receiver_b = nullptr;
  RTCRtpSender* sender_b = nullptr;
};

}  // namespace

TEST(RTCCertificate, FingerprintIsUpperCaseSha256Hex) {
  auto c = RTCCertificate::generateCertificate();
  auto f = c->getFingerprints();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].algorithm, "sha-256");
  // A SHA-256 digest has 32 bytes: 31 pairs followed by a colon and a last one without.
  EXPECT_TRUE(std::regex_match(f[0].value, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << f[0].value;
  // A new certificate is made on each call, so two fingerprints must differ.
  EXPECT_NE(RTCCertificate::generateCertificate()->getFingerprints()[0].value, f[0].value);
  EXPECT_GT(c->expires(), std::chrono::system_clock::now() + std::chrono::hours(24 * 29));
}

TEST_F(DtlsOverIce, HandshakeThenSrtpBothWays) {
  std::vector<std::string> states;
  // Records changes only, so the initial "new" does not show up in the list.
  a->on_statechange.connect([&] { states.push_back(a->state()); });
  EXPECT_EQ(a->state(), "new");
  EXPECT_THROW(send(*a, rtp_packet(1, 1, 0)), quorvel::ConnectionError);
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected"}));
  // The controlling side is the server when the role is left to the ICE role.
  EXPECT_EQ(a->_role(), "server");
  EXPECT_EQ(b->_role(), "client");

  send(*b, rtp_packet(1, 0x1234, 0xaa));
  send(*b, rtp_packet(2, 0x1234, 0xbb, 1000));
  send(*a, rtp_packet(7, 0x5555, 0xcc));
  // The media has to arrive before the sender report goes out: until then a has not linked 0x1234
  // to any receiver and could not route the report.
  ASSERT_TRUE(run_until(
      ctx, [&] { return rtp_at_a.size() == 2; }, 10s));
  // The sender report of the source a learnt from the payload type; a report about b's sender.
  send(*b, rtcp_sr(0x1234));
  send(*a, rtcp_rr_about(0x5555, 0x9999));
  ASSERT_TRUE(run_until(
      ctx,
      [&] {
        return rtp_at_a.size() == 2 && rtp_at_b.size() == 1 && rtcp_at_a.size() == 1 && rtcp_at_b.size() == 1;
      },
      10s));
  EXPECT_EQ(rtp_at_a[0], rtp_packet(1, 0x1234, 0xaa));
  EXPECT_EQ(rtp_at_a[1], rtp_packet(2, 0x1234, 0xbb, 1000));
  EXPECT_EQ(receivers_at_a, (std::vector<RTCRtpReceiver*>{receiver_a, receiver_a}));
  EXPECT_EQ(rtp_at_b[0], rtp_packet(7, 0x5555, 0xcc));
  EXPECT_EQ(rtcp_at_a[0], rtcp_sr(0x1234));
  EXPECT_EQ(rtcp_at_b[0], rtcp_rr_about(0x5555, 0x9999));

  auto report = a->_get_stats();
  ASSERT_EQ(report.size(), 1u);
  auto stats = std::dynamic_pointer_cast<const RTCTransportStats>(report.get(a->_stats_id()));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->type, "transport");
  EXPECT_EQ(a->_stats_id(), "transport_" + identity_number(a.get()));
  EXPECT_EQ(stats->iceRole, "controlling");
  EXPECT_EQ(stats->dtlsState, "connected");
  // Two RTP packets and one report reached a, and the handshake adds at least one more. Likewise a
  // sent one RTP packet and one report.
  EXPECT_GE(stats->packetsReceived, 3 + 1);  // the handshake's flights and the media
  EXPECT_GE(stats->packetsSent, 2 + 1);
  // The two payloads alone are 1160 bytes, and headers come on top.
  EXPECT_GT(stats->bytesReceived, 1000 + 160);
  EXPECT_GT(stats->bytesSent, 160);
}

TEST_F(DtlsOverIce, ResentSequenceNumberIsAcceptedOutbound) {
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  send(*a, rtp_packet(1, 5, 1));
  send(*a, rtp_packet(3, 5, 3));
  // A NACK answer: the packet again, with its sequence number, after a later one.
  EXPECT_NO_THROW(send(*a, rtp_packet(2, 5, 2)));
  // SRTP libraries may refuse a repeated sequence number when sending, which would break
  // retransmission; neither a late nor a repeated packet may throw here.
  EXPECT_NO_THROW(send(*a, rtp_packet(2, 5, 2)));
  send(*a, rtp_packet(4, 5, 4));
  ASSERT_TRUE(run_until(
      ctx, [&] { return rtp_at_b.size() == 4; }, 10s));
  // The condition is never true, so this simply runs the context for 200 ms and gives a wrongly
  // accepted fifth packet time to show up.
  run_until(
      ctx, [] { return false; }, 200ms);
  // The receiver's replay window drops the duplicate; the late one is kept.
  ASSERT_EQ(rtp_at_b.size(), 4u);
  // Arrival order is 1, 3, 2, 4: the late packet is third and its duplicate is missing.
  EXPECT_EQ(rtp_at_b[2], rtp_packet(2, 5, 2));
  EXPECT_EQ(rtp_at_b[3], rtp_packet(4, 5, 4));
}

TEST_F(DtlsOverIce, FirstFlightBeforeOurStartIsKept) {
  // The client sends the first flight, so b needs this role for its ClientHello to arrive early.
  b->_set_role("client");
  a->_set_role("server");
  auto sb = spawn(ctx, b->start(a->getLocalParameters()));
  // The ClientHello reaches a before a starts; a must not wait for its retransmission.
  run_until(
      ctx, [] { return false; }, 50ms);
  // Taken after the 50 ms wait. A retransmission 1 s after b's start would come about 950 ms from
  // here, just beyond the 900 ms allowed below.
  const auto started = std::chrono::steady_clock::now();
  auto sa = spawn(ctx, a->start(b->getLocalParameters()));
  ASSERT_TRUE(run_until(
      ctx, [&] { return sa->done && sb->done; }, 10s));
  EXPECT_FALSE(sa->error);
  EXPECT_FALSE(sb->error);
  // A dropped ClientHello would come again only after the peer's 1 s retransmission timer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
}

TEST_F(DtlsOverIce, HandlersRunOneAtATimeInArrivalOrder) {
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  std::vector<std::pair<int, int>> events;  // (sequence number, +1 start / -1 end)
  // The handler suspends halfway, so an overlap would show as two starts in a row. It refers to
  // the local list, and the test therefore waits for all eight events.
  a->on_rtp = [&events](RTCRtpReceiver*, const RtpPacket& p, int64_t) -> boost::asio::awaitable<void> {
    const int seq = p.sequence_number;
    events.emplace_back(seq, +1);
    co_await quorvel::test::sleep_for(30ms);
    events.emplace_back(seq, -1);
  };
  // Four packets go out without waiting for the handlers, so the later ones arrive while an
  // earlier one is still being handled.
  for (uint16_t seq = 1; seq <= 4; ++seq) send(*b, rtp_packet(seq, 5, 0));
  ASSERT_TRUE(run_until(
      ctx, [&] { return events.size() == 8; }, 10s));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(events[2 * i], std::make_pair(i + 1, +1));
    EXPECT_EQ(events[2 * i + 1], std::make_pair(i + 1, -1));
  }
}

TEST_F(DtlsOverIce, ReceiversHearOfTheEndAndUnroutedPacketsAreDropped) {
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  std::vector<RTCRtpReceiver*> disconnected;
  a->on_receiver_disconnect = [&](RTCRtpReceiver* r) { disconnected.push_back(r); };
  auto pcmu = rtp_packet(1, 77, 0);
  // This byte holds the marker bit and the payload type. The SSRC is unknown as well, so nothing
  // can route the packet.
  pcmu[1] = 0;  // a payload type nobody registered
  send(*b, pcmu);
  // Same source, but with a registered payload type: the dropped packet must not have spoilt SSRC
  // 77 for later ones.
  send(*b, rtp_packet(2, 77, 2));
  ASSERT_TRUE(run_until(
      ctx, [&] { return rtp_at_a.size() == 1; }, 10s));
  EXPECT_EQ(rtp_at_a[0], rtp_packet(2, 77, 2));
  a->_unregister_rtp_receiver(receiver_a);
  // SSRC 77 was learnt from the packet before, so this also shows that unregistering forgets
  // learnt sources.
  send(*b, rtp_packet(3, 77, 3));
  run_until(
      ctx, [] { return false; }, 200ms);
  EXPECT_EQ(rtp_at_a.size(), 1u);
  // Only receivers registered when the connection ends are told, so it has to be back in place
  // first.
  a->_register_rtp_receiver(receiver_a, opus_receive_parameters());
  run_to_end(ctx, b->stop());  // close_notify ends a's receiving
  ASSERT_TRUE(run_until(
      ctx, [&] { return !disconnected.empty(); }, 10s));
  EXPECT_EQ(a->state(), "closed");
  EXPECT_EQ(disconnected, (std::vector<RTCRtpReceiver*>{receiver_a}));
}

TEST_F(DtlsOverIce, LostFlightIsRetransmittedByTheTimer) {
  a->_set_role("client");
  b->_set_role("server");
  // The server loses the first ClientHello; the client's retransmission timer sends it again.
  auto deliver = ice_b->on_datagram;
  int dropped = 0;
  // Sits between ICE and b's DTLS and swallows one datagram whose first byte is 22, the DTLS
  // content type for handshake records. Everything else reaches the saved handler.
  ice_b->on_datagram = [deliver, &dropped](std::vector<uint8_t> d) {
    if (dropped == 0 && !d.empty() && d[0] == 22) {
      ++dropped;
      return;
    }
    deliver(std::move(d));
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  EXPECT_EQ(dropped, 1);
  // The lower bound proves that the timer did it: without a loss the handshake would be over much
  // sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);  // OpenSSL's first timeout is 1 s
}

TEST_F(DtlsOverIce, ExplicitRolesFromSetup) {
  // The reverse of what the ICE roles would give, since a is controlling and would be the server.
  // An explicit role wins.
  a->_set_role("client");
  b->_set_role("server");
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  send(*a, rtp_packet(1, 5, 1));
  ASSERT_TRUE(run_until(
      ctx, [&] { return rtp_at_b.size() == 1; }, 10s));
  // A setup value from SDP is not a role name and is refused.
  EXPECT_THROW(a->_set_role("passive"), quorvel::ValueError);
}

TEST_F(DtlsOverIce, WrongFingerprintFailsTheConnection) {
  RTCDtlsParameters wrong = b->getLocalParameters();
  // Well formed but from an unrelated certificate, so only the comparison with the peer's
  // certificate can fail.
  wrong.fingerprints[0] = RTCCertificate::generateCertificate()->getFingerprints()[0];
  auto [sa, sb] = handshake(wrong, a->getLocalParameters());
  ASSERT_TRUE(sa->error);
  // The start itself must report the mismatch, and no media may be sent afterwards.
  EXPECT_THROW(std::rethrow_exception(sa->error), quorvel::ConnectionError);
  EXPECT_EQ(a->state(), "failed");
  EXPECT_THROW(send(*a, rtp_packet(1, 5, 1)), quorvel::ConnectionError);
  // The other side hears of it and stops as well.
  EXPECT_TRUE(run_until(
      ctx, [&] { return b->state() == "closed"; }, 10s))
      << b->state();
}

TEST_F(DtlsOverIce, FingerprintCaseDoesNotMatter) {
  RTCDtlsParameters lower = b->getLocalParameters();
  // Peers may write the hex digits and the algorithm name in either case; both are changed here.
  std::transform(lower.fingerprints[0].value.begin(), lower.fingerprints[0].value.end(),
                 lower.fingerprints[0].value.begin(), ::tolower);
  lower.fingerprints[0].algorithm = "SHA-256";
  auto [sa, sb] = handshake(lower, a->getLocalParameters());
  EXPECT_FALSE(sa->error);
  EXPECT_FALSE(sb->error);
}

TEST_F(DtlsOverIce, GarbageIsDroppedAndMediaGoesOn) {
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  // Sends straight through b's ICE transport, below its DTLS layer, so these bytes reach a without
  // encryption.
  auto raw = [&](std::vector<uint8_t> d) { ice_b->_send(d.data(), d.size()); };
  raw({});
  raw({22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 9, 0, 5, 1, 2});  // truncated DTLS record
  raw({23, 254, 253, 1, 2, 3});                             // application data, not decodable
  raw(rtp_packet(9, 5, 9));                                 // RTP without SRTP protection
  raw({0x80, 200, 0, 1});                                   // short RTCP
  raw({70, 1, 2, 3});                                       // nobody's first byte
  raw({0x80, 201, 0, 9, 1, 2, 3, 4});                       // RTCP with a wrong length, unprotected
  auto handler = a->on_rtp;
  // The co_return is never reached but makes the lambda a coroutine, so the exception is raised
  // when the handler is awaited and not when it is called.
  a->on_rtp = [](RTCRtpReceiver*, const RtpPacket&, int64_t) -> boost::asio::awaitable<void> {
    throw std::runtime_error("handler fails");
    co_return;
  };
  send(*b, rtp_packet(1, 5, 1));
  // Lets the garbage and packet 1 be dealt with before the good handler returns; otherwise packet
  // 1 could be recorded too.
  run_until(
      ctx, [] { return false; }, 300ms);
  a->on_rtp = handler;
  send(*b, rtp_packet(2, 5, 2));
  ASSERT_TRUE(run_until(
      ctx, [&] { return rtp_at_a.size() == 1; }, 10s));
  // Packet 2 alone is recorded, which shows that the receive loop outlived both the garbage and
  // the failed handler.
  EXPECT_EQ(rtp_at_a[0], rtp_packet(2, 5, 2));
  EXPECT_EQ(a->state(), "connected");
  // Three bytes are less than the 12-byte RTP header.
  EXPECT_THROW(send(*a, {0x80, 111, 0}), quorvel::ValueError);
}

TEST_F(DtlsOverIce, CloseIsCleanAndTellsThePeer) {
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  run_to_end(ctx, a->stop());
  EXPECT_EQ(a->state(), "closed");
  EXPECT_THROW(send(*a, rtp_packet(1, 5, 1)), quorvel::ConnectionError);
  EXPECT_TRUE(run_until(
      ctx, [&] { return b->state() == "closed"; }, 10s))
      << b->state();
  // A closed transport cannot be started again, even with valid parameters.
  EXPECT_THROW(run_to_end(ctx, a->start(b->getLocalParameters())), quorvel::InvalidStateError);
  // Closing once more after stop() must not throw.
  a->close();
  // An ICE failure while connected fails DTLS.
  ice_a->close();
}

// A start that cannot succeed leaves the transport "failed", never "new" or "connecting": the
// connection's state follows the transport's and would wait for ever.
TEST_F(DtlsOverIce, StartThatCannotSucceedFailsTheTransport) {
  // Its ICE transport is never connected, while the parameters it is given are valid. In the other
  // case ICE is connected and the fingerprint is missing, so each case has a single cause.
  auto unconnected = std::make_unique<RTCDtlsTransport>(transport("controlling"),
                                                        std::vector{RTCCertificate::generateCertificate()});
  const struct {
    RTCDtlsTransport* transport;
    RTCDtlsParameters remote;
    std::string error;
  } cases[] = {
      {a.get(), RTCDtlsParameters{}, "remote DTLS parameters carry no fingerprint"},
      {unconnected.get(), b->getLocalParameters(), "ICE transport is not connected"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> states;
    auto connection = c.transport->on_statechange.connect([&] { states.push_back(c.transport->state()); });
    auto s = spawn(ctx, c.transport->start(c.remote));
    ASSERT_TRUE(run_until(
        ctx, [&] { return s->done; }, 5s))
        << c.error;
    ASSERT_TRUE(s->error) << c.error;
    try {
      std::rethrow_exception(s->error);
    } catch (const quorvel::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // One change only: the state goes straight to "failed" without passing through "connecting".
    EXPECT_EQ(states, std::vector<std::string>{"failed"}) << c.error;
    // Failure is final: even good parameters do not allow a second start.
    EXPECT_THROW(run_to_end(ctx, c.transport->start(b->getLocalParameters())), quorvel::InvalidStateError);
    // The slot refers to the local list, which ends with this iteration, while the transport lives
    // on.
    c.transport->on_statechange.disconnect(connection);
  }
}

TEST_F(DtlsOverIce, StopDuringHandshakeEndsIt) {
  auto sa = spawn(ctx, a->start(b->getLocalParameters()));  // b never answers
  run_until(
      ctx, [] { return false; }, 300ms);
  // Still waiting after 300 ms, so the close below hits a handshake that is really in progress.
  EXPECT_EQ(a->state(), "connecting");
  a->close();
  ASSERT_TRUE(run_until(
      ctx, [&] { return sa->done; }, 5s));
  // Closing must wake the suspended start and end it with an error, not leave it waiting for the
  // peer.
  EXPECT_TRUE(sa->error);
  EXPECT_EQ(a->state(), "closed");
}

TEST_F(DtlsOverIce, DestroyedDuringHandshake) {
  auto sa = spawn(ctx, a->start(b->getLocalParameters()));  // b never answers
  run_until(
      ctx, [] { return false; }, 100ms);
  // The start is suspended inside the object being destroyed; it still has to finish, with an
  // error, instead of hanging.
  a.reset();
  ASSERT_TRUE(run_until(
      ctx, [&] { return sa->done; }, 5s));
  EXPECT_TRUE(sa->error);
}

TEST_F(DtlsOverIce, IceFailureFailsDtls) {
  ASSERT_NO_FATAL_FAILURE(handshake_ok());
  b.reset();
  // Both are released because b was given a share of this ICE transport. The expected end is
  // "failed", not the "closed" that follows a peer's stop.
  ice_b.reset();  // the peer vanishes
  // The long limit leaves ICE time to notice that the peer has gone silent.
  EXPECT_TRUE(run_until(
      ctx, [&] { return a->state() == "failed"; }, 90s))
      << a->state();
  EXPECT_EQ(ice_a->state(), "failed");
}

TEST(RtpRouter, RtpBySsrcThenMidThenPayloadType) {
  int slots[3] = {};
  auto* r1 = key<RTCRtpReceiver>(slots[0]);
  auto* r2 = key<RTCRtpReceiver>(slots[1]);
  RtpRouter router;
  // r1 is known by SSRC 1111, payload type 96 and mid "0"; r2 has no SSRC, so the router has to
  // learn its sources.
  router.register_receiver(r1, {1111}, {96}, std::string("0"));
  router.register_receiver(r2, {}, {97}, std::string("1"));
  auto packet = [](uint32_t ssrc, int pt, std::optional<std::string> mid = std::nullopt) {
    RtpPacket p(pt, 1, 0);
    p.ssrc = ssrc;
    p.extensions.mid = mid;
    return p;
  };
  EXPECT_EQ(router.route_rtp(packet(1111, 96)), r1);
  // 1111 belongs to r1 and 97 to r2. The conflict drops the packet; it does not fall through to
  // the payload type's owner.
  EXPECT_EQ(router.route_rtp(packet(1111, 97)), nullptr);  // SSRC and payload type disagree
  EXPECT_EQ(router.route_rtp(packet(2222, 0, "1")), r2);   // by mid, and the SSRC is learnt
  // Neither a mid nor a registered payload type is present, so only the SSRC learnt one line
  // earlier can lead to r2.
  EXPECT_EQ(router.route_rtp(packet(2222, 0)), r2);
  EXPECT_EQ(router.route_rtp(packet(3333, 97)), r2);  // by payload type, learnt too
  EXPECT_EQ(router.route_rtp(packet(4444, 8)), nullptr);
  router.unregister_receiver(r2);
  // Both routes to r2 must be gone, the payload type and the learnt SSRC.
  EXPECT_EQ(router.route_rtp(packet(3333, 97)), nullptr);
  EXPECT_EQ(router.receivers, (std::vector<RTCRtpReceiver*>{r1}));
}

TEST(RtpRouter, RtcpToReceiversAndSenders) {
  int slots[3] = {};
  auto* receiver = key<RTCRtpReceiver>(slots[0]);
  auto* s1 = key<RTCRtpSender>(slots[1]);
  auto* s2 = key<RTCRtpSender>(slots[2]);
  RtpRouter router;
  // No payload types are needed, because RTCP is matched by SSRC.
  router.register_receiver(receiver, {1000}, {});
  router.register_sender(s1, 2000);
  router.register_sender(s2, 3000);
  RtcpReceiverInfo about_s1;
  about_s1.ssrc = 2000;
  RtcpSrPacket sr;
  sr.ssrc = 1000;
  // Two blocks about the same sender must still hand the packet to it only once.
  sr.reports = {about_s1, about_s1};
  // A sender report goes two ways: to the receiver of the stream it comes from and to the senders
  // its blocks describe.
  auto r = router.route_rtcp(sr);
  EXPECT_EQ(r.receivers, (std::vector<RTCRtpReceiver*>{receiver}));
  EXPECT_EQ(r.senders, (std::vector<RTCRtpSender*>{s1}));  // once
  RtcpRrPacket rr;
  rr.ssrc = 1000;  // a receiver report is about the senders only
  rr.reports = {about_s1};
  r = router.route_rtcp(rr);
  EXPECT_TRUE(r.receivers.empty());
  EXPECT_EQ(r.senders, (std::vector<RTCRtpSender*>{s1}));
  RtcpByePacket bye;
  // The unknown source 9 is passed over without hiding the known one.
  bye.sources = {1000, 9};
  EXPECT_EQ(router.route_rtcp(bye).receivers, (std::vector<RTCRtpReceiver*>{receiver}));
  RtcpRtpfbPacket nack;
  // Feedback is matched by the media source it concerns, not by who sent it.
  nack.media_ssrc = 3000;
  EXPECT_EQ(router.route_rtcp(nack).senders, (std::vector<RTCRtpSender*>{s2}));
  RtcpPsfbPacket pli;
  pli.media_ssrc = 2000;
  EXPECT_EQ(router.route_rtcp(pli).senders, (std::vector<RTCRtpSender*>{s1}));
  RtcpPsfbPacket remb;
  remb.fmt = RTCP_PSFB_APP;
  // REMB lists its targets in the payload, not in media_ssrc. The senders come back in list order:
  // 3000 then 2000 gives s2, s1.
  remb.fci = pack_remb_fci(100000, {3000, 2000});
  EXPECT_EQ(router.route_rtcp(remb).senders, (std::vector<RTCRtpSender*>{s2, s1}));
  // An application payload that does not parse must give an empty result, not an exception.
  remb.fci = {1, 2};  // not REMB: nobody
  EXPECT_TRUE(router.route_rtcp(remb).senders.empty());
  RtcpSdesPacket sdes;
  auto nobody = router.route_rtcp(sdes);
  EXPECT_TRUE(nobody.receivers.empty() && nobody.senders.empty());
}
