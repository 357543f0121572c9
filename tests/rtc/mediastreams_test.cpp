/*
 * Checks track identity and one-time ending, signal delivery, and the text forms and typed lookups
 * of codec parameters. Apart from recv(), a coroutine that needs a Loop to run it, everything here
 * is a plain synchronous call.
 */
#include "rtc/mediastreams.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "rtc/rtcrtpparameters.h"

namespace quorvel::rtc {
namespace {

class CountingTrack : public MediaStreamTrack {
 public:
  CountingTrack() : MediaStreamTrack("audio") {}
  Awaitable<MediaFrame> recv() override {
    // Runs inside the coroutine body, so the error surfaces when the awaitable is run, not at the
    // call to recv().
    if (readyState() != "live") throw MediaStreamError();
    co_return AudioFrame("s16", "mono", 320);
  }
};

TEST(MediaStreamTrackTest, IdKindStateAndEndedOnce) {
  CountingTrack a, b;
  EXPECT_TRUE(std::regex_match(
      a.id(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.kind, "audio");
  EXPECT_EQ(a.readyState(), "live");
  int ended = 0;
  a.on_ended.connect([&] { ++ended; });
  a.stop();
  // The second stop() must not emit again: the counter stays at 1.
  a.stop();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(a.readyState(), "ended");
  EXPECT_EQ(a.on_ended.size(), 0u);  // listeners dropped
  Loop loop;
  EXPECT_THROW(loop.run_until_complete(a.recv()), MediaStreamError);
  EXPECT_TRUE(std::holds_alternative<AudioFrame>(loop.run_until_complete(b.recv())));
}

TEST(SignalTest, HandlersInOrderAndDisconnect) {
  Signal<int> s;
  std::vector<int> got;
  auto c1 = s.connect([&](int v) { got.push_back(v); });
  s.connect([&](int v) { got.push_back(v * 10); });
  s.emit(1);
  // Removes only the first handler: emit(1) gave 1 and 10, and emit(2) adds just 20.
  s.disconnect(c1);
  s.emit(2);
  EXPECT_EQ(got, (std::vector<int>{1, 10, 20}));
}

TEST(RtpParametersTest, NamesTextFormsAndOrderedParameters) {
  RTCRtpCodecParameters opus{"audio/opus", 48000, 2, 96, {{"nack", std::nullopt}}, {}};
  EXPECT_EQ(opus.name(), "opus");
  EXPECT_EQ(opus.str(), "opus/48000/2");
  EXPECT_EQ(repr(opus),
            "RTCRtpCodecParameters(mimeType='audio/opus', clockRate=48000, channels=2, payloadType=96, "
            "rtcpFeedback=[RTCRtcpFeedback(type='nack', parameter=None)], parameters={})");
  RTCRtpCodecParameters h264{"video/H264", 90000, std::nullopt, 99, {}, {}};
  h264.parameters.set("packetization-mode", "1");
  h264.parameters.set("profile-level-id", "42001f");
  // Setting an existing key again keeps its original place and adds no second entry, so
  // packetization-mode is still printed first.
  h264.parameters.set("packetization-mode", "1");
  EXPECT_EQ(repr(h264.parameters), "{'packetization-mode': '1', 'profile-level-id': '42001f'}");
  // With no channel count the last part is left out, unlike the "/2" of the Opus entry.
  EXPECT_EQ(h264.str(), "H264/90000");
  ParametersDict rtx{{"apt", std::int64_t{97}}};
  EXPECT_EQ(rtx.get_int("apt"), 97);
  // The value is stored as an integer and is not converted: asking for it as text yields nothing,
  // not "97".
  EXPECT_FALSE(rtx.get_text("apt"));
  RTCRtpReceiveParameters p;
  p.codecs.push_back(opus);
  p.encodings.push_back(RTCRtpDecodingParameters{{1234, 96, RTCRtpRtxParameters{5678}}});
  EXPECT_NE(
      repr(p).find("RTCRtpDecodingParameters(ssrc=1234, payloadType=96, rtx=RTCRtpRtxParameters(ssrc=5678))"),
      std::string::npos);
}

}  // namespace
}  // namespace quorvel::rtc
