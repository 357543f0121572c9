/*
 * Starts the program as a child process in a private temporary folder and watches it through its
 * output and exit state. InstanceKeys owns the folder, and instances given the same keys share it
 * as TMPDIR, which makes them compete for the same marker. Standard error comes through a pipe and
 * is gathered in one growing buffer that the waiting and reading methods share, while standard
 * output goes to a file in the folder. The keys must therefore outlive the instances that use
 * them.
 */
#include "shell/program_process.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include "support/process.h"

namespace quorvel::testing {
namespace {

// The key Qt derives from a key file (System V IPC).
key_t key_of(const QString& file) { return ftok(QFile::encodeName(file).constData(), 'Q'); }

}  // namespace

InstanceKeys::InstanceKeys() : _dir(QString::fromStdString(make_temp_dir("shell-keys"))) {}

InstanceKeys::~InstanceKeys() {
  QDir dir(_dir);
  // System V keys are computed from the key files by ftok, which needs the files to exist, so the
  // objects must be removed before the folder is. The pattern takes in segments and semaphores
  // alike, and each key is tried as both.
  for (const QString& name : dir.entryList({"qipc_*"}, QDir::Files)) {
    const key_t key = key_of(dir.filePath(name));
    if (key == -1) continue;
    // Size 0 and no flags make this a pure lookup: an absent segment gives -1 and none is created.
    if (const int shm = shmget(key, 0, 0); shm != -1) shmctl(shm, IPC_RMID, nullptr);
    if (const int sem = semget(key, 0, 0); sem != -1) semctl(sem, 0, IPC_RMID);
  }
  dir.removeRecursively();
}

// Reports the first key file whose segment still exists. A count of 0 means a segment that nobody
// holds, which differs from no value, where no segment was found.
std::optional<int> InstanceKeys::marker_attach_count() const {
  QDir dir(_dir);
  for (const QString& name : dir.entryList({"qipc_sharedmemory_*"}, QDir::Files)) {
    const int shm = shmget(key_of(dir.filePath(name)), 0, 0);
    if (shm == -1) continue;
    shmid_ds state{};
    if (shmctl(shm, IPC_STAT, &state) == 0) return static_cast<int>(state.shm_nattch);
  }
  return std::nullopt;
}

ProgramInstance::ProgramInstance(const QString& program, const InstanceKeys& keys, const QStringList& env,
                                 const QStringList& args, const QString& working_dir)
    : _process(std::make_unique<QProcess>()) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("TMPDIR", keys.dir());
  if (!environment.contains("QT_QPA_PLATFORM")) environment.insert("QT_QPA_PLATFORM", "offscreen");
  for (const QString& entry : env) {
    // The split is at the first equals sign, so a value may contain more of them: A=b=c sets A to
    // b=c.
    const qsizetype eq = entry.indexOf('=');
    environment.insert(entry.left(eq), entry.mid(eq + 1));
  }
  _process->setProcessEnvironment(environment);
  // The counter is shared by all instances in the test process, so two children in one folder
  // write to different files, such as stdout-1.txt and stdout-2.txt.
  static int serial = 0;
  _out_file = keys.dir() + QString("/stdout-%1.txt").arg(++serial);
  _process->setStandardOutputFile(_out_file);
  if (!working_dir.isEmpty()) _process->setWorkingDirectory(working_dir);
  _process->start(program, args);
  _process->waitForStarted(10000);
}

ProgramInstance::~ProgramInstance() {
  if (running()) kill_hard();
}

std::optional<QString> ProgramInstance::wait_for_line(const QStringList& prefixes, std::chrono::milliseconds timeout) {
  // Reading empties the pipe, so the text is appended to the buffer and searched from the start
  // each time. A line that an earlier call returned can match again, and the earliest matching
  // line wins, whatever the order of the prefixes.
  const auto find = [&]() -> std::optional<QString> {
    _stderr += QString::fromUtf8(_process->readAllStandardError());
    for (const QString& line : _stderr.split('\n'))
      for (const QString& prefix : prefixes)
        if (line.startsWith(prefix)) return line;
    return std::nullopt;
  };
  QDeadlineTimer deadline(timeout);
  while (true) {
    if (auto line = find()) return line;
    if (deadline.hasExpired()) return std::nullopt;
    // The child may have written its last lines after the search above, so one more search is made
    // before giving up.
    if (!running()) return find();
    // Each wait is at most 200 ms, or the time left if that is shorter, so the deadline and the
    // child's state are checked again regularly even when nothing is written.
    _process->waitForReadyRead(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 200)));
  }
}

std::optional<int> ProgramInstance::wait_exit(std::chrono::milliseconds timeout) {
  // waitForFinished returns false for a process that has already ended, so it is called only while
  // the child runs; otherwise an early exit would look like a time-out.
  if (running() && !_process->waitForFinished(static_cast<int>(timeout.count()))) return std::nullopt;
  _stderr += QString::fromUtf8(_process->readAllStandardError());
  if (_process->exitStatus() != QProcess::NormalExit) return std::nullopt;
  return _process->exitCode();
}

void ProgramInstance::kill_hard() {
  _process->kill();
  _process->waitForFinished(10000);
}

void ProgramInstance::terminate() {
  _process->terminate();
  // A child that does not end within 10 seconds of the request is killed, so the call does not
  // leave it running.
  if (!_process->waitForFinished(10000)) kill_hard();
}

QString ProgramInstance::standard_error() {
  _stderr += QString::fromUtf8(_process->readAllStandardError());
  return _stderr;
}

QString ProgramInstance::standard_output() const {
  QFile file(_out_file);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

}  // namespace quorvel::testing
