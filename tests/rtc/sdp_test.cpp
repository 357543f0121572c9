/*
 * Checks that SDP text turns into a SessionDescription and back. Two sample answers cover the
 * parser: one is already in the writer's own form and must come back byte for byte, the other is
 * in another order and must be stable after one rewrite. A description built by hand then pins the
 * writer's exact output. The remaining cases pin what is skipped, what is refused with a
 * ValueError and, for payload types and session types, the wording of the error.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"

using namespace quorvel::rtc;

namespace {

// An answer in the form the independent aiortc peer writes it.
const char* kAiortcAnswer =
    "v=0\r\n"
    "o=- 3912345678 3912345678 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=audio 49172 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=sendrecv\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:2 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=mid:0\r\n"
    "a=msid:8f6a0ad1-4c1e-4d0e-9f5e-3b1f8c2e6d7a 2c3d4e5f-6a7b-8c9d-0e1f-2a3b4c5d6e7f\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=rtcp-mux\r\n"
    "a=ssrc:3735928559 cname:5f2e8b6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b\r\n"
    "a=rtpmap:96 opus/48000/2\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=candidate:a4b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5 1 udp 2130706431 127.0.0.1 45678 typ host\r\n"
    "a=candidate:0e1f2a3b4c5d6e7f8a9b0c1d2e3f4a5b 1 udp 16777215 127.0.0.1 49172 typ relay raddr 127.0.0.1 "
    "rport "
    "45679\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:Xy7q\r\n"
    "a=ice-pwd:r3Dt3g1DpB4lD6uF0eS8sV\r\n"
    "a=fingerprint:sha-256 "
    "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\r\n"
    "a=setup:active\r\n";

// An answer in the form browsers write it: session-level ICE and DTLS attributes, ssrc lines of
// several kinds, fmtp and rtcp-fb with wildcards, extmap with a direction, trickle options.
const char* kBrowserAnswer =
    "v=0\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "a=extmap-allow-mixed\n"
    "a=msid-semantic: WMS stream\n"
    "a=ice-ufrag:EsAw\n"
    "a=ice-pwd:bP+KCZY99uR9UcX8lodhkI2I\n"
    "a=ice-options:trickle\n"
    "a=fingerprint:sha-256 "
    "DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:EF:95:60:18:90:AF:D8:07:09:DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:EF\n"
    "a=setup:active\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\n"
    "c=IN IP4 0.0.0.0\n"
    "a=rtcp:9 IN IP4 0.0.0.0\n"
    "a=candidate:842163049 1 udp 1677729535 203.0.113.7 60769 typ srflx raddr 0.0.0.0 rport 0 generation 0 "
    "network-cost 999\n"
    "a=candidate:1 1 TCP 2105458943 192.0.2.9 9 typ host tcptype active\n"
    "a=mid:0\n"
    "a=extmap:1/sendrecv urn:ietf:params:rtp-hdrext:ssrc-audio-level\n"
    "a=recvonly\n"
    "a=msid:stream track\n"
    "a=rtcp-mux\n"
    "a=rtpmap:111 opus/48000/2\n"
    "a=rtcp-fb:111 transport-cc\n"
    "a=rtcp-fb:* nack\n"
    "a=rtcp-fb:111 ccm fir extra\n"
    "a=fmtp:111 minptime=10;useinbandfec=1; stereo=0;sprop-stereo\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=ssrc-group:FID 1 2\n"
    "a=ssrc:1 cname:abc\n"
    "a=ssrc:1 msid:stream track\n"
    "a=ssrc:1 unknown:x\n"
    "a=ssrc:2 cname:abc\n";

}  // namespace

// The strongest check is the last one, where str() must reproduce the input. The field checks
// before it show which part was misread when that comparison fails.
TEST(SessionDescription, AiortcAnswerParsesAndWritesBackUnchanged) {
  auto s = SessionDescription::parse(kAiortcAnswer);
  EXPECT_EQ(s.version, 0);
  EXPECT_EQ(s.origin, "- 3912345678 3912345678 IN IP4 0.0.0.0");
  // The first word after "a=group:" is the semantic and the remaining words are the items. The
  // same split serves msid-semantic and ssrc-group.
  EXPECT_EQ(s.group, (std::vector<GroupDescription>{{"BUNDLE", {"0"}}}));
  EXPECT_EQ(s.msid_semantic, (std::vector<GroupDescription>{{"WMS", {"*"}}}));
  ASSERT_EQ(s.media.size(), 1u);
  const auto& m = s.media[0];
  EXPECT_EQ(m.kind, "audio");
  // The media port comes from the m= line. The port in a=rtcp is stored apart from it, as
  // rtcp_port, and differs here (9).
  EXPECT_EQ(m.port, 49172);
  EXPECT_EQ(m.profile, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(m.fmt, (std::vector<std::string>{"96"}));
  EXPECT_EQ(m.host, "127.0.0.1");
  EXPECT_EQ(m.direction, "sendrecv");
  EXPECT_EQ(m.rtp.muxId, "0");
  EXPECT_TRUE(m.rtcp_mux);
  EXPECT_EQ(m.rtcp_port, 9);
  ASSERT_EQ(m.rtp.headerExtensions.size(), 2u);
  EXPECT_EQ(m.rtp.headerExtensions[1].id, 2);
  EXPECT_EQ(m.rtp.headerExtensions[1].uri, "urn:ietf:params:rtp-hdrext:ssrc-audio-level");
  ASSERT_EQ(m.ssrc.size(), 1u);
  // The value is above 2^31 - 1, so it fits only an unsigned 32-bit field.
  EXPECT_EQ(m.ssrc[0].ssrc, 3735928559u);
  EXPECT_EQ(m.ssrc[0].cname, "5f2e8b6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b");
  ASSERT_EQ(m.rtp.codecs.size(), 1u);
  const auto& opus = m.rtp.codecs[0];
  // The MIME type is joined from the media kind and the encoding name: "audio" and "opus".
  EXPECT_EQ(opus.mimeType, "audio/opus");
  EXPECT_EQ(opus.clockRate, 48000);
  EXPECT_EQ(opus.channels, 2);
  EXPECT_EQ(opus.payloadType, 96);
  EXPECT_EQ(opus.rtcpFeedback, (std::vector<RTCRtcpFeedback>{{"nack", std::nullopt}}));
  ASSERT_EQ(m.ice_candidates.size(), 2u);
  EXPECT_EQ(m.ice_candidates[1].type, "relay");
  EXPECT_EQ(m.ice_candidates[1].relatedPort, 45679);
  EXPECT_TRUE(m.ice_candidates_complete);
  EXPECT_EQ(m.ice.usernameFragment, "Xy7q");
  EXPECT_EQ(m.ice.password, "r3Dt3g1DpB4lD6uF0eS8sV");
  ASSERT_TRUE(m.dtls);
  // a=setup:active means this side opens the DTLS handshake, which is stored as role "client".
  EXPECT_EQ(m.dtls->role, "client");
  ASSERT_EQ(m.dtls->fingerprints.size(), 1u);
  EXPECT_EQ(m.dtls->fingerprints[0].algorithm, "sha-256");

  // Byte equality also fixes the order of the attributes and the CRLF line ends. A change in the
  // writer's order breaks this even if the text still means the same.
  EXPECT_EQ(s.str(), kAiortcAnswer);
}

// This text ends its lines with a bare LF and puts the ICE and DTLS attributes before the m= line.
// The parser must accept both and hand the session-level values down to the media section.
TEST(SessionDescription, BrowserAnswerTakesSessionLevelAttributes) {
  auto s = SessionDescription::parse(kBrowserAnswer);
  ASSERT_EQ(s.media.size(), 1u);
  const auto& m = s.media[0];
  EXPECT_EQ(m.ice.usernameFragment, "EsAw");
  EXPECT_EQ(m.ice.password, "bP+KCZY99uR9UcX8lodhkI2I");
  EXPECT_EQ(m.ice_options, "trickle");
  ASSERT_TRUE(m.dtls);
  EXPECT_EQ(m.dtls->role, "client");
  EXPECT_EQ(m.dtls->fingerprints.size(), 1u);
  EXPECT_EQ(m.direction, "recvonly");
  EXPECT_EQ(m.msid, "stream track");
  // "a=msid-semantic: WMS stream": the blank after the colon leaves the semantic to the first word.
  EXPECT_EQ(s.msid_semantic, (std::vector<GroupDescription>{{"WMS", {"stream"}}}));
  ASSERT_EQ(m.rtp.headerExtensions.size(), 1u);
  // The sample has "a=extmap:1/sendrecv", so the direction after the slash must be cut off before
  // the id is read as a number.
  EXPECT_EQ(m.rtp.headerExtensions[0].id, 1);

  ASSERT_EQ(m.rtp.codecs.size(), 2u);
  const auto& opus = m.rtp.codecs[0];
  // Feedback keeps the order of its lines, with the wildcard entry in its own place between the
  // two for 111. Only the first word after the payload type is the feedback type; the rest, "fir
  // extra", stays one parameter string.
  EXPECT_EQ(opus.rtcpFeedback,
            (std::vector<RTCRtcpFeedback>{
                {"transport-cc", std::nullopt}, {"nack", std::nullopt}, {"ccm", "fir extra"}}));
  // Parameters are split at semicolons and a blank after one is dropped, so " stereo=0" is found
  // as "stereo". Numeric values are read as integers.
  EXPECT_EQ(opus.parameters.get_int("minptime"), 10);
  EXPECT_EQ(opus.parameters.get_int("useinbandfec"), 1);
  EXPECT_EQ(opus.parameters.get_int("stereo"), 0);
  ASSERT_TRUE(opus.parameters.find("sprop-stereo"));
  // A parameter without "=" is kept with an empty value, which differs from one that is absent.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*opus.parameters.find("sprop-stereo")));
  const auto& pcmu = m.rtp.codecs[1];
  EXPECT_EQ(pcmu.mimeType, "audio/PCMU");
  // An rtpmap without a third part, "PCMU/8000", means one channel.
  EXPECT_EQ(pcmu.channels, 1);
  // The wildcard line stands before a=rtpmap:0 in the text and still applies to PCMU. Feedback
  // therefore has to be assigned once all codecs of the section are known, not while reading line
  // by line.
  EXPECT_EQ(pcmu.rtcpFeedback, (std::vector<RTCRtcpFeedback>{{"nack", std::nullopt}}));

  ASSERT_EQ(m.ice_candidates.size(), 2u);
  EXPECT_EQ(m.ice_candidates[0].type, "srflx");
  EXPECT_EQ(m.ice_candidates[1].tcpType, "active");
  // Without a=end-of-candidates the list stays open, and more candidates may follow.
  EXPECT_FALSE(m.ice_candidates_complete);
  EXPECT_EQ(m.ssrc_group, (std::vector<GroupDescription>{{"FID", {"1", "2"}}}));
  // Three lines for ssrc 1 merge into one entry and ssrc 2 makes the second. The "unknown"
  // attribute is ignored, not refused.
  ASSERT_EQ(m.ssrc.size(), 2u);
  EXPECT_EQ(m.ssrc[0].msid, "stream track");
  EXPECT_EQ(m.ssrc[1].cname, "abc");

  // Written back in our own order, the text parses to the same description.
  auto again = SessionDescription::parse(s.str());
  EXPECT_EQ(again.media[0].rtp.codecs, m.rtp.codecs);
  EXPECT_EQ(again.media[0].ice_candidates, m.ice_candidates);
  // After one pass through the writer the text no longer changes. It is not compared with the
  // sample, whose order and line ends differ.
  EXPECT_EQ(again.str(), s.str());
  // The writer drops the blank the sample had before "stereo" and adds no "=" to the parameter
  // without a value.
  EXPECT_NE(s.str().find("a=fmtp:111 minptime=10;useinbandfec=1;stereo=0;sprop-stereo\r\n"),
            std::string::npos);
}

TEST(SessionDescription, OfferWeWriteHasTheNegotiatedShape) {
  SessionDescription s;
  // Version, session name and time are left unset, yet the expected text has "v=0", "s=-" and "t=0
  // 0", so those come from defaults.
  s.origin = "- 1 1 IN IP4 0.0.0.0";
  s.group.push_back({"BUNDLE", {"0"}});
  s.msid_semantic.push_back({"WMS", {"*"}});
  // The format "96" is given as text here and has to match the opus payload type set below; the
  // two are separate fields.
  MediaDescription m("audio", 9, "UDP/TLS/RTP/SAVPF", {"96"});
  m.host = "0.0.0.0";
  m.direction = "sendrecv";
  m.rtp.muxId = "0";
  m.rtcp_host = "0.0.0.0";
  m.rtcp_port = 9;
  m.rtcp_mux = true;
  SsrcDescription ssrc;
  ssrc.ssrc = 1234;
  ssrc.cname = "cname-x";
  m.ssrc.push_back(ssrc);
  RTCRtpCodecParameters opus;
  opus.mimeType = "audio/opus";
  opus.clockRate = 48000;
  opus.channels = 2;
  opus.payloadType = 96;
  opus.rtcpFeedback.push_back({"nack", std::nullopt});
  m.rtp.codecs.push_back(opus);
  m.ice.usernameFragment = "ufra";
  m.ice.password = "passwordpasswordpassword";
  m.ice_options = "trickle";
  // Role "auto" is written as a=setup:actpass, which leaves the choice of DTLS client to the
  // answerer.
  m.dtls = RTCDtlsParameters{{{"sha-256", "AB:CD"}}, "auto"};
  // This flag writes a=end-of-candidates even though the candidate list is empty.
  m.ice_candidates_complete = true;
  s.media.push_back(m);
  EXPECT_EQ(
      s.str(),
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\na=msid-semantic:WMS *\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=sendrecv\r\na=mid:0\r\n"
      "a=rtcp:9 IN IP4 0.0.0.0\r\na=rtcp-mux\r\na=ssrc:1234 cname:cname-x\r\na=rtpmap:96 opus/48000/2\r\n"
      "a=rtcp-fb:96 nack\r\na=end-of-candidates\r\na=ice-ufrag:ufra\r\n"
      "a=ice-pwd:passwordpasswordpassword\r\na=ice-options:trickle\r\na=fingerprint:sha-256 AB:CD\r\n"
      "a=setup:actpass\r\n");
}

TEST(SessionDescription, EmptyGroupsAreSkipped) {
  // A group line with no semantic adds no entry at all, at session level and in a media section
  // alike, and is not an error.
  auto s = SessionDescription::parse("v=0\r\na=group:\r\nm=audio 9 RTP/AVP 0\r\na=ssrc-group:\r\n");
  EXPECT_TRUE(s.group.empty());
  EXPECT_TRUE(s.media[0].ssrc_group.empty());
}

TEST(SessionDescription, MediaWithoutSetupHasNoDtls) {
  auto s = SessionDescription::parse("v=0\r\nm=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
  ASSERT_EQ(s.media.size(), 1u);
  // A section without setup and fingerprint leaves dtls unset, so callers have to test it before
  // they read the role.
  EXPECT_FALSE(s.media[0].dtls);
  EXPECT_EQ(s.media[0].rtp.codecs[0].clockRate, 8000);
}

TEST(SessionDescription, MalformedTextIsAValueError) {
  // Cases that start with head reach the media-level parser with a valid m= line, so the line
  // added after it is what must fail.
  const std::string head = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\n";
  // Some of these fail on a relation between lines and not on their own form: fmtp:97 names a
  // codec with no rtpmap, and 96 is mapped twice. The ssrc 4294967296 is 2^32, one more than 32
  // bits hold.
  for (const std::string& bad : {
           std::string("v=x\r\n"),
           std::string("v=0\r\nc=IN IP4\r\n"),
           std::string("v=0\r\na=setup:holdconn\r\n"),
           std::string("v=0\r\na=fingerprint:sha-256\r\n"),
           std::string("v=0\r\nm=audio\r\n"),
           std::string("v=0\r\nm=audio x UDP/TLS/RTP/SAVPF 96\r\n"),
           std::string("v=0\r\nm=audio 9 udp/tls 96\r\n"),
           std::string("v=0\r\nm=audio/x 9 RTP/AVP 96\r\n"),
           std::string("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF opus\r\n"),
           head + "a=rtpmap:96\r\n",
           head + "a=rtpmap:96 opus\r\n",
           head + "a=rtpmap:x opus/48000\r\n",
           head + "a=rtpmap:96 opus/fast/2\r\n",
           head + "a=fmtp:97 minptime=10\r\n",
           head + "a=rtpmap:96 opus/48000/2\r\na=rtpmap:96 PCMU/8000\r\n",
           head + "a=rtpmap:96 opus/48000/2\r\na=fmtp:96 minptime=ten\r\n",
           head + "a=rtcp-fb:96\r\n",
           head + "a=extmap:x urn:a\r\n",
           head + "a=extmap:1\r\n",
           head + "a=ssrc:4294967296 cname:x\r\n",
           head + "a=ssrc:1 cname\r\n",
           head + "a=ssrc-group:FID 1 x\r\n",
           head + "a=rtcp:x IN IP4 0.0.0.0\r\n",
           head + "a=candidate:1 1 udp 1 127.0.0.1 5000 typ\r\n",
           head + "a=candidate:1 1 udp 1 ::::::: 5000 typ host\r\n",
           head + "a=mid\r\n",
       }) {
    // The text is printed on failure, since the loop would not otherwise show which case was
    // accepted.
    EXPECT_THROW(SessionDescription::parse(bad), quorvel::ValueError) << bad;
  }
}

// The RTP header has seven bits for the payload type.
TEST(SessionDescription, PayloadTypesOutsideSevenBitsAreRefused) {
  const std::string head = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\n";
  // Codec 96 is defined first so that a number cut to eight bits would hit a real codec: 352 = 256
  // + 96 and -160 = 96 - 256. 4294967392 is 2^32 + 96 and does the same at 32 bits. Each must be
  // refused before any narrowing.
  const std::string opus = head + "a=rtpmap:96 opus/48000/2\r\n";
  const struct {
    std::string sdp;
    std::string error;
  } cases[] = {
      {head + "a=rtpmap:128 opus/48000/2\r\n", "Invalid payload type in a=rtpmap: '128' (not 0-127)"},
      {head + "a=rtpmap:-1 opus/48000/2\r\n", "Invalid payload type in a=rtpmap: '-1' (not 0-127)"},
      {head + "a=rtpmap:4294967392 opus/48000/2\r\n", "Invalid payload type in a=rtpmap: '4294967392'"},
      {opus + "a=fmtp:352 minptime=10\r\n", "Invalid payload type in a=fmtp: '352' (not 0-127)"},
      {opus + "a=rtcp-fb:352 nack\r\n", "Invalid payload type in a=rtcp-fb: '352' (not 0-127)"},
      {opus + "a=rtcp-fb:-160 nack\r\n", "Invalid payload type in a=rtcp-fb: '-160' (not 0-127)"},
      {opus + "a=rtcp-fb:opus nack\r\n", "Invalid payload type in a=rtcp-fb: 'opus'"},
  };
  for (const auto& c : cases) {
    try {
      SessionDescription::parse(c.sdp);
      // Records the failure and goes on, so one accepted case does not hide the rest.
      ADD_FAILURE() << "accepted: " << c.sdp;
    } catch (const quorvel::ValueError& e) {
      // The range hint "(not 0-127)" appears for numbers that were read but lie outside the range.
      // Text that is no number, and the value too large for 32 bits, get the message without it.
      EXPECT_EQ(e.what(), c.error) << c.sdp;
    }
  }

  // Both ends of the range, 0 and 127, are valid.
  auto edges = SessionDescription::parse(
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0 127\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:127 opus/48000/2\r\n"
      "a=rtcp-fb:127 nack\r\na=rtcp-fb:* transport-cc\r\na=fmtp:127 minptime=10\r\n");
  const auto& codecs = edges.media.at(0).rtp.codecs;
  ASSERT_EQ(codecs.size(), 2u);
  EXPECT_EQ(codecs[0].payloadType, 0);
  EXPECT_EQ(codecs[0].rtcpFeedback, (std::vector<RTCRtcpFeedback>{{"transport-cc", std::nullopt}}));
  EXPECT_EQ(codecs[1].payloadType, 127);
  // The wildcard adds to the codec's own feedback and does not replace it.
  EXPECT_EQ(codecs[1].rtcpFeedback,
            (std::vector<RTCRtcpFeedback>{{"nack", std::nullopt}, {"transport-cc", std::nullopt}}));
  EXPECT_EQ(codecs[1].parameters.get_int("minptime"), 10);
}

TEST(RTCSessionDescription, TypeMustBeKnown) {
  EXPECT_EQ(RTCSessionDescription("v=0\r\n", "offer").type, "offer");
  EXPECT_NO_THROW(RTCSessionDescription("", "answer"));
  try {
    RTCSessionDescription("", "bogus");
    FAIL();
  } catch (const quorvel::ValueError& e) {
    // The whole message is compared, so the order of the listed types and the quotes are fixed
    // too.
    EXPECT_STREQ(e.what(), "'type' must be in ['offer', 'pranswer', 'answer', 'rollback'] (got 'bogus')");
  }
}
