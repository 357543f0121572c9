#include "foundation/config_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/errors.h"

using namespace quorvel;

namespace {
const char* kName =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC";
}

TEST(ReadConfigQt, ResourceWithLineFeedsOrCrLfGivesTheSameValueWithNonAsciiIntact) {
  auto lf = read_config_qt(":/test/lf.json");
  auto crlf = read_config_qt(":/test/crlf.json");
  EXPECT_EQ(lf, crlf);
  EXPECT_EQ(lf["apiKey"], "test-key");
  EXPECT_EQ(lf["name"].get<std::string>(), kName);
  EXPECT_EQ(lf["list"], nlohmann::json::array({1, 2, 3}));
}

TEST(ReadConfigQt, FailuresReachTheCaller) {
  EXPECT_THROW(read_config_qt(":/test/bom.json"), ValueError);
  EXPECT_THROW(read_config_qt(":/test/invalid_utf8.json"), ValueError);
  EXPECT_THROW(read_config_qt(":/test/empty.json"), nlohmann::json::parse_error);
  EXPECT_THROW(read_config_qt(":/test/not_json.json"), nlohmann::json::parse_error);
  try {
    read_config_qt(":/configs/missing.json");
    FAIL();
  } catch (const OSError& e) {
    EXPECT_NE(std::string(e.what()).find(":/configs/missing.json"), std::string::npos);
  }
}

TEST(ReadConfig, FileSystemPath) {
  auto dir = std::filesystem::temp_directory_path() / ("quorvel-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, std::string_view bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  EXPECT_EQ(read_config(write("ok.json", "{\"a\": [1]}"))["a"][0], 1);
  EXPECT_EQ(
      read_config_qt(QString::fromStdString(write("crlf.json", "{\r\n\"b\": 2\r\n}\r\n").string()))["b"], 2);
  EXPECT_THROW(read_config(write("bom.json", "\xEF\xBB\xBF{}")), ValueError);
  EXPECT_THROW(read_config(write("empty.json", "")), nlohmann::json::parse_error);
  EXPECT_THROW(read_config(dir / "missing.json"), OSError);
  std::filesystem::remove_all(dir);
}
