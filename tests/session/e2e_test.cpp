// A conversion end to end: the session client against the conversion-service stand-in, the
// media through a real coturn, the audio on the CI devices.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <future>
#include <regex>

#include "foundation/error_tables.h"
#include "foundation/errors.h"
#include "foundation/log.h"
#include "rtc/loop.h"
#include "session/qt_client.h"
#include "session/qt_test_client.h"
#include "session/signalling.h"
#include "session/webrtc_client.h"
#include "session_support.h"
#include "support/conversion_standin.h"

using namespace quorvel;
using namespace quorvel::session;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

std::string message_of(std::exception_ptr e) { return VoiceConversionErrors(e).get_message(); }

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    lines = std::make_shared<LogLines>();
    add_root_sink(lines);
  }
  void TearDown() override { remove_root_sink(lines); }

  // How often the log holds the text.
  std::size_t logged(const std::string& text) const {
    const std::string log = lines->text();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }
  // Waits (bounded) until the log holds the text count times.
  bool wait_logged(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (logged(text) < count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::unique_ptr<WebRTCCLient> make_client(SoundDeviceAudioFrontend* fe,
                                            ClientOptions options = test_options()) {
    return standin_client(fe, standin, reports, std::move(options));
  }

  ConversionStandin standin;
  Reports reports;
  std::shared_ptr<LogLines> lines;
};

}  // namespace

// The tone of the CI microphone goes to the service, and the service's converted voice (the
// chosen voice's own tone at the input's level) is what the virtual device plays.
TEST_F(Conversion, TheConvertedToneReachesTheVirtualDevice) {
  ToneWorld world(440);
  world.start_recording(60.0);
  auto fe = real_frontend(false);
  auto client = make_client(fe.get());
  ProcessThread run(*client);
  ASSERT_TRUE(reports.wait_connected(1, 15s))
      << (reports.errors().empty() ? "no error" : error_text(reports.errors()[0]));
  EXPECT_TRUE(client->is_connected());
  ASSERT_TRUE(reports.wait_stats(6, 10s));
  auto recorded = world.stop_recording();
  client->stop();
  EXPECT_TRUE(run.join(5s));
  EXPECT_FALSE(client->is_connected());

  ASSERT_FALSE(recorded.empty()) << "nothing recorded";
  auto tail = last_sound(recorded, 48000, 1.0);
  ASSERT_GT(tail.size(), 24000u) << "less than half a second of sound at the virtual device";
  auto tone = measure(tail, 48000);
  // Emma's tone (1000 Hz), not the microphone's 440 Hz echo, and at the microphone's level.
  EXPECT_NEAR(tone.hz, 1000, 15);
  EXPECT_GT(tone.rms, 0.5 * 32767 / std::sqrt(2.0) * 0.25);
  EXPECT_LT(tone.rms, 0.5 * 32767 / std::sqrt(2.0) * 2.0);

  // What the service saw: settings first, then the offer without host candidates; the input
  // reached it at the microphone's frequency.
  auto record = standin.connections().at(0);
  EXPECT_EQ(record.at("order_ok"), true);
  EXPECT_EQ(record.at("session_settings"),
            (nlohmann::json{{"settings", {{"language", "english"}, {"gender", "female"}, {"voice", "emma"}}},
                            {"type", "session-settings"}}));
  EXPECT_EQ(
      record.at("session_settings_raw"),
      R"({"settings": {"language": "english", "gender": "female", "voice": "emma"}, "type": "session-settings"})");
  std::string offer = record.at("offer_sdp");
  EXPECT_EQ(offer.find(" typ host"), std::string::npos);
  EXPECT_NE(offer.find("opus/48000/2"), std::string::npos);
  EXPECT_GT(record.at("frames_in").get<int>(), 50);
  ASSERT_TRUE(record.at("input_hz").is_number()) << record.at("input_hz");
  EXPECT_NEAR(record.at("input_hz").get<double>(), 440, 15);

  // Statistics every half second with the dictionary's blocks and growing counters.
  auto stats = reports.stats();
  ASSERT_GE(stats.size(), 6u);
  for (std::size_t i = 1; i < stats.size(); ++i) {
    double gap = stats[i].first - stats[i - 1].first;
    EXPECT_GT(gap, 0.4) << i;
    EXPECT_LT(gap, 1.0) << i;
  }
  const auto& last = stats.back().second;
  EXPECT_TRUE(last.contains("packets-lost-percent"));
  EXPECT_TRUE(last.at("delay").is_number_float());
  EXPECT_GT(last.at("outbound-rtp").at("packetsSent").get<int64_t>(), 0);
  EXPECT_GT(last.at("outbound-rtp").at("bytesSent").get<int64_t>(), 0);
  EXPECT_GT(last.at("inbound-rtp").at("packetsReceived").get<int64_t>(), 0);
  EXPECT_TRUE(last.at("inbound-rtp").contains("nackCount"));
  EXPECT_TRUE(last.at("remote-inbound-rtp").contains("packetsReceived"));
  EXPECT_TRUE(last.at("remote-outbound-rtp").contains("bytesSent"));
  EXPECT_EQ(reports.errors().size(), 0u);

  // Neither the token, nor the relay credential, nor an ICE password is ever logged.
  std::string log = lines->text();
  EXPECT_EQ(log.find(ConversionStandin::kToken), std::string::npos);
  EXPECT_EQ(log.find(standin.turn_credential()), std::string::npos);
  // (The SDP is logged with its line ends escaped: "a=ice-pwd:\r\n" is the removed value.)
  EXPECT_FALSE(std::regex_search(log, std::regex(R"(a=ice-pwd:(?!\\[rn])[^\s])")));
  EXPECT_NE(log.find("a=ice-pwd:\\r\\n"), std::string::npos);
}

struct CloseMode {
  const char* name;
  nlohmann::json plan;
  std::optional<int> code;  // of the connection-closed error, when that is what ends it
  const char* message;
  std::optional<int> service_saw = std::nullopt;  // the close code the service got from us
  const char* shown = nullptr;                    // a text the error's text holds
};

bool has_control_byte(const std::string& text, bool allow_newline = false) {
  for (unsigned char c : text)
    if ((c < 0x20 && !(allow_newline && c == '\n')) || c == 0x7F) return true;
  return false;
}

std::ostream& operator<<(std::ostream& os, const CloseMode& c) { return os << c.name; }

class CloseModes : public Conversion, public ::testing::WithParamInterface<CloseMode> {};

// Each way the service can end the signalling reaches the error callback once, with its message,
// and no connected callback before it; the stop then ends the run at once.
TEST_P(CloseModes, EndTheConversionWithTheirMessage) {
  const auto& c = GetParam();
  standin.plan(c.plan);
  ScriptedAudio audio;
  auto client = make_client(audio.fe.get(), test_options(3.0));
  ProcessThread run(*client);
  auto error = reports.wait_error(15s);
  ASSERT_TRUE(error) << "no error reported";
  EXPECT_EQ(reports.connected(), 0);
  EXPECT_EQ(message_of(error), c.message) << error_text(error);
  if (c.code) {
    try {
      std::rethrow_exception(error);
    } catch (const ConnectionClosedError& closed) {
      EXPECT_EQ(closed.code(), *c.code);
    } catch (...) {
      ADD_FAILURE() << "not a closed connection: " << error_text(error);
    }
  }
  EXPECT_FALSE(error_text(error).empty());
  EXPECT_EQ(error_text(error).find(ConversionStandin::kToken), std::string::npos);
  // What the service wrote reaches the error's text escaped.
  EXPECT_FALSE(has_control_byte(error_text(error))) << error_text(error);
  if (c.shown) {
    EXPECT_NE(error_text(error).find(c.shown), std::string::npos) << error_text(error);
  }
  // The connect deadline passes without a second report (it logs once it has decided).
  EXPECT_TRUE(wait_logged("No connection to the conversion service within 3 s", 1, 15s));
  EXPECT_EQ(reports.errors().size(), 1u) << error_text(reports.errors().back());
  client->stop();
  EXPECT_TRUE(run.join(5s));
  EXPECT_EQ(reports.errors().size(), 1u);
  if (c.service_saw) {
    auto record = standin.wait_for("closed", 0, 5.0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("closed_by"), "client");
    EXPECT_EQ(record->at("close_code"), *c.service_saw);
  }
}

const char* kGeneral = "Service or network problem. Try again later";

INSTANTIATE_TEST_SUITE_P(
    Modes, CloseModes,
    ::testing::Values(
        CloseMode{"too_many_connections",
                  {{"close", {{"code", 1013}, {"at", "offer"}}}},
                  1013,
                  "Too many user connections. Try again later"},
        CloseMode{
            "unsupported_data", {{"close", {{"code", 1003}, {"at", "settings"}}}}, 1003, "Unsupported Data"},
        CloseMode{"another_code", {{"close", {{"code", 4001}, {"at", "offer"}}}}, 4001, kGeneral},
        CloseMode{"reason_with_control_bytes",
                  {{"close", {{"code", 4001}, {"at", "offer"}, {"reason", "bye\r\n\x1b[2J\x7f"}}}},
                  4001,
                  kGeneral},
        // The whole reason, not its part before the NUL.
        CloseMode{
            "reason_with_a_nul_byte",
            {{"close", {{"code", 4001}, {"at", "offer"}, {"reason", std::string("before\0after", 12)}}}},
            4001,
            kGeneral,
            std::nullopt,
            "(before\\x00after)"},
        // Larger than the reader takes: we fail the connection with 1009 and say so.
        CloseMode{"message_too_big", {{"big_message", SignallingSocket::MESSAGE_MAX + 100}}, 1009, kGeneral, 1009},
        CloseMode{"abnormal_close", {{"abort", {{"at", "offer"}}}}, 1006, kGeneral},
        CloseMode{"normal_close_before_answer",
                  {{"close", {{"code", 1000}, {"at", "offer"}}}},
                  std::nullopt,
                  kGeneral},
        CloseMode{"no_answer", {{"answer", false}}, std::nullopt, kGeneral},
        // The signalling ends well, the media never come up: the connect deadline ends it, not
        // the ICE failure long after.
        CloseMode{"normal_close_after_the_answer_without_media",
                  {{"close", {{"code", 1000}, {"at", "answer"}}}, {"candidates", "none"}},
                  std::nullopt,
                  kGeneral,
                  std::nullopt,
                  "No connection to the conversion service within 3 s"},
        CloseMode{"message_not_json", {{"send", {"this is not json"}}}, std::nullopt, kGeneral},
        CloseMode{"candidate_not_json",
                  {{"send", {R"({"type": "new-ice-candidate", "candidate": "not json"})"}}},
                  std::nullopt,
                  kGeneral},
        CloseMode{
            "candidate_that_does_not_parse",
            {{"send",
              {R"({"type": "new-ice-candidate", "candidate": "{\"candidate\": \"garbage\", \"sdpMid\": \"0\", \"sdpMLineIndex\": 0}"})"}}},
            std::nullopt,
            kGeneral}),
    [](const auto& info) { return std::string(info.param.name); });

struct GoOnCase {
  const char* name;
  nlohmann::json plan;
  const char* logged;  // a text the log must hold, or none
};

std::ostream& operator<<(std::ostream& os, const GoOnCase& c) { return os << c.name; }

class GoesOn : public Conversion, public ::testing::WithParamInterface<GoOnCase> {};

// A service that closes normally once it has answered, or that sends what the negotiation passes
// over: the conversion connects, the media flow both ways, nothing is reported, and what the
// service wrote is logged escaped.
TEST_P(GoesOn, TheConversionConnectsAndTheMediaFlow) {
  const auto& c = GetParam();
  standin.plan(c.plan);
  ScriptedAudio audio;
  auto client = make_client(audio.fe.get(), test_options(8.0));
  ProcessThread run(*client);
  ASSERT_TRUE(reports.wait_connected(1, 15s))
      << (reports.errors().empty() ? "no error" : error_text(reports.errors()[0]));
  // The microphone ends at once: the outgoing track sends silence at the frame pace, and the
  // service answers every frame.
  for (int i = 0; i < 100 && !audio.fe->istream()->active(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(audio.fe->istream()->active());
  audio.fe->stop();
  int64_t received = 0;
  for (int i = 0; i < 100 && received < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    auto stats = reports.stats();
    if (!stats.empty() && stats.back().second.contains("inbound-rtp"))
      received = stats.back().second.at("inbound-rtp").at("packetsReceived").get<int64_t>();
  }
  EXPECT_GE(received, 50) << "the service's media did not come";
  EXPECT_TRUE(client->is_connected());
  EXPECT_TRUE(reports.errors().empty()) << error_text(reports.errors().at(0));
  client->stop();
  EXPECT_TRUE(run.join(5s));
  const std::string log = lines->text();
  if (c.logged) {
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
  // One line per record: the records end with a line break, and nothing else is a control byte.
  EXPECT_FALSE(has_control_byte(log, true));
}

INSTANTIATE_TEST_SUITE_P(
    Service, GoesOn,
    ::testing::Values(
        GoOnCase{"normal_close_after_the_answer", {{"close", {{"code", 1000}, {"at", "answer"}}}}, "Websocket closed"},
        GoOnCase{"going_away_after_the_answer", {{"close", {{"code", 1001}, {"at", "answer"}}}}, "Websocket closed"},
        GoOnCase{"type_not_a_text", {{"send", {R"({"type": 5})", R"({"type": null})"}}}, nullptr},
        GoOnCase{"type_of_no_meaning", {{"send", {R"({"type": "bye", "sdp": 1})"}}}, nullptr},
        // The only candidates come as messages, so the connection needs them matched by sdpMid.
        GoOnCase{"candidate_index_as_text", {{"candidate_index", "text"}}, nullptr},
        GoOnCase{"control_bytes", {{"control_bytes", true}},
                 R"(a=x-note:nul\x00esc\x1b[2Jdel\x7fnel\u0085tab\tend\r\n)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MidCallClose {
  const char* name;
  int code;
  bool goes_on;  // a normal close: the media go on; else the close code ends the conversion
};

std::ostream& operator<<(std::ostream& os, const MidCallClose& c) { return os << c.name; }

class ClosesMidCall : public Conversion, public ::testing::WithParamInterface<MidCallClose> {};

// The service closes the signalling while the media run, in each of a few conversions of one
// client (the first and the later ones): the close code it sent decides, whatever the connection's
// teardown after the closing handshake does. A normal close leaves the media running without a
// report; another code ends the conversion with that code, at once (not through the media watch).
TEST_P(ClosesMidCall, TheServicesCloseCodeDecides) {
  const auto& c = GetParam();
  constexpr int kConversions = 3;
  standin.plan(nlohmann::json::array({{{"close", {{"code", c.code}, {"at", "connected"}, {"delay", 1.0}}}},
                                      {{"close", {{"code", c.code}, {"at", "connected"}, {"delay", 1.0}}}},
                                      {{"close", {{"code", c.code}, {"at", "connected"}, {"delay", 1.0}}}}}));
  ScriptedAudio audio;
  auto client = make_client(audio.fe.get(), test_options(8.0));
  for (int i = 0; i < kConversions; ++i) {
    SCOPED_TRACE("conversion " + std::to_string(i));
    reports.clear();
    const std::size_t closed_before = logged("Websocket closed");
    ProcessThread run(*client);
    ASSERT_TRUE(reports.wait_connected(1, 15s))
        << (reports.errors().empty() ? "no error" : error_text(reports.errors()[0]));
    // The microphone ends at once: silence goes out at the frame pace and the service answers it.
    for (int k = 0; k < 100 && !audio.fe->istream()->active(); ++k) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(audio.fe->istream()->active());
    audio.fe->stop();
    auto record = standin.wait_for("closed", i, 10.0);
    ASSERT_TRUE(record) << "the service did not close";
    EXPECT_EQ(record->at("closed_by"), "service");
    EXPECT_EQ(record->at("close_code"), c.code);
    if (c.goes_on) {
      EXPECT_TRUE(wait_logged("Websocket closed", closed_before + 1, 10s));
      auto received = [this]() -> int64_t {
        auto stats = reports.stats();
        if (stats.empty() || !stats.back().second.contains("inbound-rtp")) return 0;
        return stats.back().second.at("inbound-rtp").at("packetsReceived").get<int64_t>();
      };
      const int64_t at_close = received();
      int64_t now = at_close;
      for (int k = 0; k < 100 && now < at_close + 50; ++k) {
        std::this_thread::sleep_for(100ms);
        now = received();
      }
      EXPECT_GE(now, at_close + 50) << "the media stopped after the close";
      EXPECT_TRUE(client->is_connected());
      EXPECT_TRUE(reports.errors().empty()) << error_text(reports.errors().at(0));
    } else {
      auto error = reports.wait_error(10s);
      ASSERT_TRUE(error) << "no error reported";
      EXPECT_EQ(message_of(error), kGeneral);
      try {
        std::rethrow_exception(error);
      } catch (const ConnectionClosedError& closed) {
        EXPECT_EQ(closed.code(), c.code) << error_text(error);
      } catch (...) {
        ADD_FAILURE() << "not the service's close: " << error_text(error);
      }
      EXPECT_EQ(logged("Websocket closed"), closed_before);
    }
    client->stop();
    ASSERT_TRUE(run.join(5s));
    EXPECT_LE(reports.errors().size(), c.goes_on ? 0u : 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Service, ClosesMidCall,
                         ::testing::Values(MidCallClose{"normal", 1000, true},
                                           MidCallClose{"going_away", 1001, true},
                                           MidCallClose{"internal_error", 1011, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TlsCase {
  const char* name;
  bool trust_test_ca;
  bool own_host_name;  // the machine's name: it reaches 127.0.0.1 but the certificate does not carry it
};

std::ostream& operator<<(std::ostream& os, const TlsCase& c) { return os << c.name; }

class TlsChecks : public Conversion, public ::testing::WithParamInterface<TlsCase> {};

// The service's certificate and host name are checked: an untrusted certificate or another name
// ends the conversion with an error before any message is sent.
TEST_P(TlsChecks, RefuseTheService) {
  const auto& c = GetParam();
  std::string host = standin.host();
  if (c.own_host_name) {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_INET;
    bool loopback = false;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
      for (auto* a = found; a; a = a->ai_next)
        loopback =
            loopback || reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
      freeaddrinfo(found);
    }
    if (!loopback || std::string(name) == "localhost")
      GTEST_SKIP() << "the machine's name does not reach 127.0.0.1";
    host = std::string(name) + ":" + std::to_string(standin.port());
  }
  if (!c.trust_test_ca) setenv("QUORVEL_CA_BUNDLE", "", 1);
  ScriptedAudio audio;
  WebRTCCLient client(audio.fe.get(), host, "https", test_options());
  client.set_token(ConversionStandin::kToken);
  reports.install(client);
  ProcessThread run(client);
  auto error = reports.wait_error(10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(message_of(error), kGeneral);
  EXPECT_NE(error_text(error).find("TLS"), std::string::npos) << error_text(error);
  client.stop();
  EXPECT_TRUE(run.join(5s));
  EXPECT_EQ(standin.connection_count(), 0u);
  if (!c.trust_test_ca) setenv("QUORVEL_CA_BUNDLE", standin.ca_bundle().c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsChecks,
                         ::testing::Values(TlsCase{"untrusted_certificate", false, false},
                                           TlsCase{"other_host_name", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A malformed message ends one conversion; the next one on the same client starts cleanly.
TEST_F(Conversion, AfterAMalformedMessageTheNextConversionConnects) {
  standin.plan(nlohmann::json::array({{{"send", {"{not json"}}}, nlohmann::json::object()}));
  ScriptedAudio audio;
  auto client = make_client(audio.fe.get());
  {
    ProcessThread run(*client);
    ASSERT_TRUE(reports.wait_error(15s));
    client->stop();
    ASSERT_TRUE(run.join(5s));
  }
  reports.clear();
  ProcessThread run(*client);
  EXPECT_TRUE(reports.wait_connected(1, 15s));
  client->stop();
  EXPECT_TRUE(run.join(5s));
  EXPECT_TRUE(reports.errors().empty());
}

// Ten conversions on one client: each connects, each stop ends its run, and no late event of an
// earlier conversion reports into a later one.
TEST_F(Conversion, StopAndStartTenTimes) {
  auto fe = real_frontend(false);
  auto client = make_client(fe.get());
  for (int i = 0; i < 10; ++i) {
    ProcessThread run(*client);
    ASSERT_TRUE(reports.wait_connected(i + 1, 15s)) << "conversion " << i;
    client->stop();
    ASSERT_TRUE(run.join(5s)) << "conversion " << i;
    EXPECT_EQ(client->engine_state.load(), State::PENDING);
    EXPECT_EQ(client->cur_out_buffer().rows(), 0u);
    EXPECT_FALSE(client->time_in.has_value());
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reports.connected(), 10);
  EXPECT_TRUE(reports.errors().empty()) << error_text(reports.errors().at(0));
  auto connections = standin.connections();
  ASSERT_EQ(connections.size(), 10u);
  // Each stop closed its signalling with 1000.
  for (const auto& record : connections) {
    EXPECT_EQ(record.at("close_code"), 1000) << record.at("index");
    EXPECT_EQ(record.at("closed_by"), "client") << record.at("index");
  }
}

// A stop while the service has not answered yet: the signalling ends without a report, the run
// ends, and the service sees the connection closed.
TEST_F(Conversion, StopDuringSignalling) {
  standin.plan({{"answer", false}});
  ScriptedAudio audio;
  auto client = make_client(audio.fe.get(), test_options(30.0));
  ProcessThread run(*client);
  ASSERT_TRUE(standin.wait_for("offer", 0, 10.0));
  client->stop();
  EXPECT_TRUE(run.join(5s));
  auto record = standin.wait_for("closed", 0, 5.0);
  ASSERT_TRUE(record);
  // A closing handshake of ours, not a lost connection (1006).
  EXPECT_EQ(record->at("closed_by"), "client");
  EXPECT_EQ(record->at("close_code"), 1000);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(reports.errors().empty());
  EXPECT_EQ(reports.connected(), 0);
}

// A stop after the conversion thread was started but before process() ran: process() then
// returns at once instead of running a loop nobody stops.
TEST_F(Conversion, StopBeforeTheLoopRuns) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  ScriptedAudio audio;
  QtClient client(audio.fe.get(), QString::fromStdString(standin.host()), "https", test_options());
  client.set_token(ConversionStandin::kToken);
  QThread thread;
  client.moveToThread(&thread);
  thread.start();
  // The thread runs, process() has not been called yet.
  client.stop();
  QMetaObject::invokeMethod(&client, "process", Qt::QueuedConnection);
  std::atomic<bool> returned{false};
  QMetaObject::invokeMethod(
      &client, [&] { returned = true; }, Qt::QueuedConnection);
  for (int i = 0; i < 100 && !returned; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(returned) << "process() entered a loop that nobody stops";
  thread.quit();
  EXPECT_TRUE(thread.wait(5000));
  EXPECT_EQ(standin.connection_count(), 0u);
  // The mark does not outlive that run: the next conversion connects.
  reports.install(client.rpc_backend());
  ProcessThread run(client.rpc_backend());
  EXPECT_TRUE(reports.wait_connected(1, 15s));
  client.rpc_backend().stop();
  EXPECT_TRUE(run.join(5s));
}

// The far peer vanishes mid-call: the conversion ends with an error, the connection reaches
// "failed", and the stop still closes the failed connection and ends the run at once.
TEST_F(Conversion, TheFarPeerKilledMidCallEndsTheConversionWithAnError) {
  ScriptedAudio audio;
  auto client = make_client(audio.fe.get());
  ProcessThread run(*client);
  ASSERT_TRUE(reports.wait_connected(1, 15s));
  // The scripted microphone never delivers a block: the loop still runs (statistics come).
  EXPECT_TRUE(reports.wait_stats(3, 5s));
  standin.kill_service();
  auto error = reports.wait_error(15s);
  ASSERT_TRUE(error);
  EXPECT_EQ(message_of(error), kGeneral);
  // The media stop too: the connection fails and says so, in the log only, since the conversion
  // has reported its error already.
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    failed = lines->text().find("RTCPeerConnection error: WebRTC error. Connection state - failed") !=
             std::string::npos;
    if (!failed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(reports.errors().size(), 1u);
  EXPECT_EQ(client->engine_state.load(), State::FAILED);
  client->stop();
  EXPECT_TRUE(run.join(5s));
  EXPECT_EQ(client->pc->connectionState(), "closed");
}

// Once the microphone has ended, the outgoing track sends silence at the frame pace: about 50
// frames a second reach the service, not a flood.
TEST_F(Conversion, AfterTheMicrophoneEndsFramesKeepTheirPace) {
  ScriptedAudio audio;
  auto client = make_client(audio.fe.get());
  ProcessThread run(*client);
  ASSERT_TRUE(reports.wait_connected(1, 15s));
  // The sender's first pull starts the microphone; then the microphone ends and the conversion
  // goes on.
  for (int i = 0; i < 100 && !audio.fe->istream()->active(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(audio.fe->istream()->active());
  audio.fe->stop();
  std::this_thread::sleep_for(500ms);
  int before = standin.connections().at(0).at("frames_in");
  std::this_thread::sleep_for(2s);
  int after = standin.connections().at(0).at("frames_in");
  EXPECT_GT(after - before, 70);
  EXPECT_LT(after - before, 130);
  client->stop();
  EXPECT_TRUE(run.join(5s));
}

struct StopFault {
  const char* name;
  enum Kind { hangs, fails, resumes_late } kind;
};

std::ostream& operator<<(std::ostream& os, const StopFault& c) { return os << c.name; }

class StopFaults : public Conversion, public ::testing::WithParamInterface<StopFault> {};

// A stream stop that hangs, fails or would resume past its bound never holds the caller: the
// wait is bounded, the loop is stopped all the same and process() returns. The given-up stop
// never acts on the next conversion, which converts until its own stop; the earlier connection
// is closed, and the client goes away in time.
TEST_P(StopFaults, TheLoopStopsTheCallerReturnsAndTheNextConversionRuns) {
  ScriptedAudio audio;
  auto options = test_options();
  options.stop_timeout = 1500ms;
  const auto kind = GetParam().kind;
  // Only the first stop is faulty. The event lives in the client's options only: it must go
  // before the client's loop.
  options.before_stop_for_testing = [never = std::make_shared<rtc::Event>(), kind,
                                     calls = std::make_shared<int>(0)]() -> rtc::Awaitable<void> {
    return [](std::shared_ptr<rtc::Event> e, StopFault::Kind kind, bool first) -> rtc::Awaitable<void> {
      if (!first) co_return;
      if (kind == StopFault::hangs) co_await e->wait();
      // Suspended past the bound: the sleep ends while the next conversion runs.
      if (kind == StopFault::resumes_late) co_await rtc::sleep(3.0);
      if (kind == StopFault::fails) throw Error("transceiver stop failed");
    }(never, kind, ++*calls == 1);
  };
  auto client = make_client(audio.fe.get(), std::move(options));
  std::shared_ptr<rtc::RTCPeerConnection> first;
  {
    ProcessThread run(*client);
    ASSERT_TRUE(reports.wait_connected(1, 15s));
    auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(client->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(run.join(3s));
    EXPECT_EQ(client->engine_state.load(), State::PENDING);
    EXPECT_FALSE(client->loop->is_running());
    if (kind == StopFault::fails) {
      EXPECT_THAT(lines->text(), ::testing::HasSubstr("Stopping the stream failed"));
    }
    first = client->pc;
  }
  const auto second_started = std::chrono::steady_clock::now();
  {
    ProcessThread run(*client);
    ASSERT_TRUE(reports.wait_connected(2, 15s));
    // Past the moment a late stop would resume, the conversion still runs.
    std::this_thread::sleep_until(second_started + 4s);
    const auto stats = reports.stats().size();
    EXPECT_TRUE(reports.wait_stats(stats + 2, 5s)) << "the second conversion stopped reporting";
    EXPECT_TRUE(client->is_connected());
    client->stop();
    EXPECT_TRUE(run.join(3s));
  }
  ASSERT_NE(client->pc, first);
  EXPECT_EQ(client->pc->connectionState(), "closed");
  EXPECT_EQ(first->connectionState(), "closed");
  EXPECT_TRUE(reports.errors().empty()) << error_text(reports.errors().at(0));
  auto gone = std::async(std::launch::async, [c = std::move(client)]() mutable { c.reset(); });
  EXPECT_EQ(gone.wait_for(10s), std::future_status::ready) << "the client did not go away";
}

INSTANTIATE_TEST_SUITE_P(Faults, StopFaults,
                         ::testing::Values(StopFault{"hangs", StopFault::hangs},
                                           StopFault{"fails", StopFault::fails},
                                           StopFault{"resumes_late", StopFault::resumes_late}),
                         [](const auto& info) { return std::string(info.param.name); });

// A "connected" that lands after the stop began (before the stop reached the loop) neither sets
// CONNECTED nor calls back: after the stop nothing of that conversion is reported. The stop
// marks the conversion while its "connected" is between attaching the track and the report.
TEST_F(Conversion, ConnectedAfterTheStopBeganIsNotReported) {
  ScriptedAudio audio;
  auto options = test_options();
  auto in_window = std::make_shared<std::promise<void>>();
  auto marked = std::make_shared<std::atomic<bool>>(false);
  options.before_connected_report_for_testing = [in_window, marked] {
    in_window->set_value();
    for (int i = 0; i < 500 && !marked->load(); ++i) std::this_thread::sleep_for(20ms);
  };
  options.before_stop_handoff_for_testing = [marked] { marked->store(true); };
  auto window = in_window->get_future();
  auto client = make_client(audio.fe.get(), std::move(options));
  ProcessThread run(*client);
  ASSERT_EQ(window.wait_for(15s), std::future_status::ready) << "never connected";
  client->stop();
  EXPECT_TRUE(run.join(5s));
  EXPECT_EQ(client->engine_state.load(), State::PENDING);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reports.connected(), 0);
  EXPECT_TRUE(reports.stats().empty());
  EXPECT_TRUE(reports.errors().empty());
}

struct RelayFault {
  const char* name;
  bool killed;  // else frozen
};

std::ostream& operator<<(std::ostream& os, const RelayFault& c) { return os << c.name; }

class RelayFaults : public Conversion, public ::testing::WithParamInterface<RelayFault> {};

// A relay that died or stopped answering mid-call does not hold the stop: the release of the
// allocation is waited for a short bound only (the old wait was 2 s).
TEST_P(RelayFaults, TheStopReturnsWithoutWaitingForTheRelay) {
  ScriptedAudio audio;
  auto client = make_client(audio.fe.get());
  ProcessThread run(*client);
  ASSERT_TRUE(reports.wait_connected(1, 15s));
  if (GetParam().killed) {
    standin.stop_turn();
  } else {
    standin.pause_turn();
  }
  const auto start = std::chrono::steady_clock::now();
  client->stop();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("stop with the relay %s: %lld ms\n", GetParam().name, static_cast<long long>(took.count()));
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(run.join(3s));
  EXPECT_EQ(client->pc->connectionState(), "closed");
  if (!GetParam().killed) standin.resume_turn();
}

INSTANTIATE_TEST_SUITE_P(Relays, RelayFaults,
                         ::testing::Values(RelayFault{"killed", true}, RelayFault{"frozen", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The service settings over HTTPS with the bearer token, the rates fixed to the codec's.
TEST_F(Conversion, ServiceSettings) {
  ScriptedAudio audio;
  auto client = make_client(audio.fe.get());
  auto settings = client->voice_conversion_settings();
  ASSERT_EQ(settings.size(), 1u);
  const auto& reply = settings.at("convert_whisper");
  EXPECT_EQ(reply.at("input_sample_rate"), 16000);
  EXPECT_EQ(reply.at("output_sample_rate"), 16000);
  EXPECT_EQ(reply.at("voice").size(), 4u);
  auto request = standin.requests().back();
  EXPECT_EQ(request.at("path"), "/service_settings");
  EXPECT_EQ(request.at("authorization"), std::string("Bearer ") + ConversionStandin::kToken);

  struct Bad {
    nlohmann::json reply;
    std::string text;
    bool http_cause;
  };
  for (const auto& bad : std::vector<Bad>{
           {{{"status", 200}, {"body", "<html>not json</html>"}}, kGeneral, false},
           {{{"json", nlohmann::json::array({1, 2})}}, kGeneral, false},
           {{{"status", 502}, {"body", "bad gateway"}}, "", true},
       }) {
    standin.settings_reply(bad.reply);
    try {
      client->voice_conversion_settings();
      ADD_FAILURE() << bad.reply;
    } catch (const VoiceConversionException& e) {
      EXPECT_EQ(std::string(e.what()), bad.text) << bad.reply;
      EXPECT_EQ(e.show_in_gui(), true);
      bool http = false;
      try {
        std::rethrow_exception(e.parent_exception());
      } catch (const HTTPError&) {
        http = true;
      } catch (...) {
      }
      EXPECT_EQ(http, bad.http_cause) << bad.reply;
    }
  }
  standin.settings_reply({});
  client->set_token("not-a-token");
  try {
    client->voice_conversion_settings();
    ADD_FAILURE() << "no failure on 401";
  } catch (const VoiceConversionException& e) {
    EXPECT_STREQ(e.what(), "");
    try {
      std::rethrow_exception(e.parent_exception());
    } catch (const HTTPError& http) {
      EXPECT_EQ(http.status(), 401);
    }
  }
}

// The device test over real streams: one level per microphone block, loud for the tone, and the
// close ends the test.
TEST(DeviceTest, LevelsOfTheToneOverRealStreams) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  ToneWorld world(440);
  auto fe = real_frontend(true);
  QtTestClient client(fe.get());
  std::mutex m;
  std::vector<int> levels;
  QString failure;
  QObject::connect(&client, &QtTestClient::signalInputVoiceLevelChanged, [&](int level) {
    std::lock_guard lock(m);
    levels.push_back(level);
  });
  QObject::connect(&client, &QtTestClient::signalTestError, [&](QString message) {
    std::lock_guard lock(m);
    failure = message;
  });
  std::thread runner([&] { client.process(); });
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(m);
      if (levels.size() >= 50) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  client.close();
  runner.join();
  std::lock_guard lock(m);
  ASSERT_GE(levels.size(), 50u);
  EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
  int loud = 0;
  for (int level : levels) loud += level >= 70;
  EXPECT_GT(loud, static_cast<int>(levels.size()) / 2);
  EXPECT_TRUE(client.is_closed());
}

// A device that fails during the test reaches the page as an error, instead of the levels just
// stopping.
TEST(DeviceTest, AFailingStreamIsReportedAsAnError) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  ScriptedAudio audio;
  audio.fe->set_test_mode(true);
  audio.fe->create_streams();
  QtTestClient client(audio.fe.get());
  QString failure;
  std::atomic<bool> failed{false};
  QObject::connect(&client, &QtTestClient::signalTestError, [&](QString message) {
    failure = message;
    failed = true;
  });
  std::thread runner([&] { client.process(); });
  auto mic = audio.pa->stream_on("Mic");
  ASSERT_TRUE(mic);
  for (int i = 0; i < 100 && !audio.pa->stream(*mic).running; ++i) std::this_thread::sleep_for(10ms);
  // The capture callback gets a buffer it cannot take (an input overflow is only a flag; a
  // missing buffer is a failure).
  audio.pa->run_callback(*mic, nullptr, nullptr);
  for (int i = 0; i < 100 && !failed; ++i) std::this_thread::sleep_for(20ms);
  if (!failed) client.close();
  runner.join();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(failure.isEmpty());
}
