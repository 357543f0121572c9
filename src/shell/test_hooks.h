// Hooks that let tests drive the real program without a user; each is off unless its
// environment variable is set:
//   QUORVEL_TEST_ANSWER_BOX_MS=N  the "already running" box writes "warning box: <icon>: <text>"
//                                 (text with its line break as "\n") to standard error when it
//                                 is shown, and is answered with its default button N ms later.
//   QUORVEL_TEST_CLOSE_MS=N       once the root window has drawn its first frame, the program
//                                 writes "root window shown: <objectName>" to standard error
//                                 and closes that window N ms later, as a user would.
#pragma once

class QMessageBox;
class QObject;

namespace quorvel::shell {

void arm_warning_box_answer(QMessageBox& box);
void arm_root_window_close(QObject* root);

}  // namespace quorvel::shell
