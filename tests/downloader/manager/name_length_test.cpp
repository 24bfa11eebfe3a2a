// Fitting a name into a number of bytes: the stem gives way, the tag and the extension stay, and
// no UTF-8 character is cut in half.
#include "downloader/manager/name_length.h"

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "downloader/manager/ownership.h"

namespace tdm {
namespace {

TEST(FittedName, ShortensTheStemOnly) {
  struct Case {
    std::string stem;
    std::string tag;
    std::optional<std::string> ext;
    std::size_t most;
    std::string fitted;
  };
  const Case cases[] = {
      {"short", "", "bin", 20, "short.bin"},
      {"short", " (3)", "bin", 20, "short (3).bin"},
      {"abcdefghijklmnopqrstuvwxyz", "", "bin", 20, "abcdefghijklmnop.bin"},
      {"abcdefghijklmnopqrstuvwxyz", " (1)", "bin", 20, "abcdefghijkl (1).bin"},
      {"abcdefghijklmnopqrstuvwxyz", " (nuevo)", std::nullopt, 20, "abcdefghijkl (nuevo)"},
      {"abcdefghijklmnopqrstuvwxyz", "", "tar.gz", 20, "abcdefghijklm.tar.gz"},
      // 2-, 3- and 4-byte characters: the one the cut would split is left out whole.
      {"ééééééééééé", "", "bin", 20, "éééééééé.bin"},
      {"a€€€€€€", "", "bin", 20, "a€€€€€.bin"},
      {"😀😀😀😀😀", "", "bin", 19, "😀😀😀.bin"},
      {"😀😀😀😀😀", " (1)", "bin", 20, "😀😀😀 (1).bin"},
      // An extension that leaves no character of stem is shortened with the rest.
      {"a", "", std::string(30, 'x'), 20, "a." + std::string(18, 'x')},
      {"a", " (2)", std::string(30, 'x'), 20, "a." + std::string(14, 'x') + " (2)"},
  };
  for (const Case& c : cases) {
    const std::string fitted = fitted_name(c.stem, c.tag, c.ext, c.most);
    EXPECT_EQ(fitted, c.fitted) << c.stem << c.tag << "." << c.ext.value_or("");
    EXPECT_LE(fitted.size(), c.most) << fitted;
    EXPECT_TRUE(is_valid_utf8(fitted)) << fitted;
  }
}

// The longest name is the one whose every file beside it (the sidecar's temporary file being the
// longest of them) still fits 255 bytes.
TEST(MostNameBytes, LeavesRoomForEveryFileBesideIt) {
  for (std::uint64_t parts : {1u, 16u, 40u}) {
    const std::size_t most = most_name_bytes(parts);
    const std::string name(most, 'n');
    std::size_t longest = 0;
    for (const std::filesystem::path& file : owned_files("/d/" + name, parts)) {
      longest = std::max(longest, file.filename().native().size());
    }
    EXPECT_EQ(longest, kMostNameBytes) << parts << " parts";
  }
}

}  // namespace
}  // namespace tdm
