// Two of our peer connections through a real coturn, relay candidates only: negotiation,
// ICE, DTLS-SRTP, Opus both ways, statistics, close; plus the negotiation helpers.
#include "rtc/rtcpeerconnection.h"

#include <gtest/gtest.h>

#include <regex>

#include "rtc/codecs.h"
#include "rtc/peer_test_support.h"
#include "support/turn_server.h"

// g++ 12 reports coroutine frames of lambdas as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace quorvel;
using namespace quorvel::rtc;
using quorvel::test::Received;
using quorvel::test::ToneTrack;
using quorvel::test::wait_until;

namespace {

// Builds an Opus entry as a remote description would list it. The payload type and the feedback
// are left to the caller, since negotiation takes them from the remote or cuts them down.
RTCRtpCodecParameters opus(int pt, std::vector<RTCRtcpFeedback> feedback) {
  RTCRtpCodecParameters c;
  c.mimeType = "audio/opus";
  c.clockRate = 48000;
  c.channels = 2;
  c.payloadType = pt;
  c.rtcpFeedback = std::move(feedback);
  return c;
}

TEST(Negotiation, CommonCodecsTakeRemotePayloadTypeAndSharedFeedbackOnly) {
  const auto local = CODECS.at("audio");
  // The remote puts Opus on 111 while our own offers use 96, so the result shows whose number
  // wins.
  auto remote = opus(111, {{"nack", std::nullopt}, {"transport-cc", std::nullopt}});
  RTCRtpCodecParameters unknown;
  unknown.mimeType = "audio/ISAC";
  unknown.clockRate = 16000;
  unknown.payloadType = 103;
  // The unmatched codec stands first in the remote list, so one result with Opus at index 0 shows
  // that it was skipped and left no hole.
  const auto common = find_common_codecs(local, {unknown, remote});
  ASSERT_EQ(common.size(), 1u);
  EXPECT_EQ(common[0].mimeType, "audio/opus");
  EXPECT_EQ(common[0].payloadType, 111);
  // ours lists nack; the remote's transport-cc is not ours, so only nack stays
  std::vector<RTCRtcpFeedback> nack_only{{"nack", std::nullopt}};
  EXPECT_EQ(common[0].rtcpFeedback, nack_only);

  // Feedback is an intersection: with an empty remote list nothing is left, and our own nack is
  // not filled in.
  const auto without_feedback = find_common_codecs(local, {opus(96, {})});
  ASSERT_EQ(without_feedback.size(), 1u);
  EXPECT_TRUE(without_feedback[0].rtcpFeedback.empty());
}

TEST(Negotiation, StaticPayloadTypesKeepOurs) {
  RTCRtpCodecParameters pcmu;
  pcmu.mimeType = "audio/PCMU";
  pcmu.clockRate = 8000;
  pcmu.channels = 1;
  // PCMU has the fixed payload type 0, so unlike Opus there is no dynamic number to adopt.
  pcmu.payloadType = 0;
  const auto common = find_common_codecs(CODECS.at("audio"), {pcmu});
  ASSERT_EQ(common.size(), 1u);
  EXPECT_EQ(common[0].payloadType, 0);
}

TEST(Negotiation, HeaderExtensionsKeepRemoteIdsOfKnownUris) {
  const auto& local = HEADER_EXTENSIONS.at("audio");
  // Calling front() on an empty vector is undefined, hence the fatal check before an entry is
  // borrowed.
  ASSERT_FALSE(local.empty());
  // The URI comes from our own table, so the test does not depend on which extensions it holds.
  // Ids 7 and 9 are the remote's numbering.
  std::vector<RTCRtpHeaderExtensionParameters> remote{{7, local.front().uri}, {9, "urn:example:unknown"}};
  const auto common = find_common_header_extensions(local, remote);
  ASSERT_EQ(common.size(), 1u);
  EXPECT_EQ(common[0].id, 7);
}

TEST(Negotiation, DirectionAlgebra) {
  // A direction acts as a pair of send and receive flags: "and" intersects them, "or" joins them,
  // and "reverse" swaps them. So sendonly and recvonly share nothing and give inactive, while
  // joined they give sendrecv.
  EXPECT_EQ(and_direction("sendrecv", "recvonly"), "recvonly");
  EXPECT_EQ(and_direction("sendonly", "recvonly"), "inactive");
  EXPECT_EQ(or_direction("recvonly", "sendonly"), "sendrecv");
  EXPECT_EQ(reverse_direction("sendonly"), "recvonly");
  EXPECT_EQ(reverse_direction("sendrecv"), "sendrecv");
  EXPECT_THROW(and_direction("both", "sendrecv"), ValueError);
}

// Gives each test its own TURN server and event loop, as gtest builds a new fixture object per
// test. The connections are made inside the coroutine that the loop runs, with configuration() and
// options() wiring them to these two members.
class PeerConnectionPair : public ::testing::Test {
 public:
  // The Opus settings are process-wide variables, so they are set before a test creates any
  // connection. The audio test relies on them when it expects tracks at 16000 Hz.
  void SetUp() override { quorvel::test::use_session_opus_settings(); }

  RTCConfiguration configuration() const {
    RTCConfiguration c;
    c.iceServers.push_back(
        RTCIceServer{{turn.url()}, test::TurnServer::kUsername, test::TurnServer::kPassword});
    // Both peers live in one process and could reach each other directly; the relay policy forces
    // the media through the TURN server.
    c.iceTransportPolicy = "relay";
    return c;
  }
  RTCPeerConnectionOptions options() {
    RTCPeerConnectionOptions o;
    // The connection keeps a pointer to the fixture's loop, so it must not outlive the fixture.
    o.loop = &loop;
    o.local_addresses = {"127.0.0.1"};
    o.ice_checking_timeout = std::chrono::seconds(10);
    return o;
  }

  // Offer from a, answer from b (which sends a tone back), both applied.
  static Awaitable<void> negotiate(RTCPeerConnection& a, RTCPeerConnection& b,
                                   std::shared_ptr<MediaStreamTrack> b_track) {
    // Each description is read back with localDescription() after setLocalDescription() rather
    // than passed on as created. That await ends with gathering complete, so the text handed to
    // the other peer already carries its candidates and no separate candidate messages are needed.
    auto offer = co_await a.createOffer();
    co_await a.setLocalDescription(offer);
    auto local_offer = *a.localDescription();
    co_await b.setRemoteDescription(local_offer);
    // Added after the offer is applied, the track joins the transceiver made for the offered line
    // instead of adding a second one, and it comes before createAnswer() so that the answer can
    // offer to send. A null track leaves b without anything to send.
    if (b_track) b.addTrack(b_track);
    auto answer = co_await b.createAnswer();
    co_await b.setLocalDescription(answer);
    auto local_answer = *b.localDescription();
    co_await a.setRemoteDescription(local_answer);
  }

  static void count(const std::string& value, std::map<std::string, int>& seen) { ++seen[value]; }

  test::TurnServer turn;
  Loop loop;
};

}  // namespace

TEST_F(PeerConnectionPair, OfferCarriesOneBundledAudioLineWithRelayCandidatesAfterGathering) {
  // The fixture pointer is passed as a parameter because parameters are copied into the coroutine
  // frame, while captures stay in the closure object.
  loop.run_until_complete([](PeerConnectionPair* self) -> Awaitable<void> {
    RTCPeerConnection pc(self->configuration(), self->options());
    std::vector<std::string> gathering;
    pc.on_icegatheringstatechange.connect([&] { gathering.push_back(pc.iceGatheringState()); });
    auto transceiver = pc.addTransceiver("audio", "sendrecv");
    auto offer = co_await pc.createOffer();
    co_await pc.setLocalDescription(offer);
    // No wait is needed here: awaiting setLocalDescription() already covers the whole gathering.
    EXPECT_EQ(pc.iceGatheringState(), "complete");
    EXPECT_EQ(gathering, (std::vector<std::string>{"gathering", "complete"}));
    EXPECT_EQ(pc.signalingState(), "have-local-offer");
    EXPECT_EQ(transceiver->mid(), "0");
    const std::string sdp = pc.localDescription()->sdp;
    // The line end belongs to the search text, so a group with a second mid, such as "BUNDLE 0 1",
    // would not match.
    EXPECT_NE(sdp.find("a=group:BUNDLE 0\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=audio "), std::string::npos);
    // The first and the last match are at the same place, so there is exactly one audio line.
    EXPECT_EQ(sdp.find("m=audio "), sdp.rfind("m=audio "));
    // An offer says actpass to leave the DTLS role to the answerer. The space before "typ relay"
    // ties the match to the type field of a candidate line.
    for (const char* line :
         {"a=rtcp-mux", "a=mid:0", "a=msid:", "a=rtpmap:96 opus/48000/2", "a=rtcp-fb:96 nack",
          "a=extmap:", "a=ice-ufrag:", "a=ice-pwd:", "a=fingerprint:sha-256 ", "a=setup:actpass",
          " typ relay", "a=end-of-candidates", "a=sendrecv"})
      EXPECT_NE(sdp.find(line), std::string::npos) << line << "\n" << sdp;
    EXPECT_NE(sdp.find("a=ssrc:" + std::to_string(transceiver->sender()->_ssrc) + " cname:"),
              std::string::npos);
    EXPECT_EQ(sdp.find(" typ host"), std::string::npos) << "relay-only gathering offers no host candidate";
    // the receiver reports under the sender's SSRC
    EXPECT_EQ(transceiver->receiver()->rtcp_ssrc(), transceiver->sender()->_ssrc);
    co_await pc.close();
    EXPECT_EQ(pc.signalingState(), "closed");
    EXPECT_EQ(pc.connectionState(), "closed");
  }(this));
}

TEST_F(PeerConnectionPair, AudioBothWaysThroughTheRelayThenClose) {
  loop.run_until_complete([](PeerConnectionPair* self) -> Awaitable<void> {
    RTCPeerConnection a(self->configuration(), self->options());
    RTCPeerConnection b(self->configuration(), self->options());
    // The handlers append each state as it is reached, so that the order can be checked after the
    // close and not just the final value.
    std::vector<std::string> a_states, b_states, a_signaling;
    a.on_connectionstatechange.connect([&] { a_states.push_back(a.connectionState()); });
    b.on_connectionstatechange.connect([&] { b_states.push_back(b.connectionState()); });
    a.on_signalingstatechange.connect([&] { a_signaling.push_back(a.signalingState()); });

    auto a_in = std::make_shared<Received>();
    auto b_in = std::make_shared<Received>();
    std::vector<Task<void>> readers;
    // Connected before negotiation starts, since a track can be announced while the remote
    // description is being applied.
    a.on_track.connect([&](std::shared_ptr<MediaStreamTrack> t) {
      readers.push_back(create_task(test::read_track(t, a_in)));
    });
    b.on_track.connect([&](std::shared_ptr<MediaStreamTrack> t) {
      readers.push_back(create_task(test::read_track(t, b_in)));
    });

    // The transceiver has no track yet, but its sendrecv direction gets sending negotiated now.
    // The tone can then be attached later without a new offer.
    auto transceiver = a.addTransceiver("audio", "sendrecv");
    auto a_tone = std::make_shared<ToneTrack>(440.0);
    // attached once connected, as the session does
    a.on_connectionstatechange.connect([&] {
      if (a.connectionState() == "connected") a.addTrack(a_tone);
    });
    // The two tones differ, so the frequency measured at each end tells which peer the sound came
    // from.
    co_await negotiate(a, b, std::make_shared<ToneTrack>(660.0));
    EXPECT_EQ(a.signalingState(), "stable");
    EXPECT_EQ(b.signalingState(), "stable");
    EXPECT_EQ(transceiver->currentDirection(), "sendrecv");
    EXPECT_EQ(b.getTransceivers().size(), 1u);
    EXPECT_EQ(b.getTransceivers()[0]->currentDirection(), "sendrecv");
    // The offer left the role open with actpass; by answering active, b takes on starting the DTLS
    // handshake.
    EXPECT_NE(b.localDescription()->sdp.find("a=setup:active"), std::string::npos);

    EXPECT_TRUE(co_await wait_until(
        [&] { return a.connectionState() == "connected" && b.connectionState() == "connected"; }, 30));
    EXPECT_EQ(a.iceConnectionState(), "completed");
    // three seconds of audio, and reports both ways
    EXPECT_TRUE(co_await wait_until([&] { return a_in->frames >= 150 && b_in->frames >= 150; }, 20));
    // Receiver reports leave at random intervals between 0.5 and 1.5 seconds, so two more seconds
    // leave room for reports to travel both ways before the statistics are read.
    co_await sleep(2.0);

    // The inputs cross over: b hears the 440 Hz tone that a sends, and a hears the 660 Hz one.
    EXPECT_NEAR(test::estimate_frequency(b_in->samples, 16000, 3200), 440.0, 10.0);
    EXPECT_NEAR(test::estimate_frequency(a_in->samples, 16000, 3200), 660.0, 10.0);
    EXPECT_EQ(a_in->sample_rate, 16000);

    auto report = co_await a.getStats();
    std::map<std::string, int> types;
    std::vector<std::string> order;
    for (const auto& [id, record] : report) {
      ++types[record->type];
      order.push_back(record->type);
    }
    // Indexing the map creates a zero for an absent type, so a missing record shows up as a failed
    // comparison and not as an exception.
    EXPECT_EQ(types["outbound-rtp"], 1);
    EXPECT_EQ(types["inbound-rtp"], 1);
    EXPECT_EQ(types["transport"], 1);
    EXPECT_EQ(types["remote-inbound-rtp"], 1) << "a receiver report from b arrived";
    EXPECT_EQ(types["remote-outbound-rtp"], 1) << "a sender report from b arrived";
    // senders first, then receivers
    auto pos = [&](const std::string& type) {
      // An absent type would yield the size of the list; the counts above have already shown that
      // both types compared below are present.
      return std::find(order.begin(), order.end(), type) - order.begin();
    };
    EXPECT_LT(pos("outbound-rtp"), pos("inbound-rtp"));
    // The limit of 100 packets lies well under the 150 frames already awaited in each direction,
    // so timing cannot upset it.
    for (const auto& out : report.of_kind<RTCOutboundRtpStreamStats>()) EXPECT_GT(out->packetsSent, 100);
    for (const auto& in : report.of_kind<RTCInboundRtpStreamStats>()) EXPECT_GT(in->packetsReceived, 100);

    co_await a.close();
    co_await b.close();
    EXPECT_EQ(a.connectionState(), "closed");
    EXPECT_EQ(a.iceConnectionState(), "closed");
    EXPECT_EQ(a_states.front(), "connecting");
    EXPECT_EQ(a_states.back(), "closed");
    EXPECT_NE(std::find(b_states.begin(), b_states.end(), "connected"), b_states.end());
    // The exact list also shows that attaching the tone in the middle of the call caused no second
    // negotiation.
    EXPECT_EQ(a_signaling, (std::vector<std::string>{"have-local-offer", "stable", "closed"}));
    // The flags are set by the reader tasks, which notice the end of their track a little after
    // close() returns.
    EXPECT_TRUE(co_await wait_until([&] { return a_in->ended && b_in->ended; }, 5));
    EXPECT_THROW(a.addTransceiver("audio"), InvalidStateError);
    co_await a.close();  // a second close does nothing
  }(this));
}

TEST_F(PeerConnectionPair, HandlerFailuresBecomeErrorEvents) {
  loop.run_until_complete([](PeerConnectionPair* self) -> Awaitable<void> {
    RTCPeerConnection pc(self->configuration(), self->options());
    std::vector<std::string> errors;
    // An exception_ptr gives no access to its message, so it is rethrown here to read what().
    pc.on_error.connect([&](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        errors.push_back(ex.what());
      }
    });
    int later_handler = 0;
    // The throwing handler is connected first, so the counter in the next one shows that a failure
    // does not stop the handlers behind it.
    pc.on_signalingstatechange.connect([]() { throw ValueError("plain handler failed"); });
    pc.on_signalingstatechange.connect([&] { ++later_handler; });
    pc.on_signalingstatechange.connect_async([]() -> Awaitable<void> {
      // Suspending first makes the exception arise after the signal has been emitted, so it has to
      // be picked up from the running coroutine. That is why its message comes second in the list.
      co_await sleep(0.0);
      throw ValueError("coroutine handler failed");
    });
    pc.addTransceiver("audio");
    auto offer = co_await pc.createOffer();
    co_await pc.setLocalDescription(offer);
    // Lets the suspended handler resume and fail before the errors are compared.
    co_await sleep(0.05);
    EXPECT_EQ(later_handler, 1);
    EXPECT_EQ(errors, (std::vector<std::string>{"plain handler failed", "coroutine handler failed"}));
    pc.emit_error(std::make_exception_ptr(Error("WebRTC error. Connection state - failed")));
    EXPECT_EQ(errors.back(), "WebRTC error. Connection state - failed");
    co_await pc.close();
  }(this));
}

TEST_F(PeerConnectionPair, DescriptionsOutOfTurnAreRefused) {
  loop.run_until_complete([](PeerConnectionPair* self) -> Awaitable<void> {
    RTCPeerConnection a(self->configuration(), self->options());
    a.addTransceiver("audio");
    EXPECT_THROW(co_await a.createAnswer(), InvalidStateError);
    // Creating an offer without applying it leaves the signaling state as it was, so no answer is
    // expected yet. The fake one differs from the offer just in its DTLS role, which keeps it well
    // formed and leaves the state as the ground for refusal.
    auto offer = co_await a.createOffer();
    // an answer without an offer of ours
    RTCSessionDescription fake_answer(std::regex_replace(offer.sdp, std::regex("actpass"), "active"),
                                      "answer");
    EXPECT_THROW(co_await a.setRemoteDescription(fake_answer), InvalidStateError);
    co_await a.close();
  }(this));
}

// An answer that cannot give a checked connection is refused at once, before anything starts:
// nothing is left "connecting".
TEST_F(PeerConnectionPair, AnswersThatCannotConnectAreRefused) {
  loop.run_until_complete([](PeerConnectionPair* self) -> Awaitable<void> {
    // Each pattern matches whole lines with their line ends, so removing them leaves no blank line
    // in the description.
    const struct {
      const char* drop;  // the lines taken out of a good answer
      const char* error;
    } cases[] = {
        {"a=fingerprint:[^\r\n]*\r\n", "DTLS fingerprint is missing"},
        {"a=setup:[^\r\n]*\r\n", "DTLS setup attribute or fingerprint is missing"},
        {"a=ice-pwd:[^\r\n]*\r\n", "ICE username fragment or password is missing"},
        {"a=rtcp-mux\r\n", "RTCP mux is not enabled"},
    };
    // One complete answer is made once and then damaged in different ways. It belongs to another
    // offer, which does not matter here because the damaged copies are refused before any
    // connecting begins.
    std::string answer;
    {
      RTCPeerConnection a(self->configuration(), self->options());
      RTCPeerConnection b(self->configuration(), self->options());
      a.addTransceiver("audio", "sendrecv");
      co_await a.setLocalDescription(co_await a.createOffer());
      co_await b.setRemoteDescription(*a.localDescription());
      co_await b.setLocalDescription(co_await b.createAnswer());
      answer = b.localDescription()->sdp;
      co_await a.close();
      co_await b.close();
    }
    for (const auto& c : cases) {
      RTCPeerConnection a(self->configuration(), self->options());
      a.addTransceiver("audio", "sendrecv");
      co_await a.setLocalDescription(co_await a.createOffer());
      const std::string bad = std::regex_replace(answer, std::regex(c.drop), "");
      // Makes sure that the pattern matched something; otherwise the intact answer would be tried.
      EXPECT_NE(bad, answer) << c.drop;
      // The message is compared as well as the type, which EXPECT_THROW does not do. An exception
      // of another type leaves the coroutine and fails the test.
      try {
        co_await a.setRemoteDescription(RTCSessionDescription(bad, "answer"));
        ADD_FAILURE() << "accepted without " << c.drop;
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      // The refusal must leave the connection as it was, still waiting for an answer to its offer.
      EXPECT_EQ(a.signalingState(), "have-local-offer") << c.drop;
      // Gives anything started by mistake time to move the state away from "new".
      co_await sleep(0.2);
      EXPECT_EQ(a.connectionState(), "new") << c.drop;
      co_await a.close();
    }
  }(this));
}

// A track that gives a fixed number of frames and then ends.
class FiniteTrack : public MediaStreamTrack {
 public:
  explicit FiniteTrack(int frames) : MediaStreamTrack("audio"), _left(frames) {}
  // Yields to the loop first, so a reader pulling without pause cannot starve other tasks. Once
  // the count is used up, each further call throws, and "pulled" counts delivered frames but not
  // that failing call.
  Awaitable<MediaFrame> recv() override {
    co_await sleep(0.0);
    if (_left == 0) throw MediaStreamError();
    --_left;
    ++pulled;
    co_return AudioFrame("s16", "mono", 320);
  }
  int pulled = 0;

 private:
  int _left;
};

TEST(MediaBlackhole, PullsUntilTheTrackEndsAndStopsALiveOne) {
  Loop loop;
  loop.run_until_complete([]() -> Awaitable<void> {
    auto finite = std::make_shared<FiniteTrack>(5);
    auto live = std::make_shared<ToneTrack>(440.0);
    MediaBlackhole sink;
    sink.addTrack(finite);
    sink.addTrack(live);
    sink.addTrack(finite);  // once only
    co_await sink.start();
    co_await sleep(0.2);
    EXPECT_EQ(finite->pulled, 5);
    // The live track's count depends on timing, so it has a lower bound, while the finite one is
    // exact.
    EXPECT_GE(live->frames(), 5);
    co_await sink.stop();
    // Read after stop() has returned, so the later comparison catches any pull that still happens.
    const auto frames = live->frames();
    co_await sleep(0.1);
    EXPECT_EQ(live->frames(), frames) << "no pulls after stop";
  }());
}

// The session leaves a failed connection unclosed and drops it when the next one replaces it.
TEST_F(PeerConnectionPair, ConnectionDroppedWithoutCloseIsTornDownOnTheLoop) {
  loop.run_until_complete([](PeerConnectionPair* self) -> Awaitable<void> {
    // Held by pointer so that the test can destroy it at a chosen moment while b lives on.
    auto a = std::make_unique<RTCPeerConnection>(self->configuration(), self->options());
    RTCPeerConnection b(self->configuration(), self->options());
    auto b_in = std::make_shared<Received>();
    std::vector<Task<void>> readers;
    b.on_track.connect([&](std::shared_ptr<MediaStreamTrack> t) {
      readers.push_back(create_task(test::read_track(t, b_in)));
    });
    a->addTransceiver(std::make_shared<ToneTrack>(440.0), "sendrecv");
    co_await negotiate(*a, b, std::make_shared<ToneTrack>(660.0));
    // Audio must flow first; otherwise the silence after the drop would prove nothing.
    EXPECT_TRUE(co_await wait_until([&] { return b_in->frames >= 25; }, 30));
    a.reset();
    co_await sleep(1.0);  // its teardown runs on the loop meanwhile
    // The count is taken after the teardown time, and the comparison allows one more frame that
    // was still under way.
    const int frames = b_in->frames;
    co_await sleep(0.5);
    EXPECT_LE(b_in->frames, frames + 1) << "the dropped connection sends nothing more";
    co_await b.close();
  }(this));
}

// The service's candidates come as separate messages after an answer that has none.
TEST_F(PeerConnectionPair, CandidatesAddedAfterTheAnswerConnect) {
  loop.run_until_complete([](PeerConnectionPair* self) -> Awaitable<void> {
    RTCPeerConnection a(self->configuration(), self->options());
    RTCPeerConnection b(self->configuration(), self->options());
    a.addTransceiver("audio", "sendrecv");
    auto offer = co_await a.createOffer();
    co_await a.setLocalDescription(offer);
    auto local_offer = *a.localDescription();
    co_await b.setRemoteDescription(local_offer);
    auto answer = co_await b.createAnswer();
    co_await b.setLocalDescription(answer);
    const std::string full = b.localDescription()->sdp;
    std::vector<std::string> candidate_lines;
    std::smatch m;
    // Each round searches from the end of the previous match. The match holds iterators into
    // "full", so that string must stay unchanged during the loop. Group 1 leaves out the
    // "a=candidate:" prefix.
    for (auto it = full.cbegin();
         std::regex_search(it, full.cend(), m, std::regex("a=candidate:([^\r\n]*)\r\n"));
         it = m.suffix().first)
      candidate_lines.push_back(m[1]);
    EXPECT_FALSE(candidate_lines.empty());
    // The end marker goes too, since it would announce that no more candidates follow.
    const std::string bare =
        std::regex_replace(std::regex_replace(full, std::regex("a=candidate:[^\r\n]*\r\n"), ""),
                           std::regex("a=end-of-candidates\r\n"), "");
    co_await a.setRemoteDescription(RTCSessionDescription(bare, "answer"));
    co_await sleep(0.2);
    EXPECT_NE(a.connectionState(), "connected");

    // Parsed from the bare line, the candidate has neither a mid nor a line index, so it cannot be
    // assigned to a media line and is refused.
    RTCIceCandidate no_place = candidate_from_sdp(candidate_lines.front());
    EXPECT_THROW(co_await a.addIceCandidate(no_place), ValueError);
    for (std::size_t i = 0; i < candidate_lines.size(); ++i) {
      RTCIceCandidate c = candidate_from_sdp(candidate_lines[i]);
      // by mid, or by m-line index alone
      if (i % 2 == 0)
        c.sdpMid = "0";
      else
        c.sdpMLineIndex = 0;
      co_await a.addIceCandidate(c);
    }
    EXPECT_TRUE(co_await wait_until(
        [&] { return a.connectionState() == "connected" && b.connectionState() == "connected"; }, 30));
    co_await a.close();
    co_await b.close();
  }(this));
}
