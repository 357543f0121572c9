// Lets one instance of the program run at a time: a one-byte shared-memory segment marks the
// running instance, and a system semaphore makes instances started together take turns.
#pragma once

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

namespace quorvel::shell {

class SingleInstanceGuard {
 public:
  // Runs the whole check under the semaphore: a marker that no live process holds (left by an
  // instance that was killed) is removed first; then the marker is attached when another
  // instance holds it, or created. Keys: app_name + "_semaphore", app_name + "_shared_memory".
  explicit SingleInstanceGuard(const QString& app_name);
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // True when another instance holds the marker.
  bool is_running() const { return _is_running; }

  const QString window_id;
  const QString shared_mem_id;

 private:
  QSystemSemaphore _semaphore;
  // Held for the guard's whole life: created by the first instance, attached by later ones.
  QSharedMemory _shared_memory;
  bool _is_running = false;
};

// The "already running" warning on a QApplication of its own (made from argv0 only); returns
// the value of the box's modal run.
int show_already_running(char* argv0);

inline constexpr char ALREADY_RUNNING_TEXT[] =
    "The application is already running.\nYou can only run one instance of the application.";

}  // namespace quorvel::shell
