#include "shell/single_instance.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

#include "shell/program.h"
#include "shell/test_hooks.h"

namespace quorvel::shell {

SingleInstanceGuard::SingleInstanceGuard(const QString& app_name)
    : window_id(app_name + "_semaphore"),
      shared_mem_id(app_name + "_shared_memory"),
      _semaphore(window_id, 1),
      _shared_memory(shared_mem_id) {
  _semaphore.acquire();
  {
    // A System V segment outlives a killed owner. Attaching and detaching a throw-away handle
    // removes it when nobody else is attached (Qt checks the attach count on detach).
    QSharedMemory nix_fix_shared_mem(shared_mem_id);
    if (nix_fix_shared_mem.attach()) nix_fix_shared_mem.detach();
  }
  if (_shared_memory.attach()) {
    _is_running = true;
  } else {
    _shared_memory.create(1);
    _is_running = false;
  }
  _semaphore.release();
}

int show_already_running(char* argv0) {
  static int argc = 1;
  static char* argv[] = {argv0, nullptr};
  QApplication app(argc, argv);
  app.setWindowIcon(QIcon(WINDOW_ICON));
  QMessageBox msgBox;
  msgBox.setIcon(QMessageBox::Warning);
  msgBox.setText(ALREADY_RUNNING_TEXT);
  arm_warning_box_answer(msgBox);
  return msgBox.exec();
}

}  // namespace quorvel::shell
