/*
 * Checks the commands that hash a finished file again, open its folder and hand out the
 * auto-resume notice. The rehash tests list one entry with a chosen state, stored digest and
 * expected digest, run the command, and compare its result with the entry, the sidecar, the
 * history and the updates caught by the sink. The reveal tests put a shell script in the place of
 * the desktop's opener and read back the arguments it was given.
 */
#include "downloader/manager/rehash_reveal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "downloader/records/atomic_file.h"
#include "downloader/records/persisted_download.h"
#include "downloader/transfer/file_digest.h"
#include "support/entry_fixture.h"
#include "support/manager_fixture.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

constexpr const char* kRight = "the right content";

class RehashTest : public test::ManagerTest {
 protected:
  // The file always holds kRight, so the stored digest decides whether a rehash sees a change and
  // the expected one decides the verdict. The sink is set on the entry so that a test can count
  // the updates sent for it.
  std::shared_ptr<DownloadEntry> put(DownloadState state, std::optional<std::string> stored,
                                     std::optional<std::string> expected) {
    auto e = test::make_entry(manager->data_dir, manager->default_dir, "d1");
    e->app_handle = sink;
    e->state.set(state);
    e->sha256.set(std::move(stored));
    e->expected_sha256 = std::move(expected);
    if (state == DownloadState::failed) e->error.set("falló");
    write_file(e->dest_path, kRight);
    list_entry(e);
    return e;
  }
  std::string right_digest() {
    write_file(home / "probe", kRight);
    return *sha256_file(home / "probe");
  }
};

TEST_F(RehashTest, UnchangedCompletedFileWithoutExpectedDigest) {
  const std::string digest = right_digest();
  auto e = put(DownloadState::completed, digest, std::nullopt);
  Result<RehashResult> result = rehash_download(*manager, "d1");
  ASSERT_TRUE(result) << result.error();
  // With no expected digest there is nothing to judge against, so the verdict is null, not true.
  EXPECT_EQ(dump_compact(to_json_value(*result)),
            "{\"sha256\":\"" + digest + "\",\"hash_valid\":null,\"changed\":false}");
  EXPECT_EQ(e->state.get(), DownloadState::completed);
}

TEST_F(RehashTest, ModifiedCompletedFileStaysCompletedWithANegativeVerdictEverywhere) {
  const std::string digest = right_digest();
  auto e = put(DownloadState::completed, digest, digest);
  // Overwritten after put, so the stored and the expected digest both belong to the old content:
  // the rehash reports a change and a mismatch at once.
  write_file(e->dest_path, "tampered");
  Result<RehashResult> result = rehash_download(*manager, "d1");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->changed);
  EXPECT_EQ(result->hash_valid, false);
  EXPECT_EQ(result->sha256, *sha256_file(e->dest_path));
  // A mismatch found by a rehash shows only in hash_valid; it does not turn a completed download
  // into a failed one.
  EXPECT_EQ(e->state.get(), DownloadState::completed);
  EXPECT_EQ(e->hash_valid.get(), false);
  auto sidecar = persisted_download_from_json(read_file(sidecar_path(e->dest_path)));
  ASSERT_TRUE(sidecar) << sidecar.error();
  EXPECT_EQ(sidecar->sha256, result->sha256);
  EXPECT_EQ(sidecar->hash_valid, false);
  ASSERT_EQ(manager->history.lock()->size(), 1u);
  EXPECT_EQ(manager->history.lock()->front().sha256, result->sha256);
  EXPECT_EQ(manager->history.lock()->front().hash_valid, false);
  ASSERT_EQ(sink->updates_of("d1").size(), 1u);
  EXPECT_EQ(sink->updates_of("d1")[0]["hash_valid"], false);
}

TEST_F(RehashTest, RepairedFailedDownloadBecomesCompletedAndExpectedDigestIsNormalised) {
  const std::string digest = right_digest();
  std::string shouted = digest;
  for (char& c : shouted) c = static_cast<char>(toupper(c));
  // The stored digest differs from the file's, which makes the result a change. The expected one
  // matches only once its surrounding whitespace is cut and its letter case is ignored.
  auto e = put(DownloadState::failed, std::string(64, '0'), " \t" + shouted + "\n");
  Result<RehashResult> result = rehash_download(*manager, "d1");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->hash_valid, true);
  EXPECT_TRUE(result->changed);
  EXPECT_EQ(e->state.get(), DownloadState::completed);
  EXPECT_EQ(e->error.get(), std::nullopt);
  EXPECT_EQ(sink->updates_of("d1").back()["state"], "completed");
}

TEST_F(RehashTest, FailedDownloadNeverHashedBeforeStaysFailed) {
  const std::string digest = right_digest();
  // The only setup difference that matters from the test above is the missing stored digest. The
  // file matches and its new digest is kept, yet the state stays failed.
  auto e = put(DownloadState::failed, std::nullopt, digest);
  Result<RehashResult> result = rehash_download(*manager, "d1");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->hash_valid, true);
  EXPECT_TRUE(result->changed);
  EXPECT_EQ(e->state.get(), DownloadState::failed);
  EXPECT_EQ(e->sha256.get(), digest);
}

TEST_F(RehashTest, RefusalsChangeNothing) {
  for (DownloadState state : {DownloadState::queued, DownloadState::running}) {
    // Both rounds use the id d1, so the entry of the round before has to go first.
    manager->downloads.lock()->clear();
    put(state, std::nullopt, std::nullopt);
    EXPECT_EQ(rehash_download(*manager, "d1").error(),
              "la descarga está activa; espera a que termine");
  }
  manager->downloads.lock()->clear();
  auto e = put(DownloadState::completed, std::string("old"), std::nullopt);
  // With the file gone there is nothing to hash. The stored digest must survive, and neither a
  // sidecar nor an update may appear.
  fs::remove(e->dest_path);
  EXPECT_EQ(rehash_download(*manager, "d1").error(),
            "no se pudo leer el archivo en disco (¿fue movido o eliminado?)");
  EXPECT_EQ(e->sha256.get(), "old");
  EXPECT_FALSE(fs::exists(sidecar_path(e->dest_path)));
  EXPECT_EQ(sink->size(), 0u);
  EXPECT_EQ(rehash_download(*manager, "nope").error(), "descarga no encontrada");
}

// A stand-in for the desktop's opener: it writes its process id and its arguments, one a line.
class RevealTest : public test::ManagerTest {
 protected:
  // The script writes to a temporary name and renames it at the end, so the file that opened()
  // waits for is complete as soon as it exists.
  RevealTest() {
    write_file(opener, "#!/bin/sh\n{ echo $$; for a in \"$@\"; do echo \"$a\"; done; } > " +
                           (home / "opened.tmp").string() + "\nmv " +
                           (home / "opened.tmp").string() + " " + (home / "opened").string() +
                           "\n");
    fs::permissions(opener, fs::perms::owner_all);
  }
  void put(const fs::path& dest) {
    auto e = test::make_entry(manager->data_dir, manager->default_dir, "d1");
    e->dest_path = dest;
    // A test may put d1 twice with different destinations, so the paths reserved for the earlier
    // one are dropped.
    manager->reserved_paths.lock()->clear();
    list_entry(e);
  }
  // The opener's process id and arguments, once it has run.
  std::vector<std::string> opened() {
    if (!test::wait_for([&] { return fs::exists(home / "opened"); }, 20s)) {
      ADD_FAILURE() << "the opener did not run";
      return {};
    }
    std::vector<std::string> lines;
    std::istringstream in(read_file(home / "opened"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Removed so that the next call waits for a new run and does not read the old result again.
    fs::remove(home / "opened");
    return lines;
  }
  fs::path opener = home / "opener";
};

TEST_F(RevealTest, OpensTheFolderAsOneAbsoluteArgumentAndLeavesNoZombie) {
  fs::create_directories(home / "dl");
  put(home / "dl" / "file.bin");
  ASSERT_TRUE(reveal_in_finder(*manager, "d1", opener.string()));
  std::vector<std::string> lines = opened();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], (home / "dl").string());
  // A finished process keeps its /proc folder until its parent waits for it, so the folder going
  // away shows that the opener was reaped.
  const fs::path proc = "/proc/" + lines[0];
  EXPECT_TRUE(test::wait_for([&] { return !fs::exists(proc); }, 20s))
      << "the finished opener was not reaped: " << read_file(proc / "stat");

  // A relative folder that looks like an option is handed over as an absolute path.
  const fs::path option_like = fs::current_path() / "-n";
  fs::create_directory(option_like);
  put("-n/file.bin");
  ASSERT_TRUE(reveal_in_finder(*manager, "d1", opener.string()));
  lines = opened();
  // Cleaned up before the assertions, since a failing ASSERT leaves the test and the folder would
  // stay in the working directory.
  fs::remove_all(option_like);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], option_like.string());
}

TEST_F(RevealTest, AProgramThatCannotStartIsReported) {
  put(home / "file.bin");
  // A program that cannot be started must come back as an error with the system's own reason, not
  // be lost in the child process.
  EXPECT_EQ(reveal_in_finder(*manager, "d1", (home / "missing-opener").string()).error(),
            "no se pudo abrir la carpeta: No such file or directory");
  EXPECT_EQ(reveal_in_finder(*manager, "nope", opener.string()).error(), "descarga no encontrada");
}

TEST_F(RevealTest, AutoResumeNoticeIsHandedOutOnce) {
  *manager->auto_resume_notice.lock() = {"a.iso", "b.zip", "c.bin"};
  EXPECT_EQ(take_auto_resume_notice(*manager),
            (std::vector<std::string>{"a.iso", "b.zip", "c.bin"}));
  EXPECT_TRUE(take_auto_resume_notice(*manager).empty());
}

}  // namespace
}  // namespace tdm
