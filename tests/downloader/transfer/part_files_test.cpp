#include "downloader/transfer/part_files.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tdm {
namespace {

using test::TempDir;
using test::write_file;

TEST(PartFiles, NamedAfterTheDestination) {
  EXPECT_EQ(part_path("/d/report.pdf", 2), "/d/report.pdf.part2");
  EXPECT_EQ(part_base_name("/d/report.pdf"), "report.pdf");
  EXPECT_EQ(part_base_name("/"), "download");
  EXPECT_EQ(part_base_name(std::filesystem::path("/d/\xff.bin")), "download");
}

TEST(PartsOnDisk, SumsTheExistingParts) {
  TempDir dir;
  write_file(dir / "f.bin.part0", std::string(1 << 20, 'a'));
  write_file(dir / "f.bin.part2", std::string(1 << 20, 'b'));
  EXPECT_EQ(parts_on_disk(dir / "f.bin", 3), 2097152u);
  EXPECT_EQ(parts_on_disk(dir / "f.bin", 0), 0u);
}

}  // namespace
}  // namespace tdm
