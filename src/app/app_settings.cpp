/*
 * Hands the setting's name and its built-in default to the lookup at every call.
 */
#include "app/app_settings.h"

#include "foundation/config.h"

#ifndef QUORVEL_BUILT_IN_ANALYTICS_BASE
#define QUORVEL_BUILT_IN_ANALYTICS_BASE ""
#endif

namespace quorvel::app {

std::string analytics_base() { return setting("QUORVEL_ANALYTICS_BASE", QUORVEL_BUILT_IN_ANALYTICS_BASE); }

}  // namespace quorvel::app
