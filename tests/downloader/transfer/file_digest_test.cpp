/*
 * Runs sha256_file over temporary files filled with one repeated letter and compares the
 * lower-case hex text it returns, then checks that a path with no file to read gives an empty
 * result.
 */
#include "downloader/transfer/file_digest.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tdm {
namespace {

using test::TempDir;
using test::write_file;

// Expected values from coreutils' sha256sum over the same bytes.
TEST(Sha256File, KnownDigestsAroundTheBlockSize) {
  TempDir dir;
  // 262144 is 256 * 1024, so the sizes cover no data, exactly that many bytes, and one byte more.
  struct Case {
    std::size_t size;
    const char* digest;
  } cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {262144, "dd3dde87623d9a6b354c68c943d189c89c63652d945e7bbdf0986cae91a49521"},
      {262145, "c592f4a6b099700b5050ce8bc67367f0c8f44810203124e86405c3e7b6f1a2ba"},
  };
  for (const auto& c : cases) {
    auto path = dir / ("f" + std::to_string(c.size));
    write_file(path, std::string(c.size, 'a'));
    auto digest = sha256_file(path);
    ASSERT_TRUE(digest) << c.size;
    EXPECT_EQ(*digest, c.digest) << c.size;
  }
}

TEST(Sha256File, MissingFileOrFolderGivesNone) {
  TempDir dir;
  EXPECT_FALSE(sha256_file(dir / "missing"));
  EXPECT_FALSE(sha256_file(dir.path()));
}

}  // namespace
}  // namespace tdm
