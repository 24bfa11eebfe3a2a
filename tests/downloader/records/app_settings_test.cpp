/*
 * Loads settings.json from a data folder and compares the result with whole AppSettings values,
 * then saves one and checks the exact bytes. Reading is all or nothing: a file that breaks one
 * rule yields the full defaults, not a mix of read and default values. Each case gets its own
 * temporary folder, so no file carries over to the next.
 */
#include "downloader/records/app_settings.h"

#include <gtest/gtest.h>

#include "downloader/records/record_file_read.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(Settings, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir home;
  fs::path data = home / ".tovrin-downloads";
  // The values are max_connections, max_speed_kbps, interface, resume_on_start and
  // max_auto_resume, in that order.
  EXPECT_EQ(load_settings(data), (AppSettings{4, 0, std::nullopt, false, 3}));
  EXPECT_FALSE(fs::exists(data));
}

TEST(Settings, StartUpReadTable) {
  const AppSettings defaults{};
  using namespace std::string_literals;
  // max_connections and max_speed_kbps must both be present, while the other keys may be left out;
  // a file with just max_connections 8 therefore gives the defaults, not 8. Unknown keys such as
  // "old" are skipped, and an empty interface stays distinct from null.
  struct Case {
    std::string text;
    AppSettings expected;
  } cases[] = {
      {R"({"max_connections":8,"max_speed_kbps":250})", {8, 250, std::nullopt, false, 3}},
      {R"({"max_auto_resume":0,"interface":"","resume_on_start":true,"max_speed_kbps":1,)"
       R"("max_connections":40,"old":[1]})",
       {40, 1, "", true, 0}},
      {R"({"max_connections":0,"max_speed_kbps":0,"interface":null})",
       {0, 0, std::nullopt, false, 3}},
      {R"({"max_connections":8})", defaults},
      {"{}", defaults},
      {R"({"max_connections":8,"max_speed_kbps":0,"resume_on_start":"yes"})", defaults},
      {R"({"max_connections":8,"max_speed_kbps":0,"max_auto_resume":-1})", defaults},
      {R"({"max_connections":8,"max_connections":9,"max_speed_kbps":0})", defaults},
      {R"({"max_connections":8,"max_speed_kbps":0} x)", defaults},
      {"{\"max_connections\":8,\"max_speed_kbps\":0}\0,,,"s, defaults},
      {"\xEF\xBB\xBF{\"max_connections\":8,\"max_speed_kbps\":0}", defaults},
      {"\xff", defaults},
      // Far larger than any settings file: not even read.
      {R"({"max_connections":8,"max_speed_kbps":250})" + std::string(kMaxRecordFileBytes, ' '),
       defaults},
  };
  for (const auto& c : cases) {
    TempDir home;
    write_file(home / "settings.json", c.text);
    // Cutting the text keeps the oversized case from flooding a failure message.
    EXPECT_EQ(load_settings(home.path()), c.expected) << c.text.substr(0, 80);
  }
}

TEST(Settings, FileLayoutAndKeyMatcher) {
  TempDir home;
  save_settings(home.path(), AppSettings{4, 0, std::nullopt, true, 3});
  EXPECT_EQ(read_file(home / "settings.json"),
            "{\n  \"max_connections\": 4,\n  \"max_speed_kbps\": 0,\n  \"interface\": null,\n"
            "  \"resume_on_start\": true,\n  \"max_auto_resume\": 3\n}");
  EXPECT_EQ(match_settings_key("interface"), SettingsKey::interface);
  // Keys match byte for byte, so a capital or a trailing space is refused.
  EXPECT_FALSE(match_settings_key("Interface"));
  EXPECT_FALSE(match_settings_key("max_connections "));
}

}  // namespace
}  // namespace tdm
