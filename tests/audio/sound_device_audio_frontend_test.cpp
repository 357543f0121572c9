// The frontend over a scripted PortAudio: exact catalogues, error codes and callback timing.
#include "audio/sound_device_audio_frontend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "audio/bounded_waits.h"
#include "audio/fake_portaudio.h"

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Device = FakePortAudio::Device;
using namespace std::chrono_literals;
using audio_test::eventually;
using audio_test::pull;
using audio_test::within;

Device input_device(std::string name, std::set<int> rates = {16000, 48000}) {
  Device d;
  d.name = std::move(name);
  d.max_input_channels = 2;
  d.rates = std::move(rates);
  return d;
}

Device output_device(std::string name, std::set<int> rates = {16000, 48000}) {
  Device d;
  d.name = std::move(name);
  d.max_output_channels = 2;
  d.rates = std::move(rates);
  return d;
}

class AudioFrontendTest : public ::testing::Test {
 protected:
  AudioFrontendTest() {
    alsa = pa->add_host_api("ALSA");
    jack = pa->add_host_api("JACK Audio Connection Kit");
    mic = pa->add_device(input_device("Mic A"));
    speaker = pa->add_device(output_device("Speaker", {44100, 48000}));
    virtual_device = pa->add_device(output_device("QuorvelAudioDevice"));
    Device system = input_device("system");
    system.hostapi = jack;
    system.max_output_channels = 2;
    pa->add_device(system);
    pa->set_default_devices(alsa, mic, speaker);
  }

  // The scripted microphone delivers only when a test says so: no watch for its silence unless
  // a test sets one.
  std::unique_ptr<SoundDeviceAudioFrontend> make(const std::string& platform = "Linux",
                                                 std::chrono::milliseconds silence_limit = 0ms,
                                                 const std::string& dtype = "int16") {
    auto fe = std::make_unique<SoundDeviceAudioFrontend>(
        20.0, 20.0, dtype, SoundDeviceAudioFrontend::Seams{pa, platform, silence_limit});
    if (platform == "Linux") fe->quorvel_device_name = "QuorvelAudioDevice, ALSA";
    return fe;
  }

  // A frontend with streams of the given mode created at 16000 Hz, 320 frames.
  std::unique_ptr<SoundDeviceAudioFrontend> with_streams(bool test_mode, bool hear_myself,
                                                         std::chrono::milliseconds silence_limit = 0ms) {
    auto fe = make("Linux", silence_limit);
    pa->device(speaker).rates = {16000, 48000};
    fe->update_devicelist();
    fe->set_in_device("* Mic A");
    fe->set_out_device("* Speaker");
    fe->set_test_mode(test_mode);
    fe->set_hear_myself(hear_myself);
    fe->define_device_settings("* Mic A", 16000, "* Speaker", 16000);
    fe->create_streams();
    return fe;
  }

  // Bounded: a stream that never starts is reported, and the test goes on to its bounded waits.
  void expect_running(int id) {
    EXPECT_TRUE(eventually([&] { return pa->stream(id).running; })) << "stream " << id << " never started";
  }

  int stream_on(const std::string& name) {
    auto id = pa->stream_on(name);
    EXPECT_TRUE(id.has_value()) << "no open stream on " << name;
    return id.value_or(0);
  }

  std::shared_ptr<FakePortAudio> pa = std::make_shared<FakePortAudio>();
  int alsa = 0, jack = 0, mic = 0, speaker = 0, virtual_device = 0;
};

std::vector<int16_t> filled(std::size_t n, int16_t v) { return std::vector<int16_t>(n, v); }

// ---------------------------------------------------------------------------------------------
// Catalogue

TEST_F(AudioFrontendTest, CatalogueListsTheHostApisDevicesByKindWithTheDefaultMarked) {
  auto fe = make();
  fe->update_devicelist();
  EXPECT_EQ(fe->main_hostapis()->name, "ALSA");
  EXPECT_THAT(fe->device_list("input"), ElementsAre("* Mic A"));
  EXPECT_THAT(fe->device_list("output"), ElementsAre("* Speaker", "  QuorvelAudioDevice"));
  EXPECT_EQ(fe->default_device_name("input"), "* Mic A");
  // Any kind other than "input" means the output catalogue.
  EXPECT_EQ(fe->default_device_name(""), "* Speaker");
  EXPECT_EQ(fe->devices_out(), (DeviceCatalogue{0, {"* Speaker", "  QuorvelAudioDevice"}}));
}

TEST_F(AudioFrontendTest, EveryDeviceNamedLikeTheDefaultIsMarkedAndTheLastOneIsTheDefaultIndex) {
  int twin1 = pa->add_device(input_device("Twin"));
  pa->add_device(input_device("Twin"));
  pa->set_default_devices(alsa, twin1, speaker);
  auto fe = make();
  fe->update_devicelist("input");
  EXPECT_EQ(fe->devices_in(), (DeviceCatalogue{2, {"  Mic A", "* Twin", "* Twin"}}));
  // Both entries give the same device text.
  EXPECT_EQ(fe->devstr_to_name("* Twin"), fe->devstr_to_name("  Twin"));
}

TEST_F(AudioFrontendTest, NoDefaultDeviceMarksNothingAndTheFirstEntryIsTheDefault) {
  pa->set_default_devices(alsa, paNoDevice, speaker);
  auto fe = make();
  fe->update_devicelist();
  EXPECT_EQ(fe->devices_in(), (DeviceCatalogue{0, {"  Mic A"}}));
  EXPECT_EQ(fe->default_device_name("input"), "  Mic A");

  EXPECT_EQ(SoundDeviceAudioFrontend::_device_list(DeviceRecord{}, {}), (DeviceCatalogue{0, {}}));
}

TEST_F(AudioFrontendTest, AnEmptyCatalogueGivesAnEmptyDefaultName) {
  auto only_outputs = std::make_shared<FakePortAudio>();
  only_outputs->add_host_api("ALSA");
  only_outputs->add_device(output_device("Speaker"));
  SoundDeviceAudioFrontend fe(20.0, 20.0, "int16", {only_outputs, "Linux"});
  fe.update_devicelist();
  EXPECT_EQ(fe.default_device_name("input"), "");
  EXPECT_TRUE(fe.device_list("input").empty());
}

TEST_F(AudioFrontendTest, RefreshingOneKindLeavesTheOtherCatalogueAsItWas) {
  auto fe = make();
  fe->update_devicelist();
  pa->add_device(output_device("Headphones"));
  pa->add_device(input_device("Mic B"));
  fe->update_devicelist("input");
  EXPECT_THAT(fe->device_list("input"), ElementsAre("* Mic A", "  Mic B"));
  EXPECT_THAT(fe->device_list("output"), ElementsAre("* Speaker", "  QuorvelAudioDevice"));
  fe->update_devicelist("output");
  EXPECT_THAT(fe->device_list("output"), ElementsAre("* Speaker", "  QuorvelAudioDevice", "  Headphones"));
}

TEST_F(AudioFrontendTest, BeforeTheFirstRefreshTheListsAndDeviceSettersFail) {
  auto fe = make();
  EXPECT_THROW(fe->device_list("input"), AudioDeviceError);
  EXPECT_THROW(fe->default_device_name("output"), AudioDeviceError);
  EXPECT_THROW(fe->set_in_device("* Mic A"), AudioDeviceError);
  EXPECT_FALSE(fe->in_device().has_value());
  fe->update_devicelist();
  fe->set_in_device("  Mic A");
  EXPECT_EQ(fe->in_device(), "Mic A, ALSA");
}

TEST_F(AudioFrontendTest, APreferredHostApiIsCataloguedAndAMissingOneIsNamedInTheError) {
  auto fe = make();
  fe->_preferred_hostapi = "JACK Audio Connection Kit";
  fe->update_devicelist();
  EXPECT_THAT(fe->device_list("input"), ElementsAre("  system"));
  fe->_preferred_hostapi = "Windows DirectSound";
  try {
    fe->update_devicelist();
    FAIL() << "no error";
  } catch (const AudioDeviceError& e) {
    EXPECT_THAT(e.what(), HasSubstr("'Windows DirectSound' is not offered"));
    EXPECT_THAT(e.what(), HasSubstr("ALSA, JACK Audio Connection Kit"));
  }
}

TEST_F(AudioFrontendTest, LibraryFailuresOfTheRefreshCarryTextAndCode) {
  auto fe = make();
  pa->initialize_error = paInsufficientMemory;
  try {
    fe->update_devicelist();
    FAIL() << "no error";
  } catch (const PortAudioError& e) {
    EXPECT_EQ(e.code(), paInsufficientMemory);
    EXPECT_STREQ(e.what(), "Error initializing PortAudio: Insufficient memory [PaErrorCode -9992]");
  }
}

// ---------------------------------------------------------------------------------------------
// Device text resolution, rates and block sizes

TEST_F(AudioFrontendTest, DeviceTextsResolveByOrderedWordsAndAmbiguityIsAnError) {
  pa->add_device(input_device("Twin"));
  pa->add_device(input_device("Twin"));
  int plain = pa->add_device(input_device("Line"));
  pa->add_device(input_device("Line Pro"));
  pa->add_device(input_device("Studio's Headset"));
  pa->add_device(input_device("Studio's Headset"));
  auto fe = make();
  EXPECT_EQ(fe->resolve_device("Mic A, ALSA", "input"), mic);
  EXPECT_EQ(fe->resolve_device("mic alsa", "input"), mic);
  EXPECT_EQ(fe->resolve_device("line", "input"), plain);  // the one exact name among several matches
  struct Case {
    std::string text, kind, error;
  };
  for (const Case& c : std::vector<Case>{
           {"alsa mic", "input", "No input device matching 'alsa mic'"},
           {"Mic A, ALSA", "output", "No output device matching 'Mic A, ALSA'"},
           {"Twin, ALSA", "input",
            "Multiple input devices found for 'Twin, ALSA':\n[4] Twin, ALSA\n[5] Twin, ALSA"},
           // Names are quoted as Python quotes a text.
           {"Studio's Headset, ALSA", "input",
            "Multiple input devices found for \"Studio's Headset, ALSA\":\n[8] Studio's Headset, ALSA\n"
            "[9] Studio's Headset, ALSA"},
           {"Studio's Mic", "input", "No input device matching \"Studio's Mic\""},
           {"The \"Big\" Mic", "input", "No input device matching 'The \"Big\" Mic'"},
           {"Joe's \"Pro\" Mic", "input", "No input device matching 'Joe\\'s \"Pro\" Mic'"},
           {"C:\\mic\\in", "input", "No input device matching 'C:\\\\mic\\\\in'"},
           {"a\tb\nc\x01\x7f\u0085", "input", "No input device matching 'a\\tb\\nc\\x01\\x7f\\x85'"},
           {"\u00e9 mic", "input", "No input device matching '\u00e9 mic'"},
       }) {
    try {
      fe->resolve_device(c.text, c.kind);
      ADD_FAILURE() << c.text << " resolved";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  EXPECT_TRUE(fe->check_exists("Line Pro"));
  EXPECT_FALSE(fe->check_exists("Line Pro, ALSA"));
}

TEST_F(AudioFrontendTest, TheRateProbeKeepsAcceptedRatesAndSkipsRefusedOnes) {
  pa->device(mic).rates = {16000, 24000, 48000};
  pa->device(mic).rate_errors = {{24000, paInvalidChannelCount}};
  auto fe = make();
  EXPECT_THAT(fe->supported_sampletes_in("Mic A, ALSA"), ElementsAre(16000, 48000));
  EXPECT_THAT(fe->supported_sampletes_out("Speaker, ALSA"), ElementsAre(44100, 48000));
  EXPECT_THROW(fe->supported_sampletes_in("Speaker, ALSA"), ValueError);
}

TEST_F(AudioFrontendTest, TheChosenRateIsTheRequestedOneOrTheNextHigherOrTheHighest) {
  struct Case {
    std::set<int> rates;
    int required, chosen;
  };
  auto fe = make();
  for (const Case& c : std::vector<Case>{{{16000, 48000}, 16000, 16000},
                                         {{44100, 48000}, 16000, 44100},
                                         {{48000}, 16000, 48000},
                                         {{16000, 22050, 24000}, 48000, 24000}}) {
    pa->device(mic).rates = c.rates;
    EXPECT_EQ(fe->define_actual_device_samplerate("Mic A, ALSA", c.required, "input"), c.chosen);
  }
}

TEST_F(AudioFrontendTest, ADeviceWithoutAnyProbedRateIsNamedInTheError) {
  pa->device(speaker).rates = {8000};
  auto fe = make();
  try {
    fe->define_actual_device_samplerate("Speaker, ALSA", 16000, "output");
    FAIL() << "no error";
  } catch (const AudioDeviceError& e) {
    EXPECT_STREQ(
        e.what(),
        "The output device 'Speaker, ALSA' supports none of the sample rates 16000, 22050, 24000, 44100, "
        "48000, 96000, 128000 Hz");
  }
}

TEST_F(AudioFrontendTest, AMissingVirtualDeviceIsToldWithItsSettingWhenAModeNeedsIt) {
  const std::string missing =
      "The virtual output device 'Nowhere, ALSA' was not found. Create it (see the README's Linux "
      "desktop section) or set QUORVEL_AUDIO_DEVICE to another output device.";
  const std::string no_rate =
      "The output device 'QuorvelAudioDevice, ALSA' supports none of the sample rates 16000, 22050, "
      "24000, 44100, 48000, 96000, 128000 Hz. When it goes to a sound server, its sink there is missing: "
      "make it (see the README's Linux desktop section) or set QUORVEL_AUDIO_DEVICE to another output "
      "device.";
  struct Case {
    std::string device;
    std::set<int> rates;  // of "QuorvelAudioDevice"
    bool test_mode, hear_myself;
    std::string settings_error, streams_error;
  };
  for (const Case& c : std::vector<Case>{
           // Normal mode chooses the rate for the virtual device.
           {"Nowhere, ALSA", {16000}, false, false, missing, ""},
           // Hear myself chooses it for the monitor device; the driver stream still needs it.
           {"Nowhere, ALSA", {16000}, false, true, "", missing},
           // A device test plays on the chosen output device only.
           {"Nowhere, ALSA", {16000}, true, false, "", ""},
           // A device that is listed but takes no probed rate keeps the rate message, with what to make.
           {"QuorvelAudioDevice, ALSA", {8000}, false, false, no_rate, ""},
           {"QuorvelAudioDevice, ALSA", {8000}, false, true, "", no_rate},
       }) {
    SCOPED_TRACE(c.device + (c.test_mode ? " test" : c.hear_myself ? " hear myself" : " normal"));
    pa->device(virtual_device).rates = c.rates;
    auto fe = make();
    fe->update_devicelist();
    fe->quorvel_device_name = c.device;
    fe->set_in_device("* Mic A");
    fe->set_out_device("* Speaker");
    fe->set_test_mode(c.test_mode);
    fe->set_hear_myself(c.hear_myself);
    auto error_of = [](const std::function<void()>& step) {
      try {
        step();
      } catch (const Error& e) {
        return std::string(e.what());
      }
      return std::string();
    };
    EXPECT_EQ(error_of([&] { fe->define_device_settings("* Mic A", 16000, "* Speaker", 16000); }),
              c.settings_error);
    if (!c.settings_error.empty()) continue;
    EXPECT_EQ(error_of([&] { fe->create_streams(); }), c.streams_error);
  }
  // Where an installer provides the device, a missing one is the plain resolution error.
  auto mac = make("Darwin");
  mac->update_devicelist();
  mac->set_in_device("* Mic A");
  try {
    mac->define_device_settings("* Mic A", 16000, "* Speaker", 16000);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No output device matching 'QuorvelAudioDevice, Core Audio'");
  }
}

TEST_F(AudioFrontendTest, AVirtualDeviceMadeWhileTheProgramRunsIsFoundAtTheNextStart) {
  for (bool hear_myself : {false, true}) {
    SCOPED_TRACE(hear_myself ? "hear myself" : "normal");
    auto fe = make();
    pa->device(speaker).rates = {16000, 48000};
    fe->update_devicelist();
    const std::string name = hear_myself ? "Made Later B" : "Made Later A";
    // Made after the device list was read, as the README's recipe is while the program runs.
    pa->add_device(output_device(name));
    fe->quorvel_device_name = name + ", ALSA";
    fe->set_in_device("* Mic A");
    fe->set_out_device("* Speaker");
    fe->set_test_mode(false);
    fe->set_hear_myself(hear_myself);
    fe->define_device_settings("* Mic A", 16000, "* Speaker", 16000);
    fe->create_streams();
    EXPECT_TRUE(pa->stream_on(name));
    EXPECT_EQ(fe->out_samplerate(), 16000);
    fe->close();
  }
}

TEST_F(AudioFrontendTest, TheBlockSizeIsTheRequiredFramesCutOrTheNextListedSize) {
  auto fe = make();
  struct Case {
    int rate;
    double ms;
    int block;
  };
  for (const Case& c : std::vector<Case>{{16000, 20.0, 320},
                                         {16000, 20.03, 320},
                                         {22050, 20.0, 448},
                                         {24000, 20.0, 480},
                                         {44100, 20.0, 896},
                                         {48000, 20.0, 960},
                                         {96000, 20.0, 1920},
                                         {128000, 20.0, 2048},
                                         {1000, 20.0, 128}}) {
    EXPECT_EQ(fe->define_device_blocksize(c.rate, c.ms), c.block) << c.rate << " Hz " << c.ms << " ms";
  }
}

TEST_F(AudioFrontendTest, TheModeDecidesWhichDeviceTheOutputRateIsChosenFor) {
  pa->device(virtual_device).rates = {22050};
  auto fe = make();
  fe->update_devicelist();
  // Test mode never set counts as off: normal mode, the virtual device.
  fe->define_device_settings("* Mic A", 16000, "* Speaker", 16000);
  EXPECT_EQ(fe->in_samplerate(), 16000);
  EXPECT_EQ(fe->in_blocksize(), 320);
  EXPECT_EQ(fe->out_samplerate(), 22050);
  EXPECT_EQ(fe->out_blocksize(), 448);
  // Hear myself: the chosen output device.
  fe->set_hear_myself(true);
  fe->define_device_settings("* Mic A", 16000, "* Speaker", 16000);
  EXPECT_EQ(fe->out_samplerate(), 44100);
  EXPECT_EQ(fe->out_blocksize(), 896);
  // Test mode wins over hear myself.
  pa->device(speaker).rates = {48000};
  fe->set_test_mode(true);
  fe->define_device_settings("* Mic A", 16000, "* Speaker", 16000);
  EXPECT_EQ(fe->out_samplerate(), 48000);
  EXPECT_EQ(fe->out_blocksize(), 960);

  fe->set_test_mode(false);
  fe->set_hear_myself(false);
  fe->quorvel_device_name.reset();
  EXPECT_THROW(fe->define_device_settings("* Mic A", 16000, "* Speaker", 16000), AudioDeviceError);
}

TEST_F(AudioFrontendTest, OnLinuxTheVirtualDeviceIsASettingWithAnAlsaDefault) {
  ::unsetenv("QUORVEL_AUDIO_DEVICE");
  EXPECT_EQ(SoundDeviceAudioFrontend(20, 20, "int16", {pa, "Linux"}).quorvel_device_name,
            "QuorvelAudioDevice, ALSA");
  ::setenv("QUORVEL_AUDIO_DEVICE", "Loopback, ALSA", 1);
  EXPECT_EQ(SoundDeviceAudioFrontend(20, 20, "int16", {pa, "Linux"}).quorvel_device_name, "Loopback, ALSA");
  ::unsetenv("QUORVEL_AUDIO_DEVICE");
  SoundDeviceAudioFrontend mac(20, 20, "int16", {pa, "Darwin"});
  EXPECT_EQ(mac.quorvel_device_name, "QuorvelAudioDevice, Core Audio");
  EXPECT_FALSE(mac._preferred_hostapi.has_value());
  SoundDeviceAudioFrontend win(20, 20, "int16", {pa, "Windows"});
  EXPECT_EQ(win._preferred_hostapi, "Windows DirectSound");
}

TEST(AudioWindowsRetryTest, AFirstChoiceOtherThanRequestedRetriesWithTheNameBeforeItsFirstComma) {
  auto pa = std::make_shared<FakePortAudio>();
  pa->add_host_api("MME");
  int ds = pa->add_host_api("Windows DirectSound");
  Device odd = input_device("Line, rear", {48000});
  odd.hostapi = ds;
  Device line = input_device("Line", {16000});
  line.hostapi = ds;
  Device headset = input_device("Headset", {44100});
  headset.hostapi = ds;
  Device cable = output_device("CABLE Input (VB-Audio Virtual Cable)", {16000});
  cable.hostapi = ds;
  pa->add_device(odd);
  pa->add_device(line);
  pa->add_device(headset);
  pa->add_device(cable);
  SoundDeviceAudioFrontend fe(20.0, 20.0, "int16", {pa, "Windows"});
  fe.update_devicelist();
  fe.define_device_settings("  Line, rear", 16000, "  Headset", 16000);
  EXPECT_EQ(fe.in_device(), "Line, Windows DirectSound");
  EXPECT_EQ(fe.in_samplerate(), 16000);
  // No comma in the name: the rebuilt text is the first one and gives the same rate.
  fe.define_device_settings("  Headset", 16000, "  Headset", 16000);
  EXPECT_EQ(fe.in_device(), "Headset, Windows DirectSound");
  EXPECT_EQ(fe.in_samplerate(), 44100);
  EXPECT_EQ(fe.out_samplerate(), 16000);  // normal mode: the virtual cable
}

// ---------------------------------------------------------------------------------------------
// Streams and callbacks

TEST_F(AudioFrontendTest, CreateStreamsOpensTheStreamsOfTheMode) {
  auto fe = with_streams(false, false);
  ASSERT_TRUE(fe->istream() && fe->dstream());
  EXPECT_FALSE(fe->ostream());
  auto capture = pa->stream(stream_on("Mic A"));
  EXPECT_TRUE(capture.input);
  EXPECT_EQ(capture.samplerate, 16000);
  EXPECT_EQ(capture.frames, 320u);
  EXPECT_EQ(capture.params.channelCount, 1);
  EXPECT_EQ(capture.params.sampleFormat, paInt16);
  EXPECT_DOUBLE_EQ(capture.params.suggestedLatency, 0.1);  // the device's default high latency
  EXPECT_EQ(capture.flags, paNoFlag);
  EXPECT_FALSE(capture.running);
  EXPECT_FALSE(pa->stream(stream_on("QuorvelAudioDevice")).input);

  // Test mode opens the monitor and keeps the driver stream held before.
  auto driver = fe->dstream();
  fe->close();
  fe->set_test_mode(true);
  fe->create_streams();
  EXPECT_TRUE(fe->ostream());
  EXPECT_EQ(fe->dstream(), driver);
  EXPECT_EQ(pa->stream(stream_on("Speaker")).samplerate, 16000);
}

TEST_F(AudioFrontendTest, AStreamThatCannotOpenLeavesItsFieldAndTheEarlierStreams) {
  auto fe = with_streams(false, false);
  auto capture = fe->istream();
  auto driver = fe->dstream();
  fe->quorvel_device_name = "Nowhere, ALSA";
  EXPECT_THROW(fe->create_streams(), ValueError);
  EXPECT_NE(fe->istream(), capture);  // opened anew before the failure
  EXPECT_EQ(fe->dstream(), driver);
  pa->open_error = paInvalidSampleRate;
  try {
    fe->create_streams();
    FAIL() << "no error";
  } catch (const PortAudioError& e) {
    EXPECT_STREQ(e.what(), "Error opening InputStream: Invalid sample rate [PaErrorCode -9997]");
  }
}

TEST_F(AudioFrontendTest, PlaybackHoldsTheLastSampleOnUnderrunAcrossConversions) {
  auto fe = with_streams(false, false);
  int d = stream_on("QuorvelAudioDevice");
  auto out = fe->output_stream_generator();
  EXPECT_EQ(out.variant(), OutputSource::Variant::default_);
  auto block = out.next();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size(), 320u);
  // Started with an empty queue: the held sample, 0 before anything played.
  EXPECT_EQ(pa->play(d), filled(320, 0));
  std::fill(block->begin(), block->end(), int16_t{5});
  block->back() = 9;
  EXPECT_EQ(pa->play(d), filled(320, 0));  // not queued until the following next
  auto second = out.next();
  ASSERT_TRUE(second);
  auto played = pa->play(d);
  EXPECT_EQ(played.front(), 5);
  EXPECT_EQ(played.back(), 9);
  EXPECT_EQ(pa->play(d), filled(320, 9));
  EXPECT_EQ(fe->last_sample_driver(), 9);

  // The next conversion's first underrun still plays the held sample.
  fe->stop();
  EXPECT_FALSE(out.next());  // queues its last block into the new queue, then ends
  EXPECT_FALSE(out.next());
  auto again = fe->output_stream_generator_default();
  ASSERT_TRUE(again.next());  // drops the block left by the previous source
  EXPECT_EQ(pa->play(d), filled(320, 9));
}

TEST_F(AudioFrontendTest, HearMyselfPlaysFullLevelToTheDriverAndScaledToTheMonitor) {
  auto fe = with_streams(false, true);
  int d = stream_on("QuorvelAudioDevice");
  int m = stream_on("Speaker");
  auto out = fe->output_stream_generator();
  ASSERT_EQ(out.variant(), OutputSource::Variant::hear_myself);
  fe->set_volume(0.5);
  auto block = out.next();
  for (std::size_t i = 0; i < block->size(); ++i) (*block)[i] = i % 2 ? -7 : 7;
  block = out.next();
  std::fill(block->begin(), block->end(), int16_t{1000});
  fe->set_volume(0.0);  // applies from the next queued block
  block = out.next();
  auto monitor = pa->play(m);
  EXPECT_EQ(monitor[0], 3);
  EXPECT_EQ(monitor[1], -3);
  EXPECT_EQ(pa->play(d)[1], -7);
  EXPECT_EQ(pa->play(m), filled(320, 0));
  EXPECT_EQ(pa->play(d), filled(320, 1000));
}

TEST_F(AudioFrontendTest, TheTestSourcePlaysUnscaledToTheMonitorOnly) {
  auto fe = with_streams(true, false);
  int m = stream_on("Speaker");
  auto out = fe->output_stream_generator();
  ASSERT_EQ(out.variant(), OutputSource::Variant::test);
  fe->set_volume(0.1);
  auto block = out.next();
  std::fill(block->begin(), block->end(), int16_t{-300});
  out.next();
  EXPECT_EQ(pa->play(m), filled(320, -300));
  EXPECT_EQ(fe->last_sample_output(), -300);
}

TEST_F(AudioFrontendTest, StreamFactoriesDefaultToFloatSamplesAndConvertBlocksBothWays) {
  auto fe = with_streams(false, false);
  auto driver = fe->_driver_stream(16000, 320, 1, "QuorvelAudioDevice, ALSA");
  auto capture = fe->_input_stream(16000, 320, 1, "Mic A, ALSA");
  EXPECT_EQ(driver->dtype(), "float32");
  const int d = static_cast<int>(pa->streams().size()) - 2;
  const int c = d + 1;
  EXPECT_EQ(pa->stream(d).params.sampleFormat, paFloat32);
  EXPECT_THROW(fe->_driver_stream(16000, 320, 2, "QuorvelAudioDevice, ALSA"), ValueError);
  EXPECT_THROW(fe->_driver_stream(16000, 320, 1, "QuorvelAudioDevice, ALSA", "int8"), ValueError);

  fe->q_driver()->enqueue(AudioBlock(320, 16384));
  driver->start();
  std::vector<float> out(320, 9.0f);
  pa->run_callback(d, nullptr, out.data());
  EXPECT_EQ(out, std::vector<float>(320, 0.5f));

  capture->start();
  std::vector<float> in(320, -0.25f);
  pa->run_callback(c, in.data(), nullptr);
  InputItem item;
  ASSERT_TRUE(fe->q_in()->try_dequeue(item));
  EXPECT_EQ(item.block.samples, filled(320, -8192));
}

TEST_F(AudioFrontendTest, CaptureItemsArriveInOrderAndLeftoversOfEarlierRunsAreDropped) {
  auto fe = with_streams(false, false);
  fe->close();  // leaves a wake-up item in the new capture queue
  fe->create_streams();
  int c = stream_on("Mic A");
  auto in = fe->input_stream_generator();
  EXPECT_FALSE(pa->stream(c).running);  // a source starts nothing before its first pull
  auto first = std::async(std::launch::async, [&] { return in.next(); });
  expect_running(c);
  pa->capture(c, filled(320, 11), paInputOverflow);
  auto item = within(first, *fe, "the first capture item").value_or(std::nullopt);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->block.samples, filled(320, 11));
  EXPECT_EQ(item->status, paInputOverflow);
  pa->capture(c, filled(320, 12));
  pa->capture(c, filled(320, 13));
  for (int16_t value : {12, 13}) {
    auto next = pull(in, *fe);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->block.samples, filled(320, value));
  }
}

// A device may deliver its first buffer at once when it starts; that block is the run's first.
TEST_F(AudioFrontendTest, ABlockCapturedTheMomentTheStreamStartsReachesTheConsumer) {
  auto fe = with_streams(false, false);
  int c = stream_on("Mic A");
  pa->on_started = [&](int id) {
    if (id == c) pa->capture(c, filled(320, 21));
  };
  auto in = fe->input_stream_generator();
  auto item = pull(in, *fe, 3s);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->block.samples, filled(320, 21));
}

TEST_F(AudioFrontendTest, StopReleasesAWaitingConsumerWithOneWakeUpItemThenTheEnd) {
  auto fe = with_streams(false, false);
  auto in = fe->input_stream_generator();
  auto pulled = std::async(std::launch::async, [&] { return in.next(); });
  int c = stream_on("Mic A");
  expect_running(c);
  std::this_thread::sleep_for(100ms);  // the consumer is waiting by now
  fe->stop();
  auto item = within(pulled, *fe, "the released consumer").value_or(std::nullopt);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->block.samples, filled(1, 0));
  EXPECT_EQ(item->status, 1u);
  EXPECT_FALSE(pull(in, *fe));
  EXPECT_FALSE(pull(in, *fe));
}

TEST_F(AudioFrontendTest, StopWhileTheConsumerIsBusyEndsItsNextPullWithoutWakeUp) {
  auto fe = with_streams(false, false);
  auto in = fe->input_stream_generator();
  auto busy = std::async(std::launch::async, [&] { return in.next(); });
  int c = stream_on("Mic A");
  expect_running(c);
  pa->capture(c, filled(320, 1));
  EXPECT_TRUE(within(busy, *fe, "the captured block").value_or(std::nullopt));
  fe->stop();
  EXPECT_FALSE(pull(in, *fe));
}

TEST_F(AudioFrontendTest, ASourceFirstPulledAfterStopRunsNormally) {
  auto fe = with_streams(false, false);
  auto out = fe->output_stream_generator();  // created: clears nothing
  fe->stop();
  EXPECT_TRUE(fe->event().is_set());
  EXPECT_TRUE(out.next());
  EXPECT_FALSE(fe->event().is_set());
}

TEST_F(AudioFrontendTest, StopAndCloseWithoutStreamsTouchNoStreamButStillQueueTheWakeUp) {
  auto fe = make();
  fe->stop();
  fe->close();
  EXPECT_TRUE(pa->streams().empty());
  EXPECT_EQ(fe->q_in()->size_approx(), 1u);  // close's wake-up in the queue stop installed
}

TEST_F(AudioFrontendTest, StopAndCloseHandleEveryHeldStreamWhateverTheFlagsSayNow) {
  auto fe = with_streams(false, true);
  int c = stream_on("Mic A");
  int d = stream_on("QuorvelAudioDevice");
  int m = stream_on("Speaker");
  auto out = fe->output_stream_generator();
  ASSERT_TRUE(out.next());
  EXPECT_TRUE(pa->stream(m).running);
  fe->set_hear_myself(false);  // switched off mid-conversion
  fe->stop();
  EXPECT_FALSE(pa->stream(m).running);
  EXPECT_FALSE(pa->stream(d).running);
  fe->set_test_mode(true);
  fe->stop();  // stopping again is harmless
  fe->close();
  EXPECT_TRUE(pa->stream(m).closed);
  EXPECT_TRUE(pa->stream(d).closed);
  EXPECT_TRUE(pa->stream(c).closed);
}

TEST_F(AudioFrontendTest, ARefreshClosesAndDropsHeldStreamsBeforeTerminatingPortAudio) {
  auto fe = with_streams(false, false);
  auto in = fe->input_stream_generator();
  auto pulled = std::async(std::launch::async, [&] { return in.next(); });
  int c = stream_on("Mic A");
  expect_running(c);
  fe->update_devicelist();
  // The waiting consumer is released rather than left on a stream that no longer exists.
  auto released = within(pulled, *fe, "the released consumer").value_or(std::nullopt);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 1u);
  EXPECT_FALSE(pull(in, *fe));
  EXPECT_FALSE(fe->istream());
  EXPECT_FALSE(fe->dstream());
  for (const auto& s : pa->streams()) EXPECT_TRUE(s.closed);
  auto log = pa->call_log();
  auto last = [&](const std::string& entry) {
    return std::find(log.rbegin(), log.rend(), entry).base() - log.begin();
  };
  EXPECT_LT(last("close " + std::to_string(c)), last("terminate"));
  fe->stop();
  fe->close();
  fe->set_in_device("* Mic A");
  fe->create_streams();
  EXPECT_TRUE(fe->output_stream_generator().next());
  EXPECT_EQ(pa->violations(), 0);
}

// An audio host whose stop never returns (its server went away): stop and close return within
// their bound, the waiting consumer is released, the streams are abandoned (their late
// callbacks do nothing, before and after the frontend is gone), and PortAudio is not terminated,
// which would close them and hang.
TEST_F(AudioFrontendTest, AHostWhoseStopNeverReturnsHoldsNeitherStopNorClose) {
  auto fe = with_streams(false, true);
  auto in = fe->input_stream_generator();
  auto pulled = std::async(std::launch::async, [&] { return in.next(); });
  int c = stream_on("Mic A");
  expect_running(c);
  pa->set_stop_hangs(true);
  auto stopping = std::async(std::launch::async, [&] {
    fe->stop();
    fe->close();
  });
  // Declared after the futures, so the hung calls are released before a future waits for them.
  std::shared_ptr<void> release(nullptr, [this](void*) {
    pa->release_hung_calls();
    eventually([&] { return pa->hung_calls() == 0; });
  });
  // The bound is one call bound for the stop and one for the close.
  ASSERT_EQ(stopping.wait_for(4 * AudioStream::kCallBound + 2s), std::future_status::ready)
      << "the stop froze";
  auto released = within(pulled, *fe, "the released consumer").value_or(std::nullopt);
  EXPECT_TRUE(released);
  EXPECT_TRUE(fe->istream()->abandoned());
  EXPECT_TRUE(fe->dstream()->abandoned());
  EXPECT_TRUE(fe->istream()->closed());
  EXPECT_EQ(pa->capture(c, filled(320, 1)), paAbort);
  EXPECT_FALSE(pull(in, *fe));
  auto destroying = std::async(std::launch::async, [&] { fe.reset(); });
  ASSERT_EQ(destroying.wait_for(4 * AudioStream::kCallBound + 2s), std::future_status::ready)
      << "the frontend did not go away";
  // The host may still call the abandoned stream (the fake calls no stream that asked to abort).
  const auto abandoned = pa->stream(c);
  std::vector<int16_t> buffer(abandoned.frames, 1);
  PaStreamCallbackTimeInfo time{};
  EXPECT_EQ(abandoned.callback(buffer.data(), nullptr, abandoned.frames, &time, 0, abandoned.user_data),
            paAbort);
  auto log = pa->call_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "terminate"), 0);
}

TEST_F(AudioFrontendTest, APlaybackCallbackFailureEndsTheSourceWithAnError) {
  auto fe = with_streams(false, false);
  int d = stream_on("QuorvelAudioDevice");
  auto out = fe->output_stream_generator();
  ASSERT_TRUE(out.next());
  fe->set_out_blocksize(100);  // blocks no longer fit the open stream
  ASSERT_EQ(out.next()->size(), 100u);
  ASSERT_TRUE(out.next());
  EXPECT_EQ(pa->play(d).size(), 320u);  // the block made before the change still fits
  EXPECT_EQ(pa->stream(d).last_result, paContinue);
  pa->play(d);
  EXPECT_EQ(pa->stream(d).last_result, paAbort);
  try {
    out.next();
    FAIL() << "no error";
  } catch (const AudioStreamError& e) {
    EXPECT_STREQ(
        e.what(),
        "Playback on the driver stream stopped: a queued playback block does not fit the device buffer "
        "(100 samples for 320 frames)");
  }
  EXPECT_FALSE(out.next());
}

TEST_F(AudioFrontendTest, ACaptureCallbackFailureWakesTheConsumerWithAnError) {
  auto fe = with_streams(false, false);
  int c = stream_on("Mic A");
  auto in = fe->input_stream_generator();
  auto pulled = std::async(std::launch::async, [&] { return in.next(); });
  expect_running(c);
  EXPECT_EQ(pa->run_callback(c, nullptr, nullptr), paAbort);
  EXPECT_THROW(within(pulled, *fe, "the failed capture"), AudioStreamError);
  EXPECT_FALSE(pull(in, *fe));
}

// A stream that ends on its own while it should run (its device went away) is told once, as a
// device error naming the stream and its device, to the consumer waiting for the microphone; the
// stop then aborts every stream (nothing can be drained to a device that is gone), so none is
// left to the host, and the device list refreshes.
struct LostCase {
  const char* name;
  enum { capture_ended, driver_ended, capture_silent } what;
  const char* message;
};

std::ostream& operator<<(std::ostream& os, const LostCase& c) { return os << c.name; }

class LostStreams : public AudioFrontendTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostStreams, AreToldOnceToTheCaptureConsumerAndAbortedAtTheStop) {
  const LostCase& c = GetParam();
  auto fe = with_streams(false, false, 400ms);
  const int m = stream_on("Mic A");
  const int d = stream_on("QuorvelAudioDevice");
  auto out = fe->output_stream_generator();
  ASSERT_TRUE(out.next());
  auto in = fe->input_stream_generator();
  // A stream that delivers is not lost, however long it runs: a consumer waits while blocks come
  // every 50 ms for longer than the silence limit. The first block may take longer (twice the
  // limit more).
  auto delivered = std::async(std::launch::async, [&] {
    int items = 0;
    while (items < 12 && in.next()) ++items;
    return items;
  });
  expect_running(m);
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(i == 0 ? 800ms : 50ms);
    pa->capture(m, filled(320, 7));
  }
  EXPECT_EQ(within(delivered, *fe, "the delivered blocks"), 12);

  auto pulled = std::async(std::launch::async, [&] { return in.next(); });
  if (c.what == LostCase::capture_ended) pa->finish(m);
  if (c.what == LostCase::driver_ended) pa->finish(d);
  try {
    within(pulled, *fe, "the lost stream's report");
    ADD_FAILURE() << "no error";
  } catch (const AudioDeviceError& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_FALSE(pull(in, *fe));
  if (c.what == LostCase::driver_ended) {
    EXPECT_THROW(out.next(), AudioDeviceError);
  }

  fe->stop();
  EXPECT_FALSE(fe->istream()->abandoned());
  EXPECT_FALSE(fe->dstream()->abandoned());
  auto log = pa->call_log();
  EXPECT_THAT(log, ::testing::Contains("abort " + std::to_string(m)));
  EXPECT_THAT(log, ::testing::Contains("abort " + std::to_string(d)));
  EXPECT_THAT(log, ::testing::Not(::testing::Contains("stop " + std::to_string(d))));
  fe->update_devicelist();
  log = pa->call_log();
  EXPECT_EQ(log.back(), "initialize");
  EXPECT_EQ(log[log.size() - 2], "terminate");
}

INSTANTIATE_TEST_SUITE_P(
    Losses, LostStreams,
    ::testing::Values(
        LostCase{"capture_ended_by_the_host", LostCase::capture_ended,
                 "The capture stream on 'Mic A, ALSA' stopped: the audio host ended it"},
        LostCase{"driver_ended_by_the_host", LostCase::driver_ended,
                 "The driver stream on 'QuorvelAudioDevice, ALSA' stopped: the audio host ended it"},
        LostCase{"no_capture_block_within_the_limit", LostCase::capture_silent,
                 "The capture stream on 'Mic A, ALSA' stopped: nothing came from the device for 0.4 s"}),
    [](const auto& info) { return std::string(info.param.name); });

// PortAudio's JACK host API cannot be terminated once its server is gone (it asserts there), and
// a lost stream on a JACK-backed host says that the server may be gone: PortAudio then stays up
// for the process. A run that lost nothing still refreshes.
TEST_F(AudioFrontendTest, WithTheJackHostLoadedALostStreamKeepsPortAudioUp) {
  pa->add_host_api("JACK server", paJACK);
  auto fe = with_streams(false, false);
  const int m = stream_on("Mic A");
  auto count = [&](const std::string& entry) {
    auto log = pa->call_log();
    return std::count(log.begin(), log.end(), entry);
  };
  {
    auto in = fe->input_stream_generator();
    auto pulled = std::async(std::launch::async, [&] { return in.next(); });
    expect_running(m);
    pa->capture(m, filled(320, 1));
    EXPECT_TRUE(within(pulled, *fe, "a block"));
    fe->stop();
    fe->update_devicelist();
    EXPECT_EQ(count("terminate"), 1);
  }
  fe->set_in_device("* Mic A");
  fe->create_streams();
  const int again = stream_on("Mic A");
  auto in = fe->input_stream_generator();
  auto pulled = std::async(std::launch::async, [&] { return in.next(); });
  expect_running(again);
  pa->finish(again);
  EXPECT_THROW(within(pulled, *fe, "the lost stream's report"), AudioDeviceError);
  fe->stop();
  EXPECT_FALSE(fe->istream()->abandoned());
  fe->update_devicelist();
  EXPECT_EQ(count("terminate"), 1);
  fe.reset();
  EXPECT_EQ(count("terminate"), 1);
}

// A sound server whose stops take most of the bound (it drains what it holds): the capture is
// aborted (a capture has nothing to drain), every other stream waits with a bound of its own, so
// no healthy stream is abandoned and the device list still refreshes.
TEST_F(AudioFrontendTest, SlowStopsAreEachWaitedForWithABoundOfTheirOwn) {
  auto fe = with_streams(false, true);
  const int c = stream_on("Mic A");
  const int m = stream_on("Speaker");
  const int d = stream_on("QuorvelAudioDevice");
  auto out = fe->output_stream_generator();
  ASSERT_TRUE(out.next());
  auto in = fe->input_stream_generator();
  auto pulled = std::async(std::launch::async, [&] { return in.next(); });
  expect_running(c);
  pa->set_stop_delay(AudioStream::kCallBound * 6 / 10);
  fe->stop();
  EXPECT_TRUE(within(pulled, *fe, "the released consumer").value_or(std::nullopt));
  EXPECT_FALSE(fe->istream()->abandoned());
  EXPECT_FALSE(fe->ostream()->abandoned());
  EXPECT_FALSE(fe->dstream()->abandoned());
  auto log = pa->call_log();
  EXPECT_THAT(log, ::testing::Contains("abort " + std::to_string(c)));
  EXPECT_THAT(log, ::testing::Not(::testing::Contains("stop " + std::to_string(c))));
  EXPECT_THAT(log, ::testing::Contains("stop " + std::to_string(m)));
  EXPECT_THAT(log, ::testing::Contains("stop " + std::to_string(d)));
  pa->set_stop_delay(0ms);
  fe->update_devicelist();
  log = pa->call_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "terminate"), 1);
}

// A callback that is still running when its stream is abandoned and the frontend goes away ends
// on what outlives the frontend (under AddressSanitizer a touch of the frontend's memory fails
// the test). The callback is held in the middle of its copy by a signal.
namespace held_callback {
sem_t resume;
std::atomic<bool> held{false};
void hold(int) {
  held = true;
  while (sem_wait(&resume) != 0 && errno == EINTR) {
  }
}
}  // namespace held_callback

TEST_F(AudioFrontendTest, ACallbackRunningWhileTheFrontendGoesAwayTouchesNothingOfIt) {
  // Long enough a copy (float samples) for the signal to land inside it.
  constexpr std::size_t kFrames = std::size_t{1} << 23;
  constexpr float kUntouched = -2.0f;
  auto fe = make("Linux", 0ms, "float32");
  fe->update_devicelist();
  fe->set_in_device("* Mic A");
  fe->set_out_device("* Speaker");
  fe->set_test_mode(false);
  fe->define_device_settings("* Mic A", 16000, "* Speaker", 16000);
  fe->set_out_blocksize(static_cast<int>(kFrames));
  fe->create_streams();
  const int d = stream_on("QuorvelAudioDevice");
  auto out = fe->output_stream_generator();
  ASSERT_TRUE(out.next());
  fe->q_driver()->enqueue(AudioBlock(kFrames, 16384));

  ASSERT_EQ(sem_init(&held_callback::resume, 0, 0), 0);
  struct sigaction hold = {};
  struct sigaction previous = {};
  hold.sa_handler = &held_callback::hold;
  sigemptyset(&hold.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &hold, &previous), 0);
  std::vector<float> buffer(kFrames, kUntouched);
  auto sample = [&](std::size_t i) {
    return std::atomic_ref<float>(buffer[i]).load(std::memory_order_relaxed);
  };
  std::thread device([&] { pa->run_callback(d, nullptr, buffer.data()); });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (sample(0) == kUntouched && std::chrono::steady_clock::now() < end) {
  }
  pthread_kill(device.native_handle(), SIGUSR1);
  const bool held = eventually([] { return held_callback::held.load(); });
  EXPECT_TRUE(held) << "the callback was not held";
  EXPECT_EQ(sample(kFrames - 1), kUntouched) << "the callback was held only after its copy";

  pa->set_stop_hangs(true);
  auto destroying = std::async(std::launch::async, [&] { fe.reset(); });
  EXPECT_EQ(destroying.wait_for(4 * AudioStream::kCallBound + 2s), std::future_status::ready)
      << "the frontend did not go away";
  sem_post(&held_callback::resume);
  device.join();
  pa->release_hung_calls();
  EXPECT_TRUE(eventually([&] { return pa->hung_calls() == 0; }));
  destroying.wait();
  sigaction(SIGUSR1, &previous, nullptr);
  sem_destroy(&held_callback::resume);
  EXPECT_EQ(sample(kFrames - 1), 0.5f);
}

TEST_F(AudioFrontendTest, ASourceOverAMissingOrClosedStreamFailsAtItsFirstPull) {
  auto fe = make();
  auto in = fe->input_stream_generator();
  EXPECT_THROW(in.next(), AudioStreamError);
  EXPECT_FALSE(in.next());
  auto streams = with_streams(false, false);
  streams->close();
  auto out = streams->output_stream_generator();
  EXPECT_THROW(out.next(), PortAudioError);
  EXPECT_FALSE(out.next());
}

// The window where a consumer has passed the stop test but not yet reached the queue: a stop that
// runs completely inside it must still release the consumer.
TEST_F(AudioFrontendTest, AStopBetweenTheStopTestAndTheWaitStillReleasesTheConsumer) {
  auto fe = with_streams(false, false);
  fe->set_before_input_wait_for_testing([&] { std::thread([&] { fe->stop(); }).join(); });
  auto in = fe->input_stream_generator();
  auto pulled = std::async(std::launch::async, [&] { return in.next(); });
  if (pulled.wait_for(10s) != std::future_status::ready) {
    fe->set_before_input_wait_for_testing({});
    fe->close();
    FAIL() << "the consumer was left waiting after stop";
  }
  auto item = pulled.get();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->status, 1u);
  EXPECT_FALSE(pull(in, *fe));
}

// Whatever the interleaving of stop and a pull, the consumer ends, gets at most one wake-up
// item, and the pull after a wake-up item ends the source.
TEST_F(AudioFrontendTest, StopNeverLosesTheWakeUpOfAConsumerInAnyInterleaving) {
  auto fe = with_streams(false, false);
  int c = stream_on("Mic A");
  std::mt19937 rng(20261221);
  std::atomic<int> pause_us{0};
  fe->set_before_input_wait_for_testing(
      [&] { std::this_thread::sleep_for(std::chrono::microseconds(pause_us)); });
  std::atomic<bool> capturing{true};
  std::thread microphone([&] {
    while (capturing) {
      pa->capture(c, filled(320, 3));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (int round = 0; round < 400; ++round) {
    pause_us = static_cast<int>(rng() % 200);
    auto in = fe->input_stream_generator();
    std::atomic<bool> started{false};
    auto consumer = std::async(std::launch::async, [&] {
      int wakeups = 0;
      bool wakeup_was_last = false;
      for (int pulls = 0; pulls < 1'000'000; ++pulls) {
        auto item = in.next();
        started = true;
        if (!item) return std::make_pair(wakeups, wakeups == 0 || wakeup_was_last);
        wakeup_was_last = item->status == 1 && item->block.rows() == 1;
        wakeups += wakeup_was_last;
      }
      return std::make_pair(-1, false);
    });
    // Stop only after the first pull has cleared the stop flag (its start is visible).
    EXPECT_TRUE(eventually([&] { return pa->stream(c).running || started; })) << "round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
    fe->stop();
    if (consumer.wait_for(10s) != std::future_status::ready) {
      fe->set_before_input_wait_for_testing({});
      fe->close();  // releases it so that the test can end
      consumer.wait();
      capturing = false;
      microphone.join();
      FAIL() << "a consumer was left waiting in round " << round;
    }
    auto [wakeups, ended_right_after] = consumer.get();
    EXPECT_LE(wakeups, 1) << "round " << round;
    EXPECT_TRUE(ended_right_after) << "round " << round;
  }
  capturing = false;
  microphone.join();
}

// ---------------------------------------------------------------------------------------------
// Depth of the playback queue

// A schedule of the consumer and the device: 'a' a received frame fills the held block and pulls
// the next (which queues it), 'p' the device plays one buffer. Repeated runs keep it short.
struct DepthCase {
  const char* name;
  std::string schedule;
  bool every_frame;          // no frame may be dropped
  std::size_t settled_lag;   // frames queued but not yet played, at most, once settled
  std::size_t settle_plays;  // plays after the last disturbance within which it settles
};

std::ostream& operator<<(std::ostream& os, const DepthCase& c) { return os << c.name; }

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Clock drift: the producer one frame ahead every `every` device buffers.
std::string drift(int seconds, int every) {
  std::string out;
  for (int i = 1; i <= seconds * 50; ++i) out += i % every ? "ap" : "aap";
  return out;
}

class PlaybackDepthTable : public AudioFrontendTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(PlaybackDepthTable, StandingDelayIsDroppedAndJitterIsKept) {
  const DepthCase& c = GetParam();
  auto fe = with_streams(false, false);
  int d = stream_on("QuorvelAudioDevice");
  auto out = fe->output_stream_generator();
  auto block = out.next();
  ASSERT_TRUE(block);
  int16_t queued = 0;  // last frame handed to the queue
  std::vector<int16_t> played;
  std::size_t plays = 0, last_disturbance = 0, worst_settled_lag = 0;
  char previous = 0;
  for (std::size_t i = 0; i < c.schedule.size(); ++i) {
    const char step = c.schedule[i];
    if (step == 'a') {
      ++queued;
      std::fill(block->begin(), block->end(), queued);
      block->back() = static_cast<int16_t>(-queued);  // an underrun after it holds -queued
      block = out.next();
      ASSERT_TRUE(block);
      if (previous == 'a') last_disturbance = plays;
    } else {
      auto buffer = pa->play(d);
      ++plays;
      if (buffer.front() > 0) played.push_back(buffer.front());
      if (previous == 'p') last_disturbance = plays;
      const int16_t newest = played.empty() ? 0 : played.back();
      if (plays > last_disturbance + c.settle_plays)
        worst_settled_lag = std::max(worst_settled_lag, static_cast<std::size_t>(queued - newest));
    }
    previous = step;
  }
  ASSERT_FALSE(played.empty());
  // Frames play in order, none twice; a drop only skips.
  for (std::size_t i = 1; i < played.size(); ++i) ASSERT_LT(played[i - 1], played[i]) << i;
  if (c.every_frame) {
    EXPECT_EQ(played.size(), static_cast<std::size_t>(queued)) << "frames were dropped";
  }
  EXPECT_LE(worst_settled_lag, c.settled_lag);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, PlaybackDepthTable,
    ::testing::Values(
        // One frame per buffer: nothing waits, nothing is dropped.
        DepthCase{"clean", repeat("ap", 500), true, 0, 0},
        // Frames in pairs: the second waits one buffer, every time, and still plays.
        DepthCase{"pairs", repeat("aapp", 250), true, 1, 0},
        // A burst released after a gap wait of six buffers: back to the target within two
        // seconds (100 buffers), not six frames late for the rest of the run.
        DepthCase{"burst_after_gap", repeat("ap", 100) + repeat("p", 6) + repeat("a", 6) + repeat("ap", 300),
                  false, SoundDeviceAudioFrontend::kPlaybackTargetDepth, 100},
        // Several gaps, as on a lossy link.
        DepthCase{"bursts", repeat(repeat("ap", 60) + "ppppaaaa", 8) + repeat("ap", 200), false,
                  SoundDeviceAudioFrontend::kPlaybackTargetDepth, 100},
        // The service's clock 2 % faster than the device's, for a minute: the delay stays bounded.
        DepthCase{"drift", drift(60, 50), false, SoundDeviceAudioFrontend::kPlaybackTargetDepth + 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
