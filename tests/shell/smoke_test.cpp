// The real program, offscreen, against the local stand-ins: it starts, shows its root window and
// ends cleanly when the window is closed.
#include <gtest/gtest.h>

#include "shell/program_process.h"
#include "support/conversion_standin.h"
#include "support/identity_standin.h"

using namespace quorvel::testing;
using namespace std::chrono_literals;

TEST(Smoke, ProgramShowsItsWindowAgainstTheStandinsAndEndsCleanly) {
  IdentityStandin identity;
  ConversionStandin::Options options;
  options.identity_base = identity.base();
  options.identity_key = IdentityStandin::kApiKey;
  // The service's settings reach the program through its environment, set here.
  ConversionStandin service(options);
  const QString id_base = QString::fromStdString(identity.base());
  const QStringList env = {
      "QUORVEL_TEST_CLOSE_MS=300",
      "QUORVEL_IDENTITY_BASE=" + id_base,
      "QUORVEL_SECURE_TOKEN_BASE=" + id_base,
      "QUORVEL_ACCOUNTS_BASE=" + id_base,
      "QUORVEL_GOOGLE_AUTH_URI=" + id_base + "/o/oauth2/auth",
      "QUORVEL_GOOGLE_TOKEN_URI=" + id_base + "/token",
      "QUORVEL_ANALYTICS_BASE=" + QString::fromStdString(service.base()) + "/events",
      "QUORVEL_SENTRY_DSN=",
  };
  InstanceKeys keys;
  ProgramInstance program(QUORVEL_PROGRAM, keys, env);
  const auto shown = program.wait_for_line("root window shown:", 60s);
  ASSERT_TRUE(shown) << program.standard_error().toStdString() << program.standard_output().toStdString();
  EXPECT_EQ(*shown, "root window shown: stackWindow");
  EXPECT_EQ(program.wait_exit(30s), 0) << program.standard_error().toStdString();
  // Nothing went wrong on the way: no error record, no QML error, no critical Qt message.
  const QString out = program.standard_output();
  for (const char* sign : {" - ERROR - ", " - CRITICAL - ", "critical: ", "fatal: ", "ReferenceError", "TypeError",
                           "is not a type", "failed to load component"})
    EXPECT_FALSE(out.contains(sign)) << sign << "\n" << out.toStdString();
  EXPECT_EQ(keys.marker_attach_count(), std::nullopt);
}
