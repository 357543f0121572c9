// The program's backend scope: the async runner, the backend made with it and the analytics
// listener made with both.
#pragma once

#include <memory>

#include "shell/program.h"

namespace quorvel::shell {

std::unique_ptr<BackendScope> make_quorvel_backend();

}  // namespace quorvel::shell
