/*
 * Checks that text holding a NUL byte is refused as a path, while ordinary text, non-ASCII letters
 * included, passes.
 */
#include "core/path_text.h"

#include <gtest/gtest.h>

namespace tdm {
namespace {

TEST(PathText, RefusesTextHoldingNul) {
  using namespace std::string_literals;
  EXPECT_TRUE(check_path_text("/home/u/Descargas/año.iso"));
  EXPECT_EQ(path_from_text("dl/disk.img").value(), std::filesystem::path("dl/disk.img"));
  // Without the s suffix the first two would arrive as plain /d/file.iso.
  for (const std::string& text : {"/d/file.iso\0"s, "/d/file.iso\0.tovrin.json"s, "\0"s}) {
    EXPECT_EQ(check_path_text(text).error(), "la ruta contiene un carácter nulo");
    EXPECT_FALSE(path_from_text(text));
  }
}

}  // namespace
}  // namespace tdm
