// The conversion-service stand-in that the session tests run against: its HTTPS replies, its token
// check, and whole calls of an independent aiortc client through the relay.
#include "support/conversion_standin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include "net/http_session.h"
#include "support/identity_standin.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class ConversionStandinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin = new ConversionStandin(); }
  static void TearDownTestSuite() {
    delete standin;
    standin = nullptr;
  }
  void SetUp() override { standin->reset(); }

  // An empty authorization sends no header at all, which is a different case from a header with a
  // wrong value.
  static net::Response get(const std::string& path, const std::string& authorization) {
    net::RequestOptions o;
    if (!authorization.empty()) o.headers.set("Authorization", authorization);
    return standin->session().get(path, std::move(o));
  }

  // One call of tests/support/conversion_call.py: its JSON result line.
  static nlohmann::json call(const std::string& token, const std::vector<std::string>& extra = {}) {
    // The client runs as its own process and gets the relay's address and credentials as
    // arguments. Extra arguments are appended, so a caller's own --timeout comes after the default
    // 8.
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(QUORVEL_SOURCE_DIR) + "/tests/support/conversion_call.py",
                                     "--url", standin->ws_url(token), "--ca", standin->ca_bundle(), "--turn",
                                     standin->turn_url(), "--turn-username", standin->turn_user(),
                                     "--turn-credential", standin->turn_credential(), "--timeout", "8"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Subprocess client(argv);
    // The wait is far longer than the client's own time-out, so a call that fails can still report
    // its result. With no line at all, the caller gets an object that holds just an error member.
    const auto line = client.read_line(40s);
    if (!line) return {{"error", "no result from the client"}};
    return nlohmann::json::parse(*line);
  }

  static ConversionStandin* standin;
};
ConversionStandin* ConversionStandinTest::standin = nullptr;

TEST_F(ConversionStandinTest, SetsTheClientSettingsInTheEnvironment) {
  EXPECT_EQ(std::string(std::getenv("QUORVEL_SERVICE_HOST")), standin->host());
  EXPECT_EQ(std::string(std::getenv("QUORVEL_TURN_HOST")), standin->turn_host());
  EXPECT_EQ(std::string(std::getenv("QUORVEL_TURN_USER")), standin->turn_user());
  EXPECT_EQ(std::string(std::getenv("QUORVEL_TURN_CREDENTIAL")), standin->turn_credential());
  EXPECT_EQ(std::string(std::getenv("QUORVEL_CA_BUNDLE")), standin->ca_bundle());
}

// The two failures stay distinct: a bad or absent token gives 401, even for a sample that exists,
// while a good token with an unknown file name gives 404.
TEST_F(ConversionStandinTest, ServiceSettingsAndVoiceSamplesNeedTheBearerToken) {
  const std::string good = std::string("Bearer ") + ConversionStandin::kToken;
  struct Case {
    std::string path, authorization;
    int status;
  } cases[] = {
      {"/service_settings", "", 401},
      {"/service_settings", "Bearer wrong-token", 401},
      {"/service_settings", ConversionStandin::kToken, 401},  // no scheme
      {"/service_settings", good, 200},
      {"/download_file?file_name=english_emma", "", 401},
      {"/download_file?file_name=english_emma", good, 200},
      {"/download_file?file_name=german_felix", good, 200},
      {"/download_file?file_name=english_felix", good, 404},  // a voice of another language
      {"/download_file?file_name=english_emma.wav", good, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with '" + c.authorization + "'");
    EXPECT_EQ(get(c.path, c.authorization).status_code, c.status);
  }
  const auto recorded = standin->requests();
  // Refused requests are recorded too, so nine rows give nine records in table order. Record 3 is
  // the first settings request with the good header and record 5 the first sample that was served.
  // The size is asserted first because both are then read by index.
  ASSERT_EQ(recorded.size(), std::size(cases));
  EXPECT_EQ(recorded[3]["authorization"], good);
  EXPECT_EQ(recorded[5]["query"], "file_name=english_emma");
}

TEST_F(ConversionStandinTest, ServiceSettingsOfferVoicesOfTwoLanguages) {
  const auto s = nlohmann::json::parse(get("/service_settings", std::string("Bearer ") + ConversionStandin::kToken).text);
  ASSERT_TRUE(s.is_object());
  // Asserted rather than expected, since element 0 is read next.
  ASSERT_GE(s["language"].size(), 2u);
  EXPECT_EQ(s["language"][0]["key"], "english");
  std::set<std::string> genders, languages;
  for (const auto& v : s["voice"]) {
    // Checked before use, because gender and language go into the sets as strings just below.
    for (const char* member : {"key", "label", "gender", "language"}) ASSERT_TRUE(v[member].is_string()) << member;
    genders.insert(v["gender"]);
    languages.insert(v["language"]);
  }
  EXPECT_EQ(genders, (std::set<std::string>{"female", "male"}));
  // The voices must span exactly two languages, even if the language list offers more.
  EXPECT_EQ(languages.size(), 2u);
  EXPECT_TRUE(s["input_sample_rate"].is_number_integer());
  EXPECT_TRUE(s["output_sample_rate"].is_number_integer());
}

TEST_F(ConversionStandinTest, VoiceSampleIsAWavFileOfTheVoiceTone) {
  const auto r = get("/download_file?file_name=english_emma", std::string("Bearer ") + ConversionStandin::kToken);
  ASSERT_EQ(r.status_code, 200);
  // A plain PCM WAV header takes 44 bytes, so a longer body holds samples and the fixed offsets
  // below are in range.
  ASSERT_GT(r.text.size(), 44u);
  EXPECT_EQ(r.text.substr(0, 4), "RIFF");
  EXPECT_EQ(r.text.substr(8, 4), "WAVE");
  // 16 kHz mono 16-bit: the format chunk's rate and channel count.
  const auto u16 = [&](size_t at) { return static_cast<unsigned char>(r.text[at]) | static_cast<unsigned char>(r.text[at + 1]) << 8; };
  // WAV numbers are stored low byte first. The channel count is at offset 22 and the rate at 24 to
  // 27, so 16000 (0x3E80) arrives as the bytes 80 3E 00 00.
  EXPECT_EQ(u16(22), 1);
  EXPECT_EQ(u16(24) | u16(26) << 16, 16000);
}

TEST_F(ConversionStandinTest, SettingsReplyCanBeReplacedAndRestored) {
  const std::string good = std::string("Bearer ") + ConversionStandin::kToken;
  // A body is sent as given under its own content type, which lets a test serve a reply with
  // status 200 that is not JSON.
  standin->settings_reply({{"status", 200}, {"body", "<html>not json</html>"}, {"content_type", "text/html"}});
  EXPECT_EQ(get("/service_settings", good).text, "<html>not json</html>");
  standin->settings_reply({{"json", nlohmann::json::array({1, 2})}});
  EXPECT_EQ(get("/service_settings", good).text, "[1, 2]");
  standin->settings_reply({{"status", 503}, {"body", "busy"}});
  EXPECT_EQ(get("/service_settings", good).status_code, 503);
  // An empty object removes the replacement, and the default settings with their voice member come
  // back.
  standin->settings_reply(nlohmann::json::object());
  EXPECT_TRUE(nlohmann::json::parse(get("/service_settings", good).text).contains("voice"));
}

TEST_F(ConversionStandinTest, SignallingRefusesAWrongToken) {
  // The refusal happens during the HTTP upgrade: the client reports the 401 status as its error,
  // and no connection is recorded.
  const auto r = call("not-the-token");
  EXPECT_NE(r["error"].get<std::string>().find("401"), std::string::npos) << r.dump();
  EXPECT_TRUE(standin->connections().empty());
}

// A call through the relay: the voice that comes back is the chosen voice's tone at the level of
// what went in, so neither an echo (440 Hz) nor silence passes.
TEST_F(ConversionStandinTest, CallThroughTheRelayReturnsTheVoiceToneAtTheInputLevel) {
  const auto r = call(ConversionStandin::kToken,
                      {"--language", "english", "--gender", "female", "--voice", "emma", "--tone-hz", "440",
                       "--amplitude", "8000"});
  // Stops here if the client failed, because the object made for a silent client has none of the
  // members read below.
  ASSERT_TRUE(r["error"].is_null()) << r.dump();
  EXPECT_TRUE(r["connected"].get<bool>());
  EXPECT_GE(r["candidates"].get<int>(), 1);
  EXPECT_NEAR(r["dominant_hz"].get<double>(), 1000.0, 20.0) << r.dump();
  // A sine with a peak of 8000 has an RMS of 8000 / √2, about 5657, so the accepted band runs from
  // about 4243 to 7071.
  const double input_rms = 8000 / std::sqrt(2.0);
  EXPECT_NEAR(r["rms"].get<double>(), input_rms, input_rms * 0.25) << r.dump();

  // The client's result can arrive before the service has finished its side, so the record is read
  // only once connection 0 is closed.
  const auto conn = standin->wait_for("closed", 0);
  ASSERT_TRUE(conn);
  const auto& c = *conn;
  EXPECT_EQ(c["token"], ConversionStandin::kToken);
  // Compared as raw text, so spacing and member order count: settings comes before type, with a
  // space after each colon and comma.
  EXPECT_EQ(c["session_settings_raw"],
            R"({"settings": {"language": "english", "gender": "female", "voice": "emma"}, "type": "session-settings"})");
  EXPECT_TRUE(c["order_ok"].get<bool>());
  EXPECT_TRUE(c["format_ok"].get<bool>());
  EXPECT_TRUE(c["protocol_error"].is_null());
  const std::string offer = c["offer_sdp"];
  EXPECT_NE(offer.find("a=candidate:"), std::string::npos);
  // The offer must carry candidates but none of type host, and the answer carries none at all. The
  // pair check below then shows that both ends used the relay.
  EXPECT_EQ(offer.find(" typ host"), std::string::npos);
  EXPECT_EQ(c["answer_sdp"].get<std::string>().find("a=candidate:"), std::string::npos);
  EXPECT_EQ(c["pair"]["local"], "relay");
  EXPECT_EQ(c["pair"]["remote"], "relay");
  EXPECT_EQ(c["tone_hz"], 1000.0);
  EXPECT_GT(c["frames_in"].get<int>(), 50);
  // The service measured the caller's 440 Hz on its side, so the 1000 Hz the client heard was made
  // there and not sent in.
  EXPECT_NEAR(c["input_hz"].get<double>(), 440.0, 20.0);
  EXPECT_TRUE(c["own_delay_ms"].is_object());
}

TEST_F(ConversionStandinTest, EchoPlanSendsBackWhatItReceives) {
  // The voice is still emma, whose tone is 1000 Hz, so hearing 440 Hz shows that the plan
  // overrides the voice and that the client's measurement can tell the two apart.
  standin->plan({{"media", "echo"}});
  const auto r = call(ConversionStandin::kToken, {"--voice", "emma", "--tone-hz", "440"});
  EXPECT_NEAR(r["dominant_hz"].get<double>(), 440.0, 20.0) << r.dump();
}

// Each way the service can end the signalling, as the client sees it.
TEST_F(ConversionStandinTest, EndModesCloseAsPlanned) {
  // Code 1006 is never sent in a close frame: a WebSocket client reports it when the connection
  // drops without a closing handshake, hence the abort rows. Code 1000 is the one row with a
  // normal close. Closing at answer is the one row where the client has an answer, and the last
  // row withholds it, so the client gives up with no code.
  struct Case {
    nlohmann::json plan;
    std::optional<int> code;  // none: still open when the client gave up
    std::optional<bool> ok;   // a normal closing handshake
    bool answered;
  } cases[] = {
      {{{"close", {{"code", 1013}}}}, 1013, false, false},
      {{{"close", {{"code", 1003}, {"at", "settings"}}}}, 1003, false, false},
      {{{"close", {{"code", 4000}, {"at", "answer"}}}}, 4000, false, true},
      {{{"abort", {{"at", "offer"}}}}, 1006, false, false},
      {{{"abort", {{"at", "open"}}}}, 1006, false, false},
      {{{"close", {{"code", 1000}}}}, 1000, true, false},
      {{{"answer", false}}, std::nullopt, std::nullopt, false},
  };
  // Counts connections since reset(). Each pass opens one, so index names the connection of the
  // current row.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.dump());
    standin->plan(c.plan);
    const auto r = call(ConversionStandin::kToken, {"--timeout", "3"});
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    // JSON null becomes nullopt before get is called, since get<int>() on null would throw. The
    // same holds for closed_ok below.
    EXPECT_EQ(r["close_code"].is_null() ? std::nullopt : std::optional<int>(r["close_code"].get<int>()), c.code);
    EXPECT_EQ(r["closed_ok"].is_null() ? std::nullopt : std::optional<bool>(r["closed_ok"].get<bool>()), c.ok);
    EXPECT_EQ(r["answer"].get<bool>(), c.answered);
    EXPECT_FALSE(r["connected"].get<bool>());
    // Waiting for the close also keeps this connection from overlapping with the next row's plan.
    EXPECT_TRUE(standin->wait_for("closed", index++, 10));
  }
}

// The stand-in notices a client that breaks the message order or the JSON layout.
TEST_F(ConversionStandinTest, RecordsMessageOrderAndLayoutFaults) {
  // Compact JSON breaks the layout but keeps the order, while sending the offer first breaks both.
  struct Case {
    std::string flag;
    bool order_ok, format_ok;
  } cases[] = {{"--compact", true, false}, {"--offer-first", false, false}};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // Without an answer no media start, so the client ends after its 1 s time-out. The messages it
    // sent are all this test needs.
    standin->plan({{"answer", false}});
    call(ConversionStandin::kToken, {c.flag, "--timeout", "1"});
    const auto conn = standin->wait_for("closed", index++);
    ASSERT_TRUE(conn);
    EXPECT_EQ((*conn)["order_ok"], c.order_ok);
    EXPECT_EQ((*conn)["format_ok"], c.format_ok);
    // A protocol error goes with a broken order. A layout fault alone leaves it null, so the two
    // are told apart.
    EXPECT_EQ((*conn)["protocol_error"].is_null(), c.order_ok);
  }
}

// A normal close once connected ends only the signalling: the media go on.
TEST_F(ConversionStandinTest, NormalCloseAfterConnectedKeepsTheMedia) {
  // The close is tied to the connected stage and then delayed, so it falls while media are flowing
  // and not during the set-up.
  standin->plan({{"close", {{"code", 1000}, {"at", "connected"}, {"delay", 0.3}}}});
  const auto r = call(ConversionStandin::kToken, {"--voice", "james"});
  EXPECT_EQ(r["close_code"], 1000);
  EXPECT_TRUE(r["closed_ok"].get<bool>());
  // The tone of james is 500 Hz, not the 1000 Hz of emma, so a tone that ignored the chosen voice
  // would fail here.
  EXPECT_NEAR(r["dominant_hz"].get<double>(), 500.0, 20.0) << r.dump();
  // A minimum count of received frames is needed as well, because a short burst before the close
  // could already give the right tone.
  EXPECT_GE(r["frames"].get<int>(), 90);
}

TEST(ConversionStandinIdentity, AcceptsIdTokensTheIdentityProviderKnows) {
  IdentityStandin identity;
  identity.add_account("someone@example.com", "secret-pass", true);
  net::RequestOptions o;
  o.data = R"({"email": "someone@example.com", "password": "secret-pass", "returnSecureToken": true})";
  o.params = {{"key", IdentityStandin::kApiKey}};
  const auto signin = identity.session().post("/identitytoolkit/v3/relyingparty/verifyPassword", std::move(o));
  ASSERT_EQ(signin.status_code, 200);
  const std::string id_token = nlohmann::json::parse(signin.text)["idToken"];

  ConversionStandin::Options options;
  // With no listed tokens, a 200 below can come only from the identity lookup.
  options.tokens = {};
  options.identity_base = identity.base();
  options.identity_key = IdentityStandin::kApiKey;
  ConversionStandin service(options);
  const auto ask = [&](const std::string& token) {
    net::RequestOptions r;
    r.headers.set("Authorization", "Bearer " + token);
    return service.session().get("/service_settings", std::move(r)).status_code;
  };
  EXPECT_EQ(ask(id_token), 200);
  EXPECT_EQ(ask("idtok-unknown"), 401);
}

}  // namespace
}  // namespace quorvel::testing
