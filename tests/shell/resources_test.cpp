// Every entry of the built-in resource tree opens and is what its readers expect.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QQmlComponent>
#include <QQmlEngine>
#include <set>

#include "foundation/config_reader.h"
#include "shell/program.h"

namespace {

// Gives the tests a GUI application and the registered resource tree, both set up once before the
// first of them runs.
class Resources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QGuiApplication keeps a reference to argc and uses argv for its whole life, so these are
    // static and outlive this function.
    static int argc = 1;
    static char name[] = "shell_resources_test";
    static char* argv[] = {name, nullptr};
    // An application may exist already, and Qt allows one per process. The object is never
    // deleted, so it stays valid for the later tests.
    if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
    quorvel::shell::register_resources();
  }
};

// Lists the files below a folder, subfolders included, in sorted order so that failures appear in
// a stable order. A missing folder gives an empty list and no error, so callers that loop over the
// result need their own check that something was found.
QStringList entries(const QString& folder) {
  QStringList found;
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) found << it.next();
  found.sort();
  return found;
}

}  // namespace

TEST_F(Resources, EveryEntryOpensWithContent) {
  QStringList all;
  for (const char* folder : {":/qml", ":/images", ":/configs"}) all += entries(folder);
  // Without this lower bound an unregistered tree would give an empty list, and the loop below
  // would pass without checking anything.
  EXPECT_GE(all.size(), 15);
  for (const QString& path : all) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    EXPECT_GT(file.size(), 0) << path.toStdString();
  }
}

TEST_F(Resources, ConfigurationFilesParse) {
  const auto firebase = quorvel::read_config_qt(":/configs/firebase.json");
  ASSERT_TRUE(firebase.is_object());
  // With exactly four members required, the four names checked below account for the whole object;
  // an added member fails here.
  EXPECT_EQ(firebase.size(), 4u);
  // The contains check must come first: reading a missing key from a const JSON object with the
  // index operator is undefined.
  for (const char* member : {"apiKey", "authDomain", "databaseURL", "storageBucket"})
    EXPECT_TRUE(firebase.contains(member) && firebase[member].is_string()) << member;

  const auto google = quorvel::read_config_qt(":/configs/client_secret_google.json");
  ASSERT_TRUE(google.contains("installed") && google["installed"].is_object());
  const auto& installed = google["installed"];
  for (const char* member : {"client_id", "project_id", "auth_uri", "token_uri", "auth_provider_x509_cert_url",
                             "client_secret"})
    EXPECT_TRUE(installed.contains(member) && installed[member].is_string()) << member;
  // Where the sign-in flow needs a value, the placeholder is not empty.
  for (const char* member : {"client_id", "auth_uri", "token_uri"})
    EXPECT_FALSE(installed[member].get<std::string>().empty()) << member;
  ASSERT_TRUE(installed["redirect_uris"].is_array());
  // The whole array is compared, so a second address or a different order of entries fails too.
  EXPECT_EQ(installed["redirect_uris"], nlohmann::json::array({"http://localhost"}));
}

TEST_F(Resources, ImagesLoadAtTheirSizes) {
  struct Case {
    const char* path;
    int width, height;
  };
  const Case cases[] = {
      {":/images/logo.png", 349, 100},
      {":/images/logo_google.svg", 20, 20},
      {":/images/arrow-back.svg", 24, 24},
      {":/images/logout.svg", 24, 24},
      {":/images/settings.svg", 24, 24},
      {":/images/speaker.svg", 24, 24},
      {":/images/network_signal_level_0.svg", 24, 24},
      {":/images/network_signal_level_1.svg", 24, 24},
      {":/images/network_signal_level_2.svg", 24, 24},
      {":/images/network_signal_level_3.svg", 24, 24},
      {":/images/network_signal_level_4.svg", 24, 24},
  };
  std::set<QString> listed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    listed.insert(c.path);
    // No scaled size is set, so an SVG is rendered at the default size its own file declares, and
    // that is what the table's numbers check.
    QImageReader reader(c.path);
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(image.size(), QSize(c.width, c.height));
  }
  // No image in the tree is left out of the table.
  for (const QString& path : entries(":/images")) {
    // An .icns file is a container for several sizes, so one width and height in the table would
    // not describe it.
    if (path.endsWith(".icns")) continue;
    EXPECT_TRUE(listed.count(path)) << path.toStdString();
  }
}

TEST_F(Resources, ApplicationIconHoldsEverySizeFrom16To1024) {
  const QIcon icon(quorvel::shell::WINDOW_ICON);
  ASSERT_FALSE(icon.isNull());
  const QList<QSize> sizes = icon.availableSizes();
  for (int side : {16, 32, 64, 128, 256, 512, 1024}) {
    EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
    // An icon may return a smaller pixmap than requested but does not scale one up, so an equal
    // size shows that a large enough image was really loaded.
    EXPECT_EQ(icon.pixmap(QSize(side, side)).size(), QSize(side, side)) << side;
  }
}

TEST_F(Resources, EveryPageCompilesAndIsReachableByItsTypeName) {
  const QStringList pages = entries(":/qml");
  ASSERT_TRUE(pages.contains(":/qml/Stackview.qml"));
  QQmlEngine engine;
  QString uses;
  for (const QString& path : pages) {
    SCOPED_TRACE(path.toStdString());
    // The listed paths start with a colon, so the prefix turns :/qml/Stackview.qml into
    // qrc:/qml/Stackview.qml. Synchronous loading lets the status be read on the next line instead
    // of still being Loading.
    QQmlComponent page(&engine, QUrl("qrc" + path), QQmlComponent::PreferSynchronous);
    EXPECT_EQ(page.status(), QQmlComponent::Ready) << page.errorString().toStdString();
    // The file's base name serves as the type name, so Stackview.qml adds the entry Component {
    // Stackview {} }. The Component wrapper means the page is resolved and compiled but not
    // created.
    uses += QString("    Component { %1 {} }\n").arg(QFileInfo(path).baseName());
  }
  // The pages import the folder and name one another by file name.
  QQmlComponent byName(&engine);
  // List entries need commas between them but none after the last. Trimming drops the final
  // newline first, so the replacement touches just the inner line ends: with two pages, only the
  // first entry gains a comma.
  byName.setData(("import QtQuick\nimport \"qrc:/qml\"\nItem {\n  property list<Component> pages: [\n" +
                  uses.trimmed().replace("}\n", "},\n") + "\n  ]\n}\n")
                     .toUtf8(),
                 QUrl("qrc:/by_name.qml"));
  EXPECT_EQ(byName.status(), QQmlComponent::Ready) << byName.errorString().toStdString();
}
