#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <numeric>
#include <thread>

#include "audio/fake_portaudio.h"
#include "foundation/error_tables.h"
#include "foundation/errors.h"
#include "rtc/opus_codec.h"
#include "session/audio_tracks.h"
#include "session/qt_client.h"
#include "session/qt_test_client.h"
#include "session/service_messages.h"
#include "session/test_client.h"
#include "session/webrtc_client.h"
#include "session_support.h"

using namespace quorvel;
using namespace quorvel::session;
using ::testing::ElementsAreArray;

namespace {

std::vector<int16_t> ramp(std::size_t n, int16_t first) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// A frontend over the scripted PortAudio; each test creates its streams.
using quorvel::testing::ScriptedAudio;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cutting microphone blocks into 320-sample chunks

struct ChunkCase {
  const char* name;
  std::vector<std::size_t> blocks;
  // Per block: the time stamps of the chunks it gives and the remainder left.
  std::vector<std::vector<int64_t>> timestamps;
  std::vector<std::size_t> remainders;
};

std::ostream& operator<<(std::ostream& os, const ChunkCase& c) { return os << c.name; }

class ChunkerTable : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkerTable, ChunksTimeStampsAndRemainders) {
  configure_opus_codec();
  const auto& c = GetParam();
  Chunker chunker;
  std::vector<int16_t> all;
  std::vector<int16_t> sent;
  int16_t next = 1;
  for (std::size_t i = 0; i < c.blocks.size(); ++i) {
    auto block = ramp(c.blocks[i], next);
    next = static_cast<int16_t>(next + c.blocks[i]);
    all.insert(all.end(), block.begin(), block.end());
    auto chunks = chunker.push(block);
    std::vector<int64_t> ts;
    for (auto& chunk : chunks) {
      ts.push_back(chunk.timestamp);
      EXPECT_EQ(chunk.samples.size(), 320u);
      sent.insert(sent.end(), chunk.samples.begin(), chunk.samples.end());
    }
    EXPECT_EQ(ts, c.timestamps[i]) << "block " << i;
    EXPECT_EQ(chunker.remainder().size(), c.remainders[i]) << "block " << i;
  }
  // No sample lost, repeated or reordered: what went out plus the remainder is what came in.
  sent.insert(sent.end(), chunker.remainder().begin(), chunker.remainder().end());
  EXPECT_EQ(sent, all);
  EXPECT_EQ(chunker.index_response(), 1 + static_cast<int64_t>((all.size() - chunker.remainder().size()) / 320));
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ChunkerTable,
    ::testing::Values(
        ChunkCase{"blocks_of_320", {320, 320, 320, 320}, {{}, {320}, {640}, {960}}, {320, 320, 320, 320}},
        ChunkCase{"blocks_of_441", {441, 441, 441}, {{320}, {640}, {960, 1280}}, {121, 242, 43}},
        ChunkCase{"exactly_320_after_empty", {320}, {{}}, {320}},
        // The one-sample wake-up block of a stop completes the held chunk; its zero stays behind.
        ChunkCase{"stop_wakeup_after_320", {320, 1}, {{}, {320}}, {320, 1}},
        ChunkCase{"one_long_block", {1000}, {{320, 640, 960}}, {40}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioTransformTrack, EmptyFrameIsSilenceAtTheCodecRate) {
  configure_opus_codec();
  auto frame = AudioTransformTrack::empty_frame();
  EXPECT_EQ(frame.samples(), 320);
  EXPECT_EQ(frame.format, "s16");
  EXPECT_EQ(frame.layout, "mono");
  EXPECT_EQ(frame.pts, 0);
  EXPECT_EQ(frame.sample_rate, 16000);
  EXPECT_EQ(frame.time_base, (rtc::Fraction{1, 16000}));
  EXPECT_EQ(frame.data, std::vector<int16_t>(320, 0));
}

TEST(OpusSetup, SixteenKilohertzMonoTwentyMillisecondFrames) {
  configure_opus_codec();
  EXPECT_EQ(ORIGINAL_SAMPLE_RATE, 48000);
  EXPECT_EQ(rtc::opus::SAMPLE_RATE, 16000);
  EXPECT_EQ(rtc::opus::CHANNELS, 1);
  EXPECT_EQ(rtc::opus::SAMPLES_PER_FRAME, 320);
  EXPECT_EQ(rtc::opus::TIME_BASE, (rtc::Fraction{1, 16000}));
  EXPECT_EQ(rtc::opus::LAYOUT, "mono");
  // A fresh encoder takes a 320-sample frame as it is and keeps its time stamp.
  rtc::OpusEncoder encoder;
  auto frame = rtc::AudioFrame::from_ndarray(std::vector<int16_t>(320, 1000), "s16", "mono");
  frame.sample_rate = 16000;
  frame.time_base = {1, 16000};
  frame.pts = 640;
  auto [payloads, timestamp] = encoder.encode(frame);
  EXPECT_EQ(payloads.size(), 1u);
  EXPECT_EQ(timestamp, 640u);
  rtc::OpusDecoder decoder;
  rtc::EncodedFrame encoded;
  encoded.data = payloads.at(0);
  encoded.timestamp = 640;
  auto decoded = decoder.decode(encoded);
  ASSERT_EQ(decoded.size(), 1u);
  auto& audio = std::get<rtc::AudioFrame>(decoded[0]);
  EXPECT_EQ(audio.samples(), 320);
  EXPECT_EQ(audio.sample_rate, 16000);
  EXPECT_EQ(audio.layout, "mono");
  EXPECT_EQ(audio.time_base, (rtc::Fraction{1, 16000}));
}

// ---------------------------------------------------------------------------------------------
// Candidate filters

struct FilterCase {
  const char* name;
  std::string word;
  std::string sdp;
  std::string expected;
};

std::ostream& operator<<(std::ostream& os, const FilterCase& c) { return os << c.name; }

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, RemovesWholeCandidateLinesWithTheWord) {
  EXPECT_EQ(filter_candidates(GetParam().sdp, GetParam().word), GetParam().expected);
}

const std::string kHost = "a=candidate:1 1 udp 2130706431 10.0.0.2 5000 typ host";
const std::string kSrflx = "a=candidate:2 1 udp 1694498815 198.51.100.7 5001 typ srflx raddr 10.0.0.2 rport 5000";
const std::string kRelay = "a=candidate:3 1 udp 16777215 203.0.113.9 3478 typ relay raddr 198.51.100.7 rport 5001";

INSTANTIATE_TEST_SUITE_P(
    Lines, FilterTable,
    ::testing::Values(
        FilterCase{"host_crlf", "host", "v=0\r\n" + kHost + "\r\n" + kRelay + "\r\na=end-of-candidates\r\n",
                   "v=0\r\n" + kRelay + "\r\na=end-of-candidates\r\n"},
        FilterCase{"host_lf", "host", "v=0\n" + kHost + "\n" + kSrflx + "\n", "v=0\n" + kSrflx + "\n"},
        FilterCase{"host_cr", "host", "v=0\r" + kHost + "\r" + kRelay + "\r", "v=0\r" + kRelay + "\r"},
        FilterCase{"srflx_crlf", "srflx", "m=audio\r\n" + kSrflx + "\r\n" + kHost + "\r\n",
                   "m=audio\r\n" + kHost + "\r\n"},
        FilterCase{"srflx_cr_between_others", "srflx", kHost + "\r" + kSrflx + "\r" + kRelay + "\r",
                   kHost + "\r" + kRelay + "\r"},
        // A last line without a line end is never deleted.
        FilterCase{"last_line_without_end", "srflx", "v=0\r\n" + kSrflx, "v=0\r\n" + kSrflx},
        FilterCase{"last_line_without_end_lf", "host", kHost + "\n" + kHost, kHost},
        // The word anywhere after the marker counts, as in a related address or a foundation.
        FilterCase{"word_in_any_field", "host", "a=candidate:host1 1 udp 1 10.0.0.3 9 typ relay\r\nx\r\n", "x\r\n"},
        // The word before the marker, or on another line, does not.
        FilterCase{"word_not_after_marker", "host", "a=host-note\r\n" + kRelay + "\r\n",
                   "a=host-note\r\n" + kRelay + "\r\n"},
        FilterCase{"case_sensitive", "host", "a=candidate:1 1 udp 1 10.0.0.3 9 typ HOST\n",
                   "a=candidate:1 1 udp 1 10.0.0.3 9 typ HOST\n"},
        FilterCase{"nothing_to_remove", "host", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\n",
                   "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SdpForLog, TheIcePasswordIsRemovedAndTheRestKept) {
  std::string sdp = "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:s3cretPassw0rdValue1234\r\na=setup:actpass\r\n";
  std::string logged = sdp_for_log(sdp);
  EXPECT_EQ(logged.find("s3cretPassw0rdValue1234"), std::string::npos);
  EXPECT_EQ(logged, "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:\r\na=setup:actpass\r\n");
  // Every media's password, with any line end, also on a last line without one.
  EXPECT_EQ(sdp_for_log("a=ice-pwd:one\na=x\ra=ice-pwd:two\ra=ice-pwd:three"),
            "a=ice-pwd:\na=x\ra=ice-pwd:\ra=ice-pwd:");
  // A password line of a megabyte from the service is no reason to overflow the stack.
  std::string huge = "v=0\r\na=ice-pwd:" + std::string(1 << 20, 'x') + "\r\nm=audio\r\n";
  EXPECT_EQ(sdp_for_log(huge), "v=0\r\na=ice-pwd:\r\nm=audio\r\n");
}

// ---------------------------------------------------------------------------------------------
// The service's messages as the negotiation reads them

struct MessageCase {
  const char* name;
  std::string text;
  std::optional<ServiceMessage::Kind> kind;  // none: the message is malformed (ValueError)
  std::string type = {};
  std::string member = {};
};

std::ostream& operator<<(std::ostream& os, const MessageCase& c) { return os << c.name; }

class ServiceMessageTable : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ServiceMessageTable, KindAndMemberOrTheFailure) {
  const auto& c = GetParam();
  if (!c.kind) {
    EXPECT_THROW(read_service_message(c.text), ValueError);
    return;
  }
  auto message = read_service_message(c.text);
  EXPECT_EQ(message.kind, *c.kind);
  EXPECT_EQ(message.type, c.type);
  EXPECT_EQ(message.text, c.member);
}

const std::string kCandidateText =
    R"({"candidate": "2 1 udp 16777215 127.0.0.1 49152 typ relay raddr 127.0.0.1 rport 40000", )"
    R"("sdpMid": "0", "sdpMLineIndex": 0})";

INSTANTIATE_TEST_SUITE_P(
    Messages, ServiceMessageTable,
    ::testing::Values(
        MessageCase{"answer", R"({"sdp": "v=0\r\n", "type": "answer"})", ServiceMessage::Kind::answer, "answer",
                    "v=0\r\n"},
        MessageCase{"candidate", nlohmann::json{{"type", "new-ice-candidate"}, {"candidate", kCandidateText}}.dump(),
                    ServiceMessage::Kind::candidate, "new-ice-candidate", kCandidateText},
        MessageCase{"other_text_type", R"({"type": "bye", "sdp": 1})", ServiceMessage::Kind::other, "bye"},
        MessageCase{"type_a_number", R"({"type": 5})", ServiceMessage::Kind::other},
        MessageCase{"type_null", R"({"type": null, "sdp": "v=0"})", ServiceMessage::Kind::other},
        MessageCase{"type_an_object", R"({"type": {"answer": true}})", ServiceMessage::Kind::other},
        MessageCase{"not_json", "this is not json", std::nullopt},
        MessageCase{"not_an_object", R"(["answer"])", std::nullopt},
        MessageCase{"a_bare_text", R"("answer")", std::nullopt},
        MessageCase{"no_type", R"({"sdp": "v=0"})", std::nullopt},
        MessageCase{"answer_without_sdp", R"({"type": "answer"})", std::nullopt},
        MessageCase{"answer_sdp_not_text", R"({"type": "answer", "sdp": 5})", std::nullopt},
        MessageCase{"candidate_without_candidate", R"({"type": "new-ice-candidate"})", std::nullopt},
        MessageCase{"candidate_an_object_not_a_text",
                    R"({"type": "new-ice-candidate", "candidate": {"candidate": "x"}})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct CandidateCase {
  const char* name;
  std::string inner;  // the members after "candidate"
  bool ok;
  std::optional<std::string> mid = {};
  std::optional<int> index = {};
};

std::ostream& operator<<(std::ostream& os, const CandidateCase& c) { return os << c.name; }

class CandidateTable : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(CandidateTable, MediaIdentificationAndIndex) {
  const auto& c = GetParam();
  const std::string text =
      R"({"candidate": "candidate:2 1 udp 16777215 127.0.0.1 49152 typ relay raddr 127.0.0.1 rport 40000")" +
      c.inner + "}";
  if (!c.ok) {
    EXPECT_THROW(candidate_of(text), ValueError);
    return;
  }
  auto candidate = candidate_of(text);
  EXPECT_EQ(candidate.ip, "127.0.0.1");
  EXPECT_EQ(candidate.port, 49152);
  EXPECT_EQ(candidate.type, "relay");
  EXPECT_EQ(candidate.sdpMid, c.mid);
  EXPECT_EQ(candidate.sdpMLineIndex, c.index);
}

INSTANTIATE_TEST_SUITE_P(
    Members, CandidateTable,
    ::testing::Values(CandidateCase{"mid_and_index", R"(, "sdpMid": "0", "sdpMLineIndex": 0)", true, "0", 0},
                      CandidateCase{"index_as_text", R"(, "sdpMid": "0", "sdpMLineIndex": "0")", true, "0"},
                      CandidateCase{"index_null", R"(, "sdpMid": "audio", "sdpMLineIndex": null)", true, "audio"},
                      CandidateCase{"index_negative", R"(, "sdpMid": "0", "sdpMLineIndex": -1)", true, "0"},
                      CandidateCase{"index_fraction", R"(, "sdpMid": "0", "sdpMLineIndex": 1.5)", true, "0"},
                      CandidateCase{"index_too_large", R"(, "sdpMid": "0", "sdpMLineIndex": 4294967296)", true, "0"},
                      CandidateCase{"mid_null_index_kept", R"(, "sdpMid": null, "sdpMLineIndex": 1)", true,
                                    std::nullopt, 1},
                      CandidateCase{"no_index", R"(, "sdpMid": "0")", false},
                      CandidateCase{"no_mid", R"(, "sdpMLineIndex": 0)", false},
                      CandidateCase{"mid_a_number", R"(, "sdpMid": 0, "sdpMLineIndex": 0)", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CandidateOf, MalformedTextsFailWithValueError) {
  for (const std::string text : {"not json", "[1]", R"({"sdpMid": "0", "sdpMLineIndex": 0})",
                                 R"({"candidate": 7, "sdpMid": "0", "sdpMLineIndex": 0})",
                                 R"({"candidate": "garbage", "sdpMid": "0", "sdpMLineIndex": 0})"})
    EXPECT_THROW(candidate_of(text), ValueError) << text;
}

// ---------------------------------------------------------------------------------------------
// Rounding of the statistics figures (Python's round(x, 3))

struct RoundCase {
  double in;
  double out;
};

std::ostream& operator<<(std::ostream& os, const RoundCase& c) { return os << c.in; }

class RoundTable : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundTable, RoundsLikePython) { EXPECT_EQ(round3(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Values, RoundTable,
                         ::testing::Values(RoundCase{1.0 / 3.0 * 100, 33.333}, RoundCase{2.0 / 3.0 * 100, 66.667},
                                           RoundCase{0.0625, 0.062},   // an exact tie goes to even
                                           RoundCase{0.1875, 0.188},   // an exact tie goes to even
                                           RoundCase{2.675, 2.675},    // no tie in binary: stays
                                           RoundCase{1.0005, 1.0},     // 1.000499999... in binary
                                           RoundCase{-0.0125, -0.013}, RoundCase{150.0, 150.0},
                                           RoundCase{0.2345, 0.234}));  // 0.23449999... in binary

// ---------------------------------------------------------------------------------------------
// Close codes of the signalling to the user's message

struct CloseCase {
  int code;
  const char* message;
};

std::ostream& operator<<(std::ostream& os, const CloseCase& c) { return os << c.code; }

class CloseCodeTable : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseCodeTable, MessageOfTheCode) {
  auto error = std::make_exception_ptr(ConnectionClosedError(GetParam().code, ""));
  EXPECT_EQ(VoiceConversionErrors(error).get_message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Codes, CloseCodeTable,
                         ::testing::Values(CloseCase{1013, "Too many user connections. Try again later"},
                                           CloseCase{1003, "Unsupported Data"},
                                           CloseCase{1011, "Service or network problem. Try again later"},
                                           CloseCase{1006, "Service or network problem. Try again later"},
                                           CloseCase{1009, "Service or network problem. Try again later"},
                                           CloseCase{4000, "Service or network problem. Try again later"}));

// ---------------------------------------------------------------------------------------------
// Received audio into output blocks

struct FillCase {
  const char* name;
  int blocksize;
  int frames;
  // Buffered rows after each 320-sample frame.
  std::vector<std::size_t> rows;
  int blocks;
};

std::ostream& operator<<(std::ostream& os, const FillCase& c) { return os << c.name; }

class FillTable : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillTable, SessionClientFillsWholeBlocksInOrder) {
  const auto& c = GetParam();
  ScriptedAudio audio(false);
  audio.streams(false);
  WebRTCCLient client(audio.fe.get(), "127.0.0.1:1", "https");
  client._out_blocksize = c.blocksize;
  audio.fe->set_out_blocksize(c.blocksize);
  client.output.emplace(audio.fe->output_stream_generator());
  std::vector<int16_t> all;
  for (int i = 0; i < c.frames; ++i) {
    auto frame = ramp(320, static_cast<int16_t>(1 + 320 * i));
    all.insert(all.end(), frame.begin(), frame.end());
    client.fill_in_out_queue_now(frame);
    EXPECT_EQ(client.cur_out_buffer().rows(), c.rows[static_cast<std::size_t>(i)]) << "frame " << i + 1;
  }
  // A block is queued for playback when the next one is taken: one more take queues the last.
  client.output->next();
  std::vector<int16_t> played;
  AudioBlock block;
  int blocks = 0;
  while (audio.fe->q_driver()->try_dequeue(block)) {
    ++blocks;
    played.insert(played.end(), block.samples.begin(), block.samples.end());
  }
  EXPECT_EQ(blocks, c.blocks);
  all.resize(played.size());
  EXPECT_EQ(played, all);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, FillTable,
    ::testing::Values(FillCase{"frame_length", 320, 3, {0, 0, 0}, 3},
                      FillCase{"blocks_of_512", 512, 8, {320, 128, 448, 256, 64, 384, 192, 0}, 5},
                      FillCase{"blocks_of_160", 160, 2, {0, 0}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FillAfterStop, FramesAfterTheFrontendStoppedAreKeptWithoutBlocksOrErrors) {
  ScriptedAudio audio(false);
  audio.streams(false);
  WebRTCCLient client(audio.fe.get(), "127.0.0.1:1", "https");
  client._out_blocksize = 320;
  client.output.emplace(audio.fe->output_stream_generator());
  client.fill_in_out_queue_now(ramp(320, 1));  // the first block starts the playback side
  EXPECT_EQ(client.cur_out_buffer().rows(), 0u);
  audio.fe->stop();
  client.fill_in_out_queue_now(ramp(320, 1));
  client.fill_in_out_queue_now(ramp(320, 1));
  EXPECT_EQ(client.cur_out_buffer().rows(), 640u);
  // The stop without a running conversion only resets.
  client.stop();
  EXPECT_EQ(client.cur_out_buffer().rows(), 0u);
  EXPECT_FALSE(client.is_connected());
  EXPECT_EQ(client.engine_state.load(), State::PENDING);
}

// ---------------------------------------------------------------------------------------------
// Device-test client

struct TestFillCase {
  const char* name;
  std::size_t block;
  int blocksize;
  std::vector<std::size_t> rows;
};

std::ostream& operator<<(std::ostream& os, const TestFillCase& c) { return os << c.name; }

class TestClientFillTable : public ::testing::TestWithParam<TestFillCase> {};

TEST_P(TestClientFillTable, KeepsWhatDoesNotFillABlock) {
  const auto& c = GetParam();
  ScriptedAudio audio(false);
  audio.streams(true);
  TestClient client(audio.fe.get());
  client.out_blocksize = c.blocksize;
  audio.fe->set_out_blocksize(c.blocksize);
  client.output.emplace(audio.fe->output_stream_generator_test());
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    client._fill_in_out_queue(ramp(c.block, 1));
    EXPECT_EQ(client.cur_out_buffer().rows(), c.rows[i]) << "block " << i + 1;
  }
  client.stop();
  EXPECT_EQ(client.cur_out_buffer().rows(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Blocks, TestClientFillTable,
                         ::testing::Values(TestFillCase{"320_into_320", 320, 320, {0, 0, 0}},
                                           TestFillCase{"441_into_512", 441, 512, {441, 370, 299}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LevelCase {
  int16_t amplitude;
  int level;
};

std::ostream& operator<<(std::ostream& os, const LevelCase& c) { return os << c.amplitude; }

class LevelTable : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelTable, LevelOfAConstantBlock) {
  EXPECT_EQ(input_level(std::vector<int16_t>(320, GetParam().amplitude)), GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(Amplitudes, LevelTable,
                         ::testing::Values(LevelCase{0, 0}, LevelCase{32, 0}, LevelCase{328, 33},
                                           LevelCase{3277, 67}, LevelCase{32767, 100}, LevelCase{-32768, 100}));

TEST(TestClientRun, OneLevelPerBlockAndTheCloseWakesTheWait) {
  ScriptedAudio audio(false);
  audio.streams(true);
  TestClient client(audio.fe.get());
  std::vector<int> levels;
  std::mutex m;
  client.set_input_callback([&](int level) {
    std::lock_guard lock(m);
    levels.push_back(level);
  });
  std::thread runner([&] { client.process(); });
  auto mic = audio.pa->stream_on("Mic");
  for (int i = 0; i < 200 && !audio.pa->stream(mic.value_or(0)).running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(mic.has_value());
  audio.pa->capture(*mic, std::vector<int16_t>(320, 3277));
  audio.pa->capture(*mic, std::vector<int16_t>(320, 32767));
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(m);
      if (levels.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  client.close();
  runner.join();
  // The two blocks, then the one-sample zero block of the close.
  EXPECT_EQ(levels, (std::vector<int>{67, 100, 0}));
}

// ---------------------------------------------------------------------------------------------
// Qt adapters

TEST(QtAdapters, AccessorsReadNoneUntilWrittenAndFlagsAreIndependent) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  ScriptedAudio audio(false);
  QtClient client(audio.fe.get(), "127.0.0.1:1", "https");
  EXPECT_TRUE(client.token().isNull());
  EXPECT_TRUE(client.voice().isNull());
  EXPECT_TRUE(client.language().isNull());
  EXPECT_TRUE(client.gender().isNull());
  EXPECT_TRUE(client.conversion_type().isNull());
  client.set_token("tok");
  client.set_voice("v1");
  EXPECT_EQ(client.token(), "tok");
  EXPECT_EQ(client.voice(), "v1");
  EXPECT_FALSE(client.rpc_backend().is_connected());
  // No conversion runs: stop and close return once the frontend is done.
  client.stop();
  client.close();

  audio.streams(true);
  QtTestClient test(audio.fe.get());
  EXPECT_FALSE(test.is_closed());
  EXPECT_FALSE(test.is_stoped());
  test.stop();
  EXPECT_TRUE(test.is_stoped());
  EXPECT_FALSE(test.is_closed());
  test.close();
  EXPECT_TRUE(test.is_closed());
}

TEST(QtAdapters, StatisticsCopyKeepsIntegersAndTheTextForm) {
  nlohmann::ordered_json stats = {{"packets-lost-percent", "0.0"},
                                  {"delay", 0.25},
                                  {"outbound-rtp", {{"packetsSent", 50}, {"bytesSent", 5000000000LL}, {"nackCount", 0}}}};
  QVariantMap map = to_variant_map(stats);
  EXPECT_EQ(map["packets-lost-percent"].toString(), "0.0");
  EXPECT_EQ(map["delay"].typeId(), QMetaType::Double);
  auto outbound = map["outbound-rtp"].toMap();
  EXPECT_EQ(outbound["packetsSent"].typeId(), QMetaType::Int);
  EXPECT_EQ(outbound["bytesSent"].toLongLong(), 5000000000LL);
  // The copy does not change with the dictionary.
  stats["delay"] = 1.5;
  EXPECT_EQ(map["delay"].toDouble(), 0.25);
}

// ---------------------------------------------------------------------------------------------
// The loss window of the statistics

struct LossCase {
  const char* name;
  std::vector<std::pair<int64_t, int64_t>> samples;  // (lost, sent) cumulative, one per tick
  nlohmann::ordered_json percent;                    // after the last sample
};

std::ostream& operator<<(std::ostream& os, const LossCase& c) { return os << c.name; }

class LossTable : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossTable, PercentOverTheWindow) {
  std::vector<int64_t> lost(20, 0), sent(20, 0);
  int64_t stat_i = 0;
  nlohmann::ordered_json percent;
  for (auto [l, s] : GetParam().samples) percent = store_loss_sample(lost, sent, stat_i, l, s);
  EXPECT_EQ(percent, GetParam().percent);
  EXPECT_EQ(stat_i, static_cast<int64_t>(GetParam().samples.size()));
}

std::vector<std::pair<int64_t, int64_t>> steady(int n, int64_t lost_step, int64_t sent_step) {
  std::vector<std::pair<int64_t, int64_t>> v;
  for (int i = 1; i <= n; ++i) v.emplace_back(lost_step * i, sent_step * i);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, LossTable,
    ::testing::Values(
        // The first sample already counts everything since the start (the empty slots hold 0).
        LossCase{"first_sample", {{1, 50}}, 2.0},
        LossCase{"nothing_sent_yet", {{0, 0}}, "0.0"},
        // Losses without anything sent in the window still give the text form.
        LossCase{"losses_but_nothing_sent", {{7, 0}, {9, 0}}, "0.0"},
        LossCase{"a_third", {{1, 3}}, 33.333},
        // NACKs of both directions count as losses: above 100 is possible.
        LossCase{"above_one_hundred", {{30, 20}}, 150.0},
        // From the 21st sample on the window holds only the last 20: the growth over 19 ticks.
        LossCase{"twenty_one_samples", steady(21, 1, 50), 2.0},
        LossCase{"sent_counter_stood_still", [] {
                   auto v = steady(20, 1, 50);
                   for (int i = 0; i < 20; ++i) v.emplace_back(30 + i, 1000);
                   return v;
                 }(), "0.0"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Devices at another rate than the codec's: the tracks resample, so pitch and speed stay.

namespace {

class QueueTrack : public rtc::MediaStreamTrack {
 public:
  QueueTrack() : rtc::MediaStreamTrack("audio") {}
  rtc::Awaitable<rtc::MediaFrame> recv() override {
    if (frames.empty()) throw MediaStreamError();
    auto f = std::move(frames.front());
    frames.pop_front();
    co_return f;
  }
  std::deque<rtc::AudioFrame> frames;
};

std::vector<int16_t> tone(std::size_t n, double hz, int rate, std::size_t offset = 0) {
  std::vector<int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * hz * static_cast<double>(i + offset) / rate));
  return v;
}

}  // namespace

// The tone check's measure on synthesized tones: a tone between two bins (999.05 Hz is what ALSA's
// rate converter makes of 1000 Hz) must still read as itself through a dropout and through the
// sidebands of a level gated 10 times a second.
struct ToneCase {
  const char* name;
  double hz;
  int rate;
  double seconds;
  double dropout_at = 0, dropout_s = 0;  // samples set to 0
  double gate = 1.0;                     // the level is on for this share of every 100 ms
};

std::ostream& operator<<(std::ostream& os, const ToneCase& c) { return os << c.name; }

class ToneMeasureTable : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneMeasureTable, ReadsTheToneWithinTwoHertz) {
  const auto& c = GetParam();
  std::vector<int16_t> x(static_cast<std::size_t>(c.seconds * c.rate));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / c.rate;
    const bool gated = std::fmod(t * 10, 1.0) >= c.gate;
    const bool dropped = t >= c.dropout_at && t < c.dropout_at + c.dropout_s;
    const double level = gated || dropped ? 0 : 10000;
    x[i] = static_cast<int16_t>(std::lround(level * std::sin(2 * M_PI * c.hz * t + 0.3)));
  }
  const auto m = quorvel::testing::measure(x, c.rate);
  EXPECT_NEAR(m.hz, c.hz, 2.0);
  EXPECT_GT(m.rms, 5000);
}

INSTANTIATE_TEST_SUITE_P(
    Tones, ToneMeasureTable,
    ::testing::Values(ToneCase{"between_bins", 999.05, 48000, 1.0}, ToneCase{"on_a_bin", 1000, 48000, 1.0},
                      ToneCase{"dropout_of_30_ms", 999.05, 48000, 1.0, 0.5, 0.03},
                      ToneCase{"dropout_of_50_ms_early", 999.05, 48000, 1.0, 0.33, 0.05},
                      ToneCase{"gated_10_hz", 999.05, 48000, 1.0, 0, 0, 0.9},
                      ToneCase{"gated_10_hz_with_a_dropout", 999.05, 48000, 1.0, 0.33, 0.03, 0.9},
                      ToneCase{"at_16_khz", 440, 16000, 0.5, 0.2, 0.02},
                      ToneCase{"run_tone", 700, 48000, 1.0, 0.6, 0.04}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Resampling, ReceivedVoiceIsPlayedAtTheDeviceRateWithItsPitch) {
  ScriptedAudio audio(false);
  audio.streams(false, 48000);
  WebRTCCLient client(audio.fe.get(), "127.0.0.1:1", "https");
  client._out_samplerate = 48000;
  client._out_blocksize = 960;
  audio.fe->set_out_blocksize(960);
  client.output.emplace(audio.fe->output_stream_generator());
  auto remote = std::make_shared<QueueTrack>();
  for (int i = 0; i < 50; ++i) {
    auto f = rtc::AudioFrame::from_ndarray(tone(320, 1000, 16000, static_cast<std::size_t>(320 * i)), "s16", "mono");
    f.sample_rate = 16000;
    f.time_base = {1, 16000};
    f.pts = 320 * i;
    remote->frames.push_back(std::move(f));
  }
  AudioTransformTrackBlackHole wrapper(remote, &client);
  auto drain = [](AudioTransformTrackBlackHole* w) -> rtc::Awaitable<void> {
    for (int i = 0; i < 50; ++i) co_await w->recv();
  };
  client.loop->run_until_complete(drain(&wrapper));
  client.output->next();  // queues the last filled block
  std::vector<int16_t> played;
  AudioBlock block;
  while (audio.fe->q_driver()->try_dequeue(block)) played.insert(played.end(), block.samples.begin(), block.samples.end());
  auto buffered = client.cur_out_buffer().rows();
  // One second at 16 kHz is one second at 48 kHz, give or take the resampler's delay.
  EXPECT_NEAR(static_cast<double>(played.size() + buffered), 48000.0, 960.0);
  ASSERT_GT(played.size(), 24000u);
  auto m = quorvel::testing::measure(std::vector<int16_t>(played.end() - 24000, played.end()), 48000);
  EXPECT_NEAR(m.hz, 1000, 10);
  EXPECT_GT(m.rms, 5000);
}

TEST(Resampling, MicrophoneAtAnotherRateLeavesAsCodecFramesWithItsPitch) {
  ScriptedAudio audio(false);
  audio.streams(false, 48000);
  WebRTCCLient client(audio.fe.get(), "127.0.0.1:1", "https");
  client._in_samplerate = 48000;
  auto track = std::make_shared<AudioTransformTrack>(&client);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    std::optional<int> mic;
    for (int i = 0; i < 400 && !done; ++i) {
      mic = audio.pa->stream_on("Mic");
      if (mic && audio.pa->stream(*mic).running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!mic) return;
    const auto frames = audio.pa->stream(*mic).frames;
    std::size_t offset = 0;
    while (!done) {
      audio.pa->capture(*mic, tone(frames, 1000, 48000, offset));
      offset += frames;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<rtc::AudioFrame> frames;
  auto pull = [](AudioTransformTrack* t, std::vector<rtc::AudioFrame>* out) -> rtc::Awaitable<void> {
    for (int i = 0; i < 50; ++i) out->push_back(std::get<rtc::AudioFrame>(co_await t->recv()));
  };
  client.loop->run_until_complete(pull(track.get(), &frames));
  done = true;
  feeder.join();
  audio.fe->stop();
  ASSERT_EQ(frames.size(), 50u);
  std::vector<int16_t> sent;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].samples(), 320);
    EXPECT_EQ(frames[i].sample_rate, 16000);
    EXPECT_EQ(frames[i].pts, static_cast<int64_t>(320 * (i + 1)));
    sent.insert(sent.end(), frames[i].data.begin(), frames[i].data.end());
  }
  auto m = quorvel::testing::measure(std::vector<int16_t>(sent.end() - 8000, sent.end()), 16000);
  EXPECT_NEAR(m.hz, 1000, 10);
  EXPECT_GT(m.rms, 5000);
  EXPECT_TRUE(client.time_in.has_value());
}

// ---------------------------------------------------------------------------------------------
// The service-settings request is tried six times (the first and five retries) against a
// service that drops every connection.

TEST(ServiceSettingsRetries, SixAttemptsThenTheException) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 16);
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        int c = accept(listener, nullptr, nullptr);
        if (c >= 0) {
          ++accepted;
          ::close(c);
        }
      }
    }
  });
  ScriptedAudio audio(false);
  WebRTCCLient client(audio.fe.get(), "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "http");
  client.set_token("t");
  EXPECT_THROW(client.voice_conversion_settings(), VoiceConversionException);
  stop = true;
  server.join();
  ::close(listener);
  EXPECT_EQ(accepted.load(), 6);
}

// The interface addresses for host candidates: a comma list with blanks around items ignored,
// empty items dropped; the setting reaches the peer options unless a caller gave its own.
TEST(IceLocalAddresses, CommaListFromTheSetting) {
  EXPECT_EQ(ice_local_addresses(""), std::vector<std::string>{});
  EXPECT_EQ(ice_local_addresses("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(ice_local_addresses(" 127.0.0.1 , ::1,,"), (std::vector<std::string>{"127.0.0.1", "::1"}));

  ScriptedAudio audio(false);
  ::setenv("QUORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
  WebRTCCLient from_setting(audio.fe.get(), "127.0.0.1:1", "https");
  ClientOptions given;
  given.peer.local_addresses = {"10.0.0.1"};
  WebRTCCLient from_caller(audio.fe.get(), "127.0.0.1:1", "https", given);
  ::unsetenv("QUORVEL_ICE_LOCAL_ADDRESSES");
  WebRTCCLient every_interface(audio.fe.get(), "127.0.0.1:1", "https");
  EXPECT_EQ(from_setting.options().peer.local_addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(from_caller.options().peer.local_addresses, std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(every_interface.options().peer.local_addresses.empty());
}
