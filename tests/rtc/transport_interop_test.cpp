// Our ICE and DTLS-SRTP transports against an independent peer (python3-aiortc, through coturn):
// our offer, its answer, ICE, the DTLS handshake, and Opus audio that it sends back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "foundation/errors.h"
#include "rtc/dtls.h"
#include "rtc/peer_test_support.h"
#include "rtc/rtc_test_util.h"
#include "rtc/sdp.h"
#include "support/turn_server.h"

using namespace quorvel::rtc;
using quorvel::test::run_to_end;
using quorvel::test::run_until;
using quorvel::test::spawn;
using namespace std::chrono_literals;

namespace {

// Call this after gathering has finished, because the candidates are copied into the text once.
// Without candidates it falls back to port 9 and host 0.0.0.0.
SessionDescription make_offer(const RTCIceGatherer& gatherer, const RTCDtlsTransport& dtls) {
  SessionDescription s;
  s.origin = "- 3912345678 3912345678 IN IP4 0.0.0.0";
  s.group.push_back({"BUNDLE", {"0"}});
  s.msid_semantic.push_back({"WMS", {"*"}});
  auto candidates = gatherer.getLocalCandidates();
  MediaDescription m("audio", candidates.empty() ? 9 : candidates[0].port, "UDP/TLS/RTP/SAVPF", {"96"});
  m.host = candidates.empty() ? "0.0.0.0" : candidates[0].ip;
  m.direction = "sendrecv";
  m.rtp.muxId = "0";
  m.msid = "stream-ours track-ours";
  m.rtcp_host = "0.0.0.0";
  m.rtcp_port = 9;
  m.rtcp_mux = true;
  SsrcDescription ssrc;
  // The same number is in the RTP header that opus_rtp writes and in the registered sender
  // encoding. Change all three together, or the stream no longer matches the offer.
  ssrc.ssrc = 424242;
  ssrc.cname = "ours";
  m.ssrc.push_back(ssrc);
  RTCRtpCodecParameters opus;
  opus.mimeType = "audio/opus";
  opus.clockRate = 48000;
  opus.channels = 2;
  opus.payloadType = 96;
  opus.rtcpFeedback.push_back({"nack", std::nullopt});
  m.rtp.codecs.push_back(opus);
  m.ice_candidates = candidates;
  m.ice_candidates_complete = true;
  m.ice = gatherer.getLocalParameters();
  m.dtls = dtls.getLocalParameters();  // role "auto": a=setup:actpass
  s.media.push_back(m);
  return s;
}

// Builds one RTP packet with 20 ms of a 440 Hz tone: 960 samples per channel at 48000 Hz, with
// equal left and right samples interleaved. frame_index sets the phase, so successive packets join
// without a jump.
std::vector<uint8_t> opus_rtp(::OpusEncoder* enc, uint16_t seq, uint32_t timestamp, int frame_index) {
  std::vector<int16_t> pcm(960 * 2);
  for (int i = 0; i < 960; ++i) {
    const double t = (frame_index * 960 + i) / 48000.0;
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
  }
  unsigned char payload[1500];
  const int n = opus_encode(enc, pcm.data(), 960, payload, sizeof payload);
  // 0x80 is RTP version 2 with no padding, extension or CSRC entries. Sequence number, timestamp
  // and ssrc are big-endian: 424242 is 0x00067932.
  const uint8_t header[12] = {0x80,
                              96,
                              uint8_t(seq >> 8),
                              uint8_t(seq),
                              uint8_t(timestamp >> 24),
                              uint8_t(timestamp >> 16),
                              uint8_t(timestamp >> 8),
                              uint8_t(timestamp),
                              0,
                              0x06,
                              0x79,
                              0x32};  // ssrc 424242
  // opus_encode returns a negative number on error. The packet is then the bare 12-byte header,
  // and nothing is copied after it.
  std::vector<uint8_t> p(12 + static_cast<std::size_t>(std::max(n, 0)));
  std::memcpy(p.data(), header, 12);
  if (n > 0) std::memcpy(p.data() + 12, payload, static_cast<std::size_t>(n));
  return p;
}

// Up to 5 s of audio, until ten packets came back.
boost::asio::awaitable<void> send_audio(RTCDtlsTransport& dtls, ::OpusEncoder* enc,
                                        const std::vector<RtpPacket>& received) {
  // The coroutine holds references to the transport and the packet list and a plain pointer to the
  // encoder, so all three must live until it is done. The list grows from the receive callback
  // while this loop sleeps.
  for (int i = 0; i < 250 && received.size() < 10; ++i) {
    // The timestamp counts samples per channel, so it advances by 960 for each packet while the
    // sequence number advances by 1.
    co_await dtls._send_rtp(
        opus_rtp(enc, static_cast<uint16_t>(1000 + i), 960u * static_cast<uint32_t>(i), i));
    co_await quorvel::test::sleep_for(20ms);
  }
}

}  // namespace

TEST(TransportInterop, IceDtlsAndAudioBackFromAiortc) {
  quorvel::test::TurnServer turn;
  const char* base = std::getenv("QUORVEL_TEST_TMP");
  // An empty variable counts as unset. mkdtemp replaces the six X characters in this same string,
  // so the directory name may be copied only after the call.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/peer.XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern.data()));
  const std::string dir = pattern;
  boost::asio::io_context ctx;

  auto gatherer = std::make_shared<RTCIceGatherer>(
      ctx.get_executor(),
      std::vector<RTCIceServer>{
          {{turn.url()}, quorvel::test::TurnServer::kUsername, quorvel::test::TurnServer::kPassword}},
      "relay", RTCIceGatherer::Options{{"127.0.0.1"}});
  auto ice = std::make_shared<RTCIceTransport>(gatherer);
  ice->set_role("controlling");  // the offerer controls
  RTCDtlsTransport dtls(ice, {RTCCertificate::generateCertificate()});
  // Keys for the router standing in for our receiver and sender.
  int slots[2] = {};
  auto* receiver_key = reinterpret_cast<RTCRtpReceiver*>(&slots[0]);
  auto* sender_key = reinterpret_cast<RTCRtpSender*>(&slots[1]);
  RTCRtpReceiveParameters receive;
  RTCRtpCodecParameters opus;
  opus.mimeType = "audio/opus";
  opus.clockRate = 48000;
  opus.channels = 2;
  opus.payloadType = 96;
  receive.codecs.push_back(opus);
  // These match the offer: mid "0" and payload type 96 for the receiver, ssrc 424242 for the
  // sender.
  receive.muxId = "0";
  dtls._register_rtp_receiver(receiver_key, receive);
  RTCRtpSendParameters send;
  RTCRtpEncodingParameters encoding;
  encoding.ssrc = 424242;
  send.encodings.push_back(encoding);
  dtls._register_rtp_sender(sender_key, send);
  std::vector<RtpPacket> rtp;
  std::vector<AnyRtcpPacket> rtcp;
  dtls.on_rtp = [&rtp](RTCRtpReceiver*, const RtpPacket& p, int64_t) -> boost::asio::awaitable<void> {
    rtp.push_back(p);
    co_return;
  };
  // Both RTCP callbacks fill the same list, so the check at the end is met by a report to either
  // side.
  dtls.on_rtcp_for_receiver = [&rtcp](RTCRtpReceiver*,
                                      const AnyRtcpPacket& p) -> boost::asio::awaitable<void> {
    rtcp.push_back(p);
    co_return;
  };
  dtls.on_rtcp_for_sender = [&rtcp](RTCRtpSender*, const AnyRtcpPacket& p) -> boost::asio::awaitable<void> {
    rtcp.push_back(p);
    co_return;
  };

  // Gathering has to finish first, because the offer carries its candidates and marks the list as
  // complete.
  run_to_end(ctx, gatherer->gather());
  const std::string offer = make_offer(*gatherer, dtls).str();
  {
    // The inner scope closes and flushes the file before the peer is started on this directory.
    std::ofstream out(dir + "/offer.json");
    out << nlohmann::json{{"sdp", offer}, {"type", "offer"}}.dump();
  }
  // Held by pointer so that the peer can be ended at a chosen point, before its directory is
  // removed.
  auto peer_owner = std::make_unique<quorvel::test::AiortcPeer>(turn, dir, std::vector<std::string>{});
  quorvel::test::AiortcPeer& peer = *peer_owner;
  ASSERT_TRUE(run_until(
      ctx, [&] { return std::filesystem::exists(peer.answer_path()); }, 30s))
      << peer.log();

  std::ifstream in(peer.answer_path());
  auto message = nlohmann::json::parse(in);
  ASSERT_EQ(message["type"], "answer");
  auto answer = SessionDescription::parse(message["sdp"].get<std::string>());
  ASSERT_EQ(answer.media.size(), 1u);
  const auto& m = answer.media[0];
  ASSERT_TRUE(m.dtls);
  EXPECT_EQ(m.dtls->role, "client");  // a=setup:active
  EXPECT_EQ(m.rtp.muxId, "0");
  ASSERT_FALSE(m.rtp.codecs.empty());
  EXPECT_EQ(m.rtp.codecs[0].mimeType, "audio/opus");
  EXPECT_FALSE(m.ice_candidates.empty());
  for (const auto& c : m.ice_candidates) ice->addRemoteCandidate(c);
  // An empty candidate tells ICE that no more will come.
  if (m.ice_candidates_complete) ice->addRemoteCandidate(std::nullopt);

  run_to_end(ctx, ice->start(m.ice), 30s);
  EXPECT_EQ(ice->state(), "completed");
  // Our offer left the role open and the peer chose client, so we must be the server. This has to
  // be set before start().
  dtls._set_role("server");  // the answerer is the DTLS client
  run_to_end(ctx, dtls.start(*m.dtls), 30s);
  ASSERT_EQ(dtls.state(), "connected") << peer.log();

  // Audio to the peer, paced at 20 ms; it comes back, decoded and encoded again by the peer.
  int err = 0;
  ::OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  // The sender runs on the same context that run_until drives, so sending and receiving interleave
  // on this thread.
  auto sender = spawn(ctx, send_audio(dtls, enc, rtp));
  EXPECT_TRUE(run_until(
      ctx, [&] { return rtp.size() >= 10; }, 15s))
      << peer.log();
  // The coroutine still uses the encoder until it is done, so this wait has to come before
  // opus_encoder_destroy.
  ASSERT_TRUE(run_until(
      ctx, [&] { return sender->done; }, 10s));
  EXPECT_FALSE(sender->error);
  opus_encoder_destroy(enc);
  ASSERT_FALSE(rtp.empty());
  EXPECT_EQ(rtp[0].payload_type, 96);  // our payload type for Opus, as negotiated
  // Its sender and receiver reports reach our receiver and our sender through the router.
  EXPECT_TRUE(run_until(
      ctx, [&] { return !rtcp.empty(); }, 10s))
      << "no RTCP from the peer";

  // DTLS runs over ICE, so it is stopped while ICE can still carry its packets.
  run_to_end(ctx, dtls.stop());
  run_to_end(ctx, ice->stop());
  peer_owner.reset();
  std::error_code ec;
  // The error_code form does not throw, so a failed cleanup does not fail the test.
  std::filesystem::remove_all(dir, ec);
}
