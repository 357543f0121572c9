#include "foundation/utils.h"

#include <filesystem>
#include <string>
#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace quorvel {

namespace {
std::string executable_path() {
#ifdef __APPLE__
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) return buf;
  return {};
#else
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
#endif
}
}  // namespace

bool is_packaged_build() { return executable_path().find(".app/Contents/MacOS/") != std::string::npos; }

void add_av_libs_to_path() {
  // Packaged or not, the media libraries are linked into the program: nothing to add.
  static_cast<void>(is_packaged_build());
}

}  // namespace quorvel
