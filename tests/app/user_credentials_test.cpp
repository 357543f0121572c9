/*
 * Checks how a user name and password are kept between sessions: the name in a settings file, the
 * password in the keyring. Saving stores a password only if the same pair was reported as accepted
 * before, so the tests call accepted() and then save(), and read the result back through load().
 * Each test gets its own settings file, but the fixture never clears the keyring; the tests
 * therefore use different user names, and a new one should bring its own.
 */
#include "app/user_credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/qt_test_app.h"
#include "support/process.h"

namespace quorvel::app {
namespace {

// Against the Secret Service of the test environment (gnome-keyring in a private D-Bus session).
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from here with settings and creds still null; GoogleTest then does not run
    // the test body.
    if (!std::getenv("QUORVEL_KEYRING_ENV")) GTEST_SKIP() << "needs scripts/test-env (gnome-keyring)";
    quorvel::testing::qt_app();
    settings = std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat);
    creds = std::make_unique<UserCredentials>(settings.get());
  }
  // What the page prints while f runs.
  std::string stdout_of(const std::function<void()>& f) {
    // Empties the buffer first, so that text printed earlier goes to the real stdout and not into
    // the file.
    std::fflush(stdout);
    std::string path = dir.filePath("stdout").toStdString();
    // The redirection works on descriptor 1 itself, so it catches printf and direct writes alike.
    // The duplicate keeps the real stdout open for restoring it.
    const int saved = ::dup(1);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    f();
    // Must come before descriptor 1 is restored; text still buffered would otherwise miss the file
    // and the result would look empty.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    FILE* in = std::fopen(path.c_str(), "r");
    std::string text;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, in)) text.append(buf, n);
    std::fclose(in);
    return text;
  }
  static QVariantList pair(const QString& a, const QString& b) { return {a, b}; }
  void sign_in_and_save(const QString& user, const QString& password) {
    creds->accepted(user, password);
    creds->save(user, password);
  }

  // Members are destroyed in reverse order: creds, which was given the raw settings pointer, goes
  // first, then settings, which writes pending changes to its file, and last the directory holding
  // it.
  QTemporaryDir dir;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<UserCredentials> creds;
};

TEST_F(Credentials, NothingStoredGivesTwoEmptyTexts) {
  EXPECT_EQ(creds->load(), pair("", ""));
  EXPECT_EQ(creds->keyring_service_name, "Local items");
}

TEST_F(Credentials, AcceptedPairIsStoredAndLoaded) {
  sign_in_and_save("ann@example.com", "Ann-Secret1");
  EXPECT_EQ(settings->value("settings/username").toString(), "ann@example.com");
  EXPECT_EQ(creds->load(), pair("ann@example.com", "Ann-Secret1"));
  // A second object over the same store finds the item in the keyring itself.
  UserCredentials other(settings.get());
  EXPECT_EQ(other.load(), pair("ann@example.com", "Ann-Secret1"));
}

TEST_F(Credentials, PasswordIsStoredOnlyAfterTheProviderAcceptedIt) {
  // Without an accepted pair the name is still written, but load() gives two empty texts, not the
  // name with an empty password.
  creds->save("bob@example.com", "typed-but-never-accepted");
  EXPECT_EQ(settings->value("settings/username").toString(), "bob@example.com");
  EXPECT_EQ(creds->load(), pair("", ""));
  creds->accepted("bob@example.com", "Bob-Secret1");
  // Accepting one password does not cover another: "another-text" differs from "Bob-Secret1", so
  // nothing is stored until the matching save below.
  creds->save("bob@example.com", "another-text");
  EXPECT_EQ(creds->load(), pair("", ""));
  creds->save("bob@example.com", "Bob-Secret1");
  EXPECT_EQ(creds->load(), pair("bob@example.com", "Bob-Secret1"));
}

TEST_F(Credentials, SavingTwiceKeepsTheSecondPassword) {
  sign_in_and_save("cy@example.com", "First-1");
  sign_in_and_save("cy@example.com", "Second-2");
  EXPECT_EQ(creds->load(), pair("cy@example.com", "Second-2"));
}

TEST_F(Credentials, SavingUnderANewNameRemovesTheOldItem) {
  sign_in_and_save("dee@example.com", "Dee-1");
  sign_in_and_save("eve@example.com", "Eve-1");
  EXPECT_EQ(creds->load(), pair("eve@example.com", "Eve-1"));
  // Puts the old name back by hand, since load() looks up the name found in the settings. An item
  // left under it would now come back as "Dee-1".
  settings->setValue("settings/username", "dee@example.com");
  EXPECT_EQ(creds->load(), pair("", ""));
}

TEST_F(Credentials, EmptyNameLoadsNothingWhateverTheKeyringHolds) {
  sign_in_and_save("fay@example.com", "Fay-1");
  creds->save("", "");
  EXPECT_EQ(settings->value("settings/username").toString(), "");
  EXPECT_EQ(creds->load(), pair("", ""));
}

TEST_F(Credentials, RemoveKeepsTheNameAndLoadGivesNothing) {
  sign_in_and_save("gus@example.com", "Gus-1");
  const auto printed = stdout_of([&] { creds->remove("gus@example.com"); });
  // A successful removal is silent; only a failed one prints.
  EXPECT_EQ(printed, "");
  EXPECT_EQ(settings->value("settings/username").toString(), "gus@example.com");
  EXPECT_EQ(creds->load(), pair("", ""));
}

TEST_F(Credentials, RemovingAMissingItemPrintsOneLine) {
  const auto printed = stdout_of([&] { creds->remove("nobody@example.com"); });
  // rfind with position 0 tests for a prefix, so the reason after it may vary. The newline count
  // then holds the message to a single line.
  EXPECT_EQ(printed.rfind("Unable to delete credentials.  ", 0), 0u) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
}

}  // namespace
}  // namespace quorvel::app
