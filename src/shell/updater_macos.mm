// Sparkle, loaded at run time from the bundle's Frameworks folder; the program does not link it.
#import <Foundation/Foundation.h>

#include <stdexcept>

#include "shell/updater.h"

@protocol QuorvelSparkleUpdater
+ (id)sharedUpdater;
- (void)setFeedURL:(NSURL*)feedURL;
- (void)setAutomaticallyChecksForUpdates:(BOOL)automaticallyChecks;
- (void)checkForUpdates:(id)sender;
- (void)setAutomaticallyDownloadsUpdates:(BOOL)automaticallyDownloads;
@end

namespace quorvel::shell {
namespace {

class SparkleUpdater final : public Updater {
 public:
  explicit SparkleUpdater(id updater) : _updater([updater retain]) {}
  ~SparkleUpdater() override { [_updater release]; }

 private:
  id _updater;
};

}  // namespace

std::unique_ptr<Updater> make_sparkle_updater(const QString& framework_path, const QString& feed_url) {
  NSBundle* bundle = [NSBundle bundleWithPath:framework_path.toNSString()];
  NSError* error = nil;
  if (bundle == nil || ![bundle loadAndReturnError:&error])
    throw std::runtime_error("cannot load the Sparkle framework at " + framework_path.toStdString());
  Class updater_class = NSClassFromString(@"SUUpdater");
  if (updater_class == nil) throw std::runtime_error("the Sparkle framework has no SUUpdater");
  id<QuorvelSparkleUpdater> sparkle = [(id<QuorvelSparkleUpdater>)updater_class sharedUpdater];
  [sparkle setFeedURL:[NSURL URLWithString:feed_url.toNSString()]];
  [sparkle setAutomaticallyChecksForUpdates:YES];
  [sparkle checkForUpdates:nil];
  // Only after the first check of this start has begun.
  [sparkle setAutomaticallyDownloadsUpdates:NO];
  return std::make_unique<SparkleUpdater>(sparkle);
}

}  // namespace quorvel::shell
