#include "foundation/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/errors.h"

using namespace quorvel;

TEST(Config, ConstantsAndVersion) {
  EXPECT_STREQ(APP_NAME, "QuorvelApp");
  EXPECT_STREQ(COMPANY_NAME, "QuorvelAI");
  EXPECT_STREQ(PRODUCT_NAME, "Quorvel application");
  EXPECT_STREQ(PRODUCT_DESCRIPTION, "voice conversion application");
  EXPECT_STREQ(FILE_DESCRIPTION, PRODUCT_DESCRIPTION);
  EXPECT_STREQ(INSTALL_FILE_PATH, "dist\\*");
  EXPECT_EQ(std::string(INSTALL_FILE_PATH).size(), 6u);
  EXPECT_STREQ(INTERNAL_NAME, "Quorvel App");
  EXPECT_STREQ(ORIGINAL_FILENAME, "QuorvelApp.exe");
  EXPECT_STREQ(_version, "0.4.0");
  EXPECT_STREQ(APP_VERSION, "0.4.0");
}

TEST(Config, SettingsComeFromTheBuildAndTheEnvironmentOverridesThem) {
  unsetenv("QUORVEL_COMPANY_DOMAIN");
  unsetenv("QUORVEL_SENTRY_DSN");
  // The build's cache defaults (an example domain, no crash-report address).
  EXPECT_FALSE(company_domain().empty());
  EXPECT_FALSE(app_id_darwin().empty());
  EXPECT_FALSE(copyright().empty());
  setenv("QUORVEL_COMPANY_DOMAIN", "example.org", 1);
  EXPECT_EQ(company_domain(), "example.org");
  setenv("QUORVEL_SENTRY_DSN", "", 1);
  EXPECT_EQ(sentry_dsn(), "");  // set to the empty text: reports off
  unsetenv("QUORVEL_COMPANY_DOMAIN");
  unsetenv("QUORVEL_SENTRY_DSN");
}

TEST(Config, GenericSetting) {
  unsetenv("QUORVEL_TEST_SETTING_XYZ");
  EXPECT_EQ(setting("QUORVEL_TEST_SETTING_XYZ", "built-in"), "built-in");
  setenv("QUORVEL_TEST_SETTING_XYZ", "from env", 1);
  EXPECT_EQ(setting("QUORVEL_TEST_SETTING_XYZ", "built-in"), "from env");
  unsetenv("QUORVEL_TEST_SETTING_XYZ");
}

TEST(ParseJsonText, StrictUtf8WithoutByteOrderMark) {
  EXPECT_EQ(parse_json_text(R"({"a": "ü"})", "t")["a"], "ü");
  struct Row {
    const char* name;
    std::string bytes;
    bool value_error;  // else the JSON parser's error
  };
  const Row rows[] = {
      {"bom", "\xEF\xBB\xBF{}", true},
      {"bom alone", "\xEF\xBB\xBF", true},
      {"bad continuation", "{\"a\": \"\xC3\x28\"}", true},
      {"overlong", "{\"a\": \"\xC0\xAF\"}", true},
      {"surrogate", "{\"a\": \"\xED\xA0\x80\"}", true},
      {"above range", "{\"a\": \"\xF4\x90\x80\x80\"}", true},
      {"truncated", "{\"a\": \"\xE2\x82", true},
      {"empty", "", false},
      {"blank", " \n", false},
      {"not json", "{\"a\": ", false},
  };
  for (const auto& r : rows) {
    try {
      parse_json_text(r.bytes, "t.json");
      ADD_FAILURE() << r.name << " parsed";
    } catch (const ValueError& e) {
      EXPECT_TRUE(r.value_error) << r.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("t.json"), std::string::npos);
    } catch (const nlohmann::json::parse_error&) {
      EXPECT_FALSE(r.value_error) << r.name;
    }
  }
}
