// The resource tree is compiled in as "quorvel"; registering it again is harmless.
#include <QtCore/qglobal.h>

#include "shell/program.h"

static void init_quorvel_resources() { Q_INIT_RESOURCE(quorvel); }

namespace quorvel::shell {

void register_resources() { init_quorvel_resources(); }

}  // namespace quorvel::shell
