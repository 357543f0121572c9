// Every element of a page that has an id carries the same text as its objectName, so tests,
// tools and people can find it at run time. The shared pieces' own root ids are exempt: the
// page that uses a piece names it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kQml = fs::path(QUORVEL_SOURCE_DIR) / "src/shell/resources/qml";
const char* const kPages[] = {"Stackview.qml",      "SplashScreen.qml",  "SignUpPage.qml",
                              "VerifyEmailPage.qml", "ResetPage.qml",     "ResetDonePage.qml",
                              "DeletePage.qml",      "MainPage.qml",      "StatisticsPage.qml",
                              "SettingsPage.qml"};

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class PageDocument : public ::testing::TestWithParam<const char*> {};

TEST_P(PageDocument, EveryIdIsItsObjectName) {
  const auto lines = lines_of(kQml / GetParam());
  ASSERT_FALSE(lines.empty());
  const std::regex id_line(R"(^\s*id:\s*(\w+)\s*$)");
  const std::regex name_line(R"re(^\s*objectName:\s*"(\w+)"\s*$)re");
  int ids = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch id;
    if (!std::regex_match(lines[i], id, id_line)) continue;
    ++ids;
    std::smatch name;
    ASSERT_LT(i + 1, lines.size());
    EXPECT_TRUE(std::regex_match(lines[i + 1], name, name_line) && name[1] == id[1])
        << GetParam() << ":" << i + 2 << " should be objectName: \"" << id[1] << "\"";
  }
  EXPECT_GT(ids, 0);
}

INSTANTIATE_TEST_SUITE_P(Pages, PageDocument, ::testing::ValuesIn(kPages),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
