/*
 * Builds the framework path and the feed address and hands both to the macOS factory; in any build
 * other than a packaged macOS one the caller gets a null pointer.
 */
#include "shell/updater.h"

#include <QCoreApplication>
#include <QStringList>

#include "foundation/config.h"

namespace quorvel::shell {

#if defined(__APPLE__)
// updater_macos.mm
std::unique_ptr<Updater> make_sparkle_updater(const QString& framework_path, const QString& feed_url);
#endif

std::unique_ptr<Updater> get_updater() {
#if defined(__APPLE__) && QUORVEL_PACKAGED_BUILD
  return make_sparkle_updater(sparkle_framework_path(QCoreApplication::arguments().value(0)), update_feed_url());
#else
  return nullptr;
#endif
}

QString sparkle_framework_path(const QString& argv0) {
  const qsizetype slash = argv0.lastIndexOf('/');
  const QString directory = slash < 0 ? QString() : argv0.left(slash);
  QStringList components;
  // A slash at index 0 leaves an empty directory that must still be joined: "/app" gives
  // "/../Frameworks/Sparkle.framework", while "app" has no slash and stays relative.
  if (!directory.isEmpty() || slash == 0) components << directory;
  components << ".." << "Frameworks" << "Sparkle.framework";
  return components.join('/');
}

std::string update_host() { return setting("QUORVEL_UPDATE_HOST", QUORVEL_BUILT_IN_UPDATE_HOST); }

QString update_feed_url() {
  return "https://" + QString::fromStdString(update_host()) + "/updates/mac/appcast.xml";
}

}  // namespace quorvel::shell
