// Update checks: a packaged macOS build hands them to the Sparkle framework inside its bundle.
// Elsewhere there is no update framework and nothing is checked.
#pragma once

#include <QString>
#include <memory>
#include <string>

namespace quorvel::shell {

// The framework's shared updater, kept by the program entry for the whole run.
class Updater {
 public:
  virtual ~Updater() = default;
};

// Packaged macOS build: loads the framework next to the executable, points it at the feed, turns
// automatic checks on, starts one check, turns automatic downloads off; failures throw.
// Any other build: returns nothing and loads nothing.
std::unique_ptr<Updater> get_updater();

// "<directory of argv0>/../Frameworks/Sparkle.framework"; an argv0 without a directory part
// gives "../Frameworks/Sparkle.framework".
QString sparkle_framework_path(const QString& argv0);

// "https://" + the update host (setting QUORVEL_UPDATE_HOST) + "/updates/mac/appcast.xml".
QString update_feed_url();
std::string update_host();

}  // namespace quorvel::shell
