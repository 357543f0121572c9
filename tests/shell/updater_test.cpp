#include "shell/updater.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quorvel::shell;

TEST(Updater, NothingOutsideAPackagedMacBuild) { EXPECT_EQ(get_updater(), nullptr); }

TEST(Updater, FrameworkLiesBesideTheExecutableDirectory) {
  struct Case {
    const char* argv0;
    const char* path;
  };
  const Case cases[] = {
      {"/Applications/QuorvelApp.app/Contents/MacOS/QuorvelApp",
       "/Applications/QuorvelApp.app/Contents/MacOS/../Frameworks/Sparkle.framework"},
      {"Contents/MacOS/QuorvelApp", "Contents/MacOS/../Frameworks/Sparkle.framework"},
      // Started by a bare name: relative to the working directory's parent.
      {"QuorvelApp", "../Frameworks/Sparkle.framework"},
      {"/QuorvelApp", "/../Frameworks/Sparkle.framework"},
  };
  for (const auto& c : cases) EXPECT_EQ(sparkle_framework_path(c.argv0).toStdString(), c.path) << c.argv0;
}

TEST(Updater, FeedUrlOnTheUpdateHost) {
  unsetenv("QUORVEL_UPDATE_HOST");
  EXPECT_EQ(update_feed_url().toStdString(), "https://updates.quorvel.example/updates/mac/appcast.xml");
  setenv("QUORVEL_UPDATE_HOST", "127.0.0.1:8443", 1);
  EXPECT_EQ(update_feed_url().toStdString(), "https://127.0.0.1:8443/updates/mac/appcast.xml");
  unsetenv("QUORVEL_UPDATE_HOST");
}
