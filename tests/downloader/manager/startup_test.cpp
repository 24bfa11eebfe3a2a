/*
 * Checks how a manager comes up from a home folder, and how that folder is found. The start tests
 * pass a temporary folder to start_manager, so they do not depend on HOME; only the home_folder
 * test changes that variable, under a guard that restores it. A first start and starts with a
 * prepared settings.json are both covered.
 */
#include "downloader/manager/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "downloader/transfer/speed_limiter.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Sets HOME for one test and puts the old value back.
class HomeVariable {
 public:
  // Only saves the value; an unset HOME leaves saved_ empty, which the destructor tells apart from
  // an empty text.
  HomeVariable() {
    if (const char* old = getenv("HOME")) saved_ = old;
  }
  ~HomeVariable() {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(HomeFolder, FromHomeOrTheCurrentFolder) {
  // Must come before the first setenv, or it would save the test's own value.
  HomeVariable keep;
  setenv("HOME", "/home/ana", 1);
  EXPECT_EQ(home_folder(), fs::path("/home/ana"));
  unsetenv("HOME");
  EXPECT_EQ(home_folder(), fs::path("."));
  // The byte 0xff never occurs in UTF-8, so this HOME is passed over like a missing one.
  setenv("HOME", "/home/\xff", 1);
  EXPECT_EQ(home_folder(), fs::path("."));
}

TEST(StartManager, FirstStartWritesOnlyAnEmptyHistory) {
  TempDir home;
  auto manager = start_manager(home.path());
  EXPECT_EQ(manager->data_dir, home / ".tovrin-downloads");
  EXPECT_EQ(manager->default_dir, home / "Downloads");
  // The download folder is named but not created yet.
  EXPECT_FALSE(fs::exists(home / "Downloads"));
  std::vector<std::string> files;
  for (const auto& item : fs::directory_iterator(manager->data_dir)) {
    files.push_back(item.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"history.json"});
  EXPECT_EQ(read_file(manager->data_dir / "history.json"), "[]");
  EXPECT_TRUE(manager->downloads.lock()->empty());
  EXPECT_FALSE(manager->proxy.get());
  EXPECT_EQ(manager->settings.get(), AppSettings{});
  EXPECT_EQ(manager->limiter->rate_bps.load(), 0u);
}

TEST(StartManager, SettingsAreUsedUnclampedOrReplacedByDefaults) {
  struct Case {
    std::string text;
    AppSettings want;
  };
  // Forty is above the 16 that set_settings allows, yet a start takes it as written.
  AppSettings wide;
  wide.max_connections = 40;
  wide.max_speed_kbps = 250;
  const Case cases[] = {
      {R"({"max_connections":40,"max_speed_kbps":250})", wide},
      {"{}", AppSettings{}},
      {R"({"max_connections":40,"max_speed_kbps":250} trailing)", AppSettings{}},
  };
  for (const Case& c : cases) {
    TempDir home;
    write_file(home / ".tovrin-downloads" / "settings.json", c.text);
    auto manager = start_manager(home.path());
    EXPECT_EQ(manager->settings.get(), c.want) << c.text;
    EXPECT_EQ(manager->limiter->rate_bps.load(), c.want.max_speed_kbps * 1000) << c.text;
    // Starting reads the file without rewriting it, even when its text was rejected.
    EXPECT_EQ(read_file(home / ".tovrin-downloads" / "settings.json"), c.text);
  }
}

}  // namespace
}  // namespace tdm
