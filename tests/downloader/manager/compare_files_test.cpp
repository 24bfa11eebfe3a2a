/*
 * Checks the comparison of two files by digest: both paths are trimmed, both must lead to regular
 * files, and equal SHA-256 digests make them identical. A fixture lays out equal, changed, empty,
 * linked and missing files in a temporary folder. The first tests use the real hasher and fix the
 * result, its JSON form and the order of the errors. The later ones pass in a hasher of their own,
 * to fake an unreadable file and to see whether both digests run together.
 */
#include "downloader/manager/compare_files.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/utf8.h"
#include "downloader/transfer/file_digest.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using test::TempDir;
using test::write_file;

// SHA-256 of zero bytes, the digest that a file of size 0 must give.
constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class CompareFilesTest : public ::testing::Test {
 protected:
  CompareFilesTest() {
    write_file(dir / "a.bin", test::pattern_bytes(300000));
    write_file(dir / "copy.bin", test::pattern_bytes(300000));
    std::string changed = test::pattern_bytes(300000);
    // One flipped bit in the middle leaves the size at 300000, so only the digest can tell this
    // file from a.bin.
    changed[150000] ^= 1;
    write_file(dir / "changed.bin", changed);
    write_file(dir / "empty", "");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "a.bin", dir / "link");
    fs::create_symlink(dir / "gone", dir / "dangling");
  }
  std::string p(const char* name) { return (dir / name).string(); }
  TempDir dir;
};

TEST_F(CompareFilesTest, DigestsDecideAndPathsAreTrimmed) {
  struct Case {
    std::string a, b;
    bool identical;
  };
  // The link is followed to its target. Trimming covers the no-break space U+00A0 as well as ASCII
  // white space.
  const Case cases[] = {
      {p("a.bin"), p("a.bin"), true},
      {p("a.bin"), p("copy.bin"), true},
      {p("a.bin"), p("changed.bin"), false},
      {p("link"), p("copy.bin"), true},
      {" \n" + p("a.bin") + "\t ", "\u00a0" + p("copy.bin") + "\n", true},
  };
  for (const Case& c : cases) {
    Result<CompareResult> result = compare_files(c.a, c.b);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->identical, c.identical) << c.a << " " << c.b;
    EXPECT_EQ(result->a_size, 300000u);
    EXPECT_EQ(result->b_size, 300000u);
    // Side A is a.bin or the link to it in every row, so one digest fits them all.
    EXPECT_EQ(result->a_sha256, sha256_file(dir / "a.bin"));
    // The reported path is the trimmed text, not the resolved file: in the link row it still ends
    // in "link".
    EXPECT_EQ(result->a_path, std::string(trim(c.a)));
    EXPECT_EQ(result->b_path, std::string(trim(c.b)));
  }
  Result<CompareResult> empty = compare_files(p("empty"), p("empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->a_size, 0u);
  EXPECT_EQ(empty->a_sha256, kEmptyDigest);
  // The whole text is compared, which fixes the key order too. The paths go through the JSON
  // writer so that any character needing an escape is expected escaped.
  EXPECT_EQ(dump_compact(to_json_value(*empty)),
            "{\"a_path\":" + dump_compact(OrderedJson(p("empty"))) +
                ",\"b_path\":" + dump_compact(OrderedJson(p("empty"))) +
                ",\"a_size\":0,\"b_size\":0,\"a_sha256\":\"" + kEmptyDigest + "\",\"b_sha256\":\"" +
                kEmptyDigest + "\",\"identical\":true}");
}

TEST_F(CompareFilesTest, MetadataAndKindErrorsComeInOrder) {
  struct Case {
    // These are std::string because two rows carry a NUL byte, at which a C string would end.
    std::string a, b, error;
  };
  // Both paths are looked up before either kind is checked: a folder with a missing B reports that
  // B cannot be read, not that A is no file. Between two errors of the same step A comes first.
  // /dev/null exists but is not a regular file.
  const Case cases[] = {
      {p("folder"), p("a.bin"), "A no es un archivo"},
      {p("a.bin"), p("folder"), "B no es un archivo"},
      {p("folder"), p("missing"), "no se pudo leer B: No such file or directory"},
      {p("missing"), p("folder"), "no se pudo leer A: No such file or directory"},
      {p("dangling"), p("a.bin"), "no se pudo leer A: No such file or directory"},
      {p("a.bin"), p("dangling"), "no se pudo leer B: No such file or directory"},
      {"/dev/null", p("a.bin"), "A no es un archivo"},
      {p("a.bin") + std::string("\0x", 2), p("a.bin"), "la ruta A contiene un carácter nulo"},
      {p("a.bin"), std::string("\0", 1) + p("a.bin"), "la ruta B contiene un carácter nulo"},
  };
  for (const Case& c : cases) {
    Result<CompareResult> result = compare_files(c.a, c.b);
    ASSERT_FALSE(result) << c.a << " " << c.b;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(CompareFilesTest, AFileThatCannotBeReadHasNoDigestAndIsNotIdentical) {
  // Both sides name a.bin, so both digests are absent. Two empty optionals compare equal in C++,
  // yet the result must not be identical.
  FileHasher unreadable_a = [&](const fs::path& path) -> std::optional<std::string> {
    if (path == dir / "a.bin") return std::nullopt;
    return sha256_file(path);
  };
  Result<CompareResult> result = compare_files(p("a.bin"), p("a.bin"), unreadable_a);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->a_sha256, std::nullopt);
  EXPECT_FALSE(result->identical);
}

// Each digest waits until the other one has started: run one after the other they would never
// meet, and the first would give up at its deadline.
TEST_F(CompareFilesTest, TheTwoDigestsRunAtTheSameTime) {
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  bool met = true;
  FileHasher meeting = [&](const fs::path& path) {
    std::unique_lock lock(mutex);
    ++started;
    cv.notify_all();
    // Waiting releases the mutex, so the other hasher can enter and raise `started` to 2. The
    // deadline turns a serial implementation into a failed test instead of a hang.
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == 2; })) met = false;
    // The real hashing happens outside the lock, or the two digests would run in turn.
    lock.unlock();
    return sha256_file(path);
  };
  Result<CompareResult> result = compare_files(p("a.bin"), p("copy.bin"), meeting);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(met) << "the second digest did not start while the first was running";
  EXPECT_TRUE(result->identical);
}

}  // namespace
}  // namespace tdm
