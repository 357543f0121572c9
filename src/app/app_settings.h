// Addresses the backend talks to: settings built in from the CMake cache variables of the same
// names, overridable at run time by those environment variables.
#pragma once

#include <string>

namespace quorvel::app {

std::string analytics_base();  // QUORVEL_ANALYTICS_BASE: HTTPS address whose path is "/events"

}  // namespace quorvel::app
