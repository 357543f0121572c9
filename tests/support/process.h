// Child processes for tests: stand-in servers started on 127.0.0.1 and ended by their PID,
// and one-shot commands such as openssl.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

class Subprocess {
 public:
  // Starts argv[0] (searched on PATH) with its standard output on a pipe; standard error
  // is inherited so a failing stand-in shows its trace in the test log.
  explicit Subprocess(const std::vector<std::string>& argv);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return _pid; }
  // One line of standard output without its newline; none on time-out or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // SIGTERM to this child only, then reaps it.
  void stop();

 private:
  pid_t _pid = -1;
  int _out = -1;
  std::string _buffer;
};

// Runs a command to its end; returns its exit status (-1 when it could not start).
int run_command(const std::vector<std::string>& argv);

// A new private directory under QUORVEL_TEST_TMP (or /tmp).
std::string make_temp_dir(const std::string& prefix);

}  // namespace quorvel::testing
