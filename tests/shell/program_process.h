// Runs the program (or the start-up probe) as a child process with its own temporary folder,
// so its single-instance keys are private to the test; the System V objects that children
// leave behind (a killed one leaves its segment) are removed when the folder goes.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::testing {

// A private TMPDIR shared by the instances of one test.
class InstanceKeys {
 public:
  InstanceKeys();
  ~InstanceKeys();  // removes the segments and semaphores keyed in the folder, then the folder
  InstanceKeys(const InstanceKeys&) = delete;
  InstanceKeys& operator=(const InstanceKeys&) = delete;

  const QString& dir() const { return _dir; }
  // The attach count of the marker segment; none when no segment exists.
  std::optional<int> marker_attach_count() const;

 private:
  QString _dir;
};

class ProgramInstance {
 public:
  // env: added to the test's environment (TMPDIR is set to keys.dir()).
  ProgramInstance(const QString& program, const InstanceKeys& keys, const QStringList& env,
                  const QStringList& args = {}, const QString& working_dir = {});
  ~ProgramInstance();  // a child still running is killed and reaped

  // Waits until standard error holds a line that starts with one of the prefixes; returns it.
  std::optional<QString> wait_for_line(const QStringList& prefixes, std::chrono::milliseconds timeout);
  std::optional<QString> wait_for_line(const QString& prefix, std::chrono::milliseconds timeout) {
    return wait_for_line(QStringList{prefix}, timeout);
  }
  // Waits for the end; the exit code of a normal exit, none for a crash or a time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running() const { return _process->state() != QProcess::NotRunning; }
  void kill_hard();  // SIGKILL, then reaped
  void terminate();  // SIGTERM, then reaped
  QString standard_error();
  QString standard_output() const;  // everything written so far

 private:
  std::unique_ptr<QProcess> _process;
  QString _stderr;
  QString _out_file;
};

}  // namespace quorvel::testing
