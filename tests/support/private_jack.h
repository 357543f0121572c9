// A JACK server of the test process's own (the dummy driver, as in the test world), so that a
// test can kill it without taking down the world's server. Every JACK client of the process (the
// ALSA plug-in's, PortAudio's) talks to it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quorvel::testing {

class PrivateJack {
 public:
  explicit PrivateJack(std::string name) : _name(std::move(name)) { start(); }
  PrivateJack(const PrivateJack&) = delete;
  PrivateJack& operator=(const PrivateJack&) = delete;
  // Ended as a server is ended, which frees its slot in JACK's table of servers.
  ~PrivateJack() {
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(_pid, nullptr, WNOHANG) == 0; ++i) usleep(50'000);
    if (waitpid(_pid, nullptr, WNOHANG) == 0) kill_now();
  }
  // Starts the server (again, after kill_now) and waits at most 10 s for it; sets up.
  void start() {
    _pid = fork();
    if (_pid == 0) {
      execlp("jackd", "jackd", "-n", _name.c_str(), "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "512",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    setenv("JACK_DEFAULT_SERVER", _name.c_str(), 1);
    const std::string wait = "jack_wait -s " + _name + " -w -t 10 > /dev/null 2>&1";
    up = _pid > 0 && std::system(wait.c_str()) == 0;
  }
  // Gone at once, as when the audio server crashes; its slot stays taken until a server of the
  // same name starts again.
  void kill_now() {
    if (_pid <= 0) return;
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
    _pid = -1;
    up = false;
  }
  bool up = false;

 private:
  std::string _name;
  pid_t _pid = -1;
};

}  // namespace quorvel::testing
