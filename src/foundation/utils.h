// Start-up of the program's diagnostics: the library-path hook, logging and crash reports.
#pragma once

#include "foundation/crash_reports.h"
#include "foundation/log.h"

namespace quorvel {

// The first call of the program entry, named for adding the media libraries to the library
// search path. The libraries are linked in on both kinds of build, so it changes nothing.
void add_av_libs_to_path();

// True when the program runs from a packaged build (a macOS application bundle).
bool is_packaged_build();

}  // namespace quorvel
