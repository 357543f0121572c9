// A real coturn for tests: `turnserver` in the foreground on 127.0.0.1 with a free port, long-term
// credentials and loopback peers allowed, its configuration and user database in a temporary
// folder. Started by the constructor (which waits until it answers STUN), ended by PID.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvel::test {

class TurnServer {
 public:
  static constexpr const char* kUsername = "quorvel";
  static constexpr const char* kPassword = "t3st-Cred!ntl#9";  // 15 characters, as the shipped relay uses

  TurnServer() {
    const char* base = std::getenv("QUORVEL_TEST_TMP");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/turn.XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    _dir = pattern;
    for (int attempt = 0; attempt < 5; ++attempt) {
      _port = free_udp_port();
      write_config();
      start();
      if (wait_ready(std::chrono::seconds(10))) return;
      stop();
    }
    throw std::runtime_error("turnserver did not start; log in " + _dir);
  }

  ~TurnServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(_dir, ec);
  }

  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  int port() const { return _port; }
  // "turn:127.0.0.1:<port>"; the stack's default port is not free in parallel tests.
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(_port); }

  // Freezes the server (a relay that no longer answers) and lets it go on.
  void pause() {
    if (_pid > 0) kill(_pid, SIGSTOP);
  }
  void resume() {
    if (_pid > 0) kill(_pid, SIGCONT);
  }

  // Ends the server at once (a relay that vanishes).
  void stop() {
    if (_pid <= 0) return;
    kill(_pid, SIGCONT);
    kill(_pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (waitpid(_pid, nullptr, WNOHANG) == _pid) {
        _pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
    _pid = -1;
  }

 private:
  static int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }

  void write_config() {
    // Relay ports from a random window so that parallel servers rarely compete for them.
    std::random_device rd;
    const int min_port = 20000 + static_cast<int>(rd() % 400) * 100;
    std::ofstream conf(_dir + "/turnserver.conf");
    conf << "listening-ip=127.0.0.1\n"
         << "relay-ip=127.0.0.1\n"
         << "listening-port=" << _port << "\n"
         << "min-port=" << min_port << "\nmax-port=" << (min_port + 99) << "\n"
         << "lt-cred-mech\n"
         << "user=" << kUsername << ":" << kPassword << "\n"
         << "realm=quorvel.test\n"
         << "fingerprint\nno-tls\nno-dtls\nno-cli\nno-multicast-peers\nallow-loopback-peers\n"
         << "no-tcp-relay\n"
         << "userdb=" << _dir << "/turndb\n"
         << "pidfile=" << _dir << "/turnserver.pid\n"
         << "log-file=stdout\nsimple-log\n";
  }

  void start() {
    const std::string conf = _dir + "/turnserver.conf";
    const std::string log = _dir + "/turnserver.log";
    _pid = fork();
    if (_pid == 0) {
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      (void)out;
      dup2(STDOUT_FILENO, STDERR_FILENO);
      execlp("turnserver", "turnserver", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  // A STUN binding request answered means the server listens.
  bool wait_ready(std::chrono::seconds limit) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(_port));
    unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    for (int i = 8; i < 20; ++i) req[i] = static_cast<unsigned char>(i * 7);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ok = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(_pid, nullptr, WNOHANG) == _pid) {
        _pid = -1;
        break;
      }
      sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        unsigned char buf[512];
        if (recv(fd, buf, sizeof buf, 0) >= 20 && buf[0] == 0x01 && buf[1] == 0x01) {
          ok = true;
          break;
        }
      }
    }
    close(fd);
    return ok;
  }

  std::string _dir;
  int _port = 0;
  pid_t _pid = -1;
};

}  // namespace quorvel::test
