// The audio server goes away in the middle of a conversion (JACK killed, as when a USB headset
// is unplugged): the conversion ends with one error that names the device, its stop returns and
// the program exits; a conversion in a fresh world then works. Each conversion runs in a child
// process with a JACK server of its own, so killing it touches no other test, and the child's exit
// is part of what is checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "audio/audio_errors.h"
#include "foundation/errors.h"
#include "session/webrtc_client.h"
#include "session_support.h"
#include "support/conversion_standin.h"
#include "support/private_jack.h"

using namespace quorvel;
using namespace quorvel::session;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServerVariable = "QUORVEL_LOST_JACK_SERVER";

// Connected, with the microphone's frames reaching the service.
void expect_converting(const ConversionStandin& standin, Reports& reports) {
  ASSERT_TRUE(reports.wait_connected(1, 20s))
      << (reports.errors().empty() ? "no error" : error_text(reports.errors()[0]));
  ASSERT_TRUE(reports.wait_stats(3, 10s));
  bool frames = false;
  for (int i = 0; i < 100 && !frames; ++i) {
    frames = standin.connections().at(0).at("frames_in").get<int>() > 10;
    if (!frames) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(frames) << "no microphone frames reached the service";
}

// Runs one case of this program in a child process with the given server name; its exit status,
// or -1 when it did not exit in time (it is then killed).
int run_child(const std::string& test, const std::string& server, std::chrono::seconds limit) {
  pid_t child = fork();
  if (child == 0) {
    setenv(kServerVariable, server.c_str(), 1);
    const std::string filter = "--gtest_filter=" + test;
    execl("/proc/self/exe", "device_lost_child", filter.c_str(), "--gtest_also_run_disabled_tests",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child < 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(DeviceLost, TheJackServerKilledMidConversionEndsItWithOneErrorAndAFreshWorldConverts) {
  if (!std::getenv("QUORVEL_AUDIO_ENV"))
    GTEST_SKIP() << "needs scripts/test-env (the ALSA devices over JACK)";
  // One name for both worlds: the fresh server also takes back the killed one's slot in JACK's
  // table of servers.
  const std::string server = "quorvel-lost-" + std::to_string(getpid());
  EXPECT_EQ(run_child("DeviceLostWorld.DISABLED_KilledMidConversion", server, 120s), 0)
      << "the conversion whose server was killed did not end well, or its program did not exit";
  EXPECT_EQ(run_child("DeviceLostWorld.DISABLED_FreshConversion", server, 120s), 0)
      << "a conversion in a fresh world did not work";
}

TEST(DeviceLostWorld, DISABLED_KilledMidConversion) {
  const char* server = std::getenv(kServerVariable);
  ASSERT_TRUE(server) << "runs as a child of DeviceLost";
  PrivateJack jack(server);
  ASSERT_TRUE(jack.up) << "the private JACK server did not start";
  ConversionStandin standin;
  Reports reports;
  auto fe = real_frontend(false);
  auto client = standin_client(fe.get(), standin, reports);
  auto run = std::make_unique<ProcessThread>(*client);
  expect_converting(standin, reports);
  if (HasFatalFailure()) {
    client->stop();
    return;
  }

  jack.kill_now();
  const auto killed = std::chrono::steady_clock::now();
  auto error = reports.wait_error(15s);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  std::printf("the error came %lld ms after the server was killed\n", static_cast<long long>(took.count()));
  ASSERT_TRUE(error) << "no error within 15 s";
  // About a second of silence, then the report: generous against a loaded machine.
  EXPECT_LT(took, 6s);
  try {
    std::rethrow_exception(error);
  } catch (const AudioDeviceError& e) {
    EXPECT_STREQ(e.what(),
                 "The capture stream on 'ci_mic, ALSA' stopped: nothing came from the device for 1 s");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a device error: " << e.what();
  }

  auto stopping = std::async(std::launch::async, [&] { client->stop(); });
  ASSERT_EQ(stopping.wait_for(15s), std::future_status::ready) << "the stop did not return";
  EXPECT_TRUE(run->join(10s));
  EXPECT_EQ(reports.errors().size(), 1u);
  EXPECT_FALSE(fe->istream()->abandoned());
  run.reset();
  auto gone = std::async(std::launch::async, [&] {
    client.reset();
    fe.reset();
  });
  ASSERT_EQ(gone.wait_for(15s), std::future_status::ready) << "the client and the frontend did not go away";
}

TEST(DeviceLostWorld, DISABLED_FreshConversion) {
  const char* server = std::getenv(kServerVariable);
  ASSERT_TRUE(server) << "runs as a child of DeviceLost";
  PrivateJack jack(server);
  ASSERT_TRUE(jack.up) << "the private JACK server did not start";
  ConversionStandin standin;
  Reports reports;
  auto fe = real_frontend(false);
  auto client = standin_client(fe.get(), standin, reports);
  ProcessThread run(*client);
  expect_converting(standin, reports);
  client->stop();
  EXPECT_TRUE(run.join(10s));
  EXPECT_TRUE(reports.errors().empty()) << error_text(reports.errors().at(0));
}
