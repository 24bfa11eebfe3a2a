/*
 * Covers small helpers that look up a download, choose its network interfaces, recognise FTP
 * addresses, add up partial files and tidy a destination path. The tests share no state: those
 * that need a manager or an entry build one in a temporary folder. For interfaces, an empty
 * request falls back to the setting, while an empty bound list is final.
 */
#include "downloader/records/download_helpers.h"

#include <gtest/gtest.h>

#include "support/entry_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using test::TempDir;
using test::write_file;

TEST(FindDownload, UnknownIdIsRefused) {
  TempDir home;
  auto manager = test::make_manager(home.path());
  auto e = test::make_entry(manager->data_dir, manager->default_dir, "known");
  manager->downloads.lock()->emplace("known", e);
  EXPECT_EQ(find_download(*manager, "known").value(), e);
  auto missing = find_download(*manager, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "descarga no encontrada");
}

TEST(EffectiveInterfaces, TrimsDropsBlanksAndFallsBackToTheSetting) {
  TempDir home;
  auto manager = test::make_manager(home.path());
  manager->settings.write()->interface = " eth0 ";
  // Both requested names are blank once trimmed, so the setting applies, itself trimmed to eth0.
  EXPECT_EQ(effective_interfaces(*manager, {" ", ""}), std::vector<std::string>{"eth0"});
  // Repeated names stay; nothing is merged.
  EXPECT_EQ(effective_interfaces(*manager, {" eth0 ", "eth0"}),
            (std::vector<std::string>{"eth0", "eth0"}));
  manager->settings.write()->interface = "  ";
  EXPECT_TRUE(effective_interfaces(*manager, {}).empty());
}

TEST(IsFtpUrl, SchemeInAnyCaseNothingTrimmed) {
  EXPECT_TRUE(is_ftp_url("ftp://h/f"));
  EXPECT_TRUE(is_ftp_url("FTPS://h/f"));
  EXPECT_FALSE(is_ftp_url(" ftp://h/f"));
  EXPECT_FALSE(is_ftp_url("http://h/ftp://"));
}

TEST(CurrentInterfaces, BoundListWinsEvenWhenEmpty) {
  TempDir home;
  auto e = test::make_entry(home / "d", home / "dl", "x");
  e->interfaces = {"eth0"};
  EXPECT_EQ(current_interfaces(*e), std::vector<std::string>{"eth0"});
  // An empty bound list still counts as set, so it hides the requested eth0 that was returned
  // above.
  e->bound_ifaces.set(std::vector<std::string>{});
  EXPECT_TRUE(current_interfaces(*e).empty());
}

TEST(PartsOnDisk, SumsTheExistingParts) {
  TempDir dir;
  write_file(dir / "f.bin.part0", std::string(1 << 20, 'a'));
  write_file(dir / "f.bin.part2", std::string(1 << 20, 'b'));
  // Part 1 is missing and adds nothing: 2 x 1048576 = 2097152. With a count of 0 the parts present
  // are not added.
  EXPECT_EQ(parts_on_disk(dir / "f.bin", "f.bin", 3), 2097152u);
  EXPECT_EQ(parts_on_disk(dir / "f.bin", "f.bin", 0), 0u);
}

TEST(NormalizeDestPath, FoldsAFolderNamedLikeItsFile) {
  EXPECT_EQ(normalize_dest_path("/home/u/Downloads/report/report"), "/home/u/Downloads/report");
  EXPECT_EQ(normalize_dest_path("/home/u/Downloads/report.pdf"), "/home/u/Downloads/report.pdf");
  EXPECT_EQ(normalize_dest_path("report"), "report");
  EXPECT_EQ(normalize_dest_path("/report"), "/report");
  // The folder and file names are equal here but not valid UTF-8, and the path is left as it is.
  EXPECT_EQ(normalize_dest_path("/a/\xff/\xff"), "/a/\xff/\xff");
}

}  // namespace
}  // namespace tdm
