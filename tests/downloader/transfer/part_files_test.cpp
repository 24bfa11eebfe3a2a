#include "downloader/transfer/part_files.h"

#include <gtest/gtest.h>

#include <vector>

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

// What a join that could not end leaves: part 0 holding the whole file (or more, when a join was
// repeated onto it), the other parts beside it. The bytes held never exceed the total.
TEST(HeldInParts, CountsAJoinedPartZeroAsTheWholeFile) {
  constexpr std::uint64_t kTotal = 400;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;  // of parts 0, 1, ...; 0: no such part
    std::uint64_t held;
  };
  const std::vector<Case> cases = {
      {"parts of their segments", {100, 100, 0, 40}, 240},
      {"part 0 joined, every leftover beside it", {400, 100, 100, 100}, 400},
      {"part 0 joined, the leftovers gone", {400, 0, 0, 0}, 400},
      {"part 0 joined twice over", {700, 100, 100, 100}, 400},
      {"part 0 cut off midway through a join", {200, 100, 100, 100}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      if (c.sizes[i] != 0) write_file(part_path(dir / "f.bin", i), std::string(c.sizes[i], 'a'));
    }
    EXPECT_EQ(held_in_parts(dir / "f.bin", c.sizes.size(), kTotal), c.held);
  }
}

}  // namespace
}  // namespace tdm
