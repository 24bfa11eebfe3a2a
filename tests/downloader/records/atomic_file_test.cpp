/*
 * Exercises write_atomic and the path helpers around it in real temporary folders. New content
 * goes to the name json_tmp_path gives and then replaces the target, so the tests look at both
 * names: the target must hold complete old or new content. Failures are provoked with real
 * obstacles, such as a folder in the way, a full device or a full file system. delete_persisted is
 * covered too, including that it leaves the downloaded file alone.
 */
#include "downloader/records/atomic_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "core/json_reader.h"
#include "support/entry_fixture.h"
#include "support/peers/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(AtomicFile, TemporaryAndSidecarNames) {
  // The temporary name swaps the last extension for .json.tmp, so disk.img gives disk.json.tmp. A
  // name without an extension, such as README or .hidden, gets it appended.
  struct Case {
    fs::path in, tmp;
  } tmp_cases[] = {
      {"/d/history.json", "/d/history.json.tmp"},
      {"/d/abc.json", "/d/abc.json.tmp"},
      {"/d/archive.tar.gz.tovrin.json", "/d/archive.tar.gz.tovrin.json.tmp"},
      {"/d/README", "/d/README.json.tmp"},
      {"/d/.hidden", "/d/.hidden.json.tmp"},
      {"disk.img", "disk.json.tmp"},
  };
  for (const auto& c : tmp_cases) EXPECT_EQ(json_tmp_path(c.in), c.tmp) << c.in;

  // The sidecar ending is appended to the full file name instead, so archive.tar.gz keeps both its
  // extensions.
  struct SidecarCase {
    fs::path dest, sidecar;
  } sidecar_cases[] = {
      {"/data/iso/disk.img", "/data/iso/disk.img.tovrin.json"},
      {"archive.tar.gz", "archive.tar.gz.tovrin.json"},
      {"README", "README.tovrin.json"},
      {".hidden", ".hidden.tovrin.json"},
      {"dl/disk.img", "dl/disk.img.tovrin.json"},
  };
  for (const auto& c : sidecar_cases) EXPECT_EQ(sidecar_path(c.dest), c.sidecar) << c.dest;
}

TEST(AtomicFile, CreatesMissingFoldersAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir / "a/b/.tovrin-downloads/history.json";
  write_atomic(target, "[]");
  EXPECT_EQ(read_file(target), "[]");
  EXPECT_FALSE(fs::exists(json_tmp_path(target)));
}

TEST(AtomicFile, StaleTemporaryIsOverwritten) {
  TempDir dir;
  fs::path target = dir / "history.json";
  // Half a record, as an interrupted write would leave it. It must be replaced, not appended to or
  // taken for a lock.
  write_file(json_tmp_path(target), "[{\"half");
  write_atomic(target, "[1]");
  EXPECT_EQ(read_file(target), "[1]");
  EXPECT_FALSE(fs::exists(json_tmp_path(target)));
}

TEST(AtomicFile, FailedTemporaryWriteKeepsTheTarget) {
  TempDir dir;
  fs::path target = dir / "settings.json";
  write_file(target, "old");
  // A folder where the temporary file must go makes its creation fail (even for root).
  fs::create_directory(json_tmp_path(target));
  write_atomic(target, "new");
  EXPECT_EQ(read_file(target), "old");
}

TEST(AtomicFile, FullDiskKeepsTheTargetAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir / "history.json";
  write_file(target, "[]");
  // The temporary file's writes land on a device that is always full.
  fs::create_symlink("/dev/full", json_tmp_path(target));
  write_atomic(target, "[1,2,3]");
  EXPECT_EQ(read_file(target), "[]");
  // symlink_status looks at the link itself; a plain exists would follow it to /dev/full, which is
  // there whether or not the link was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(json_tmp_path(target))));
}

// On a file system that is really full (a small tmpfs filled up), the write fails with the
// system's own reason, which the messages of a kept record show, and leaves nothing behind.
TEST(AtomicFile, AFullFileSystemIsToldInTheSystemsWords) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  const fs::path place = dir / "small";
  fs::create_directory(place);
  if (test::run_command({test::require_program("mount"), "-t", "tmpfs", "-o", "size=64k", "tmpfs",
                         place.string()}) != 0) {
    GTEST_SKIP() << "a tmpfs could not be mounted here";
  }
  {
    // Leaving this block closes the stream, so its buffered bytes are pushed out before the record
    // is written.
    std::ofstream filler(place / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Up to 64 blocks of 4096 bytes make 256 KiB, four times the size of the tmpfs, so the loop
    // ends on a failed write.
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  const fs::path target = place / "f.bin.tovrin.json";
  const Status written = write_atomic_status(target, std::string(8192, '{'));
  const std::string why = written ? "" : written.error();
  // The mount must be gone before TempDir goes out of scope, since a folder in use as a mount
  // point cannot be removed.
  test::run_command({test::require_program("umount"), place.string()});
  EXPECT_EQ(why, "No space left on device");
}

TEST(AtomicFile, PathsHoldingNulNeverReachTheFileSystem) {
  using namespace std::string_literals;
  TempDir dir;
  // Cut at the NUL, these paths would name the downloaded file itself.
  const fs::path file = dir / "file.iso";
  write_file(file, "payload");
  write_atomic(sidecar_path(dir.path().native() + "/file.iso\0"s), "{}");
  save_json(fs::path(file.native() + "\0.json"s), PersistedDownload{});
  auto entry = test::make_entry(dir / "data", dir.path(), "id1");
  entry->dest_path = dir.path().native() + "/file.iso\0"s;
  delete_persisted(*entry, entry->dest_path);
  EXPECT_EQ(read_file(file), "payload");
  // A count of one means that just file.iso is there: no temporary, no sidecar and no data folder
  // was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, FolderAtTheTargetStaysAndTemporaryRemains) {
  TempDir dir;
  fs::path target = dir / "x.json";
  fs::create_directory(target);
  write_atomic(target, "{}");
  EXPECT_TRUE(fs::is_directory(target));
  // The temporary was written in full and only its move onto a folder failed, so the new content
  // is still on disk.
  EXPECT_EQ(read_file(json_tmp_path(target)), "{}");
}

TEST(AtomicFile, ConcurrentWritersOfOneTargetNeverMixTheirBytes) {
  TempDir dir;
  fs::path target = dir / "rec.json";
  std::vector<std::thread> writers;
  std::atomic<bool> bad_read{false};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      // Different lengths make an interleaving visible as broken JSON.
      std::string body = "{\"writer\":" + std::to_string(t) + ",\"pad\":\"" +
                         std::string(1000 + t * 5000, 'a' + t) + "\"}";
      for (int i = 0; i < 40; ++i) {
        write_atomic(target, body);
        // This thread has already written once, so the target exists, and whichever writer's
        // content is read must be one complete document.
        if (!parse_json_strict(read_file(target))) bad_read = true;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_FALSE(bad_read);
  EXPECT_TRUE(parse_json_strict(read_file(target)));
  EXPECT_FALSE(fs::exists(json_tmp_path(target)));
}

TEST(DeletePersisted, RemovesRecordAndSidecarEvenWhenOneIsMissing) {
  TempDir dir;
  auto entry = test::make_entry(dir / "data", dir / "dl", "id1");
  // Just the sidecar is written, so the record file is the missing one.
  write_file(sidecar_path(entry->dest_path), "{}");
  write_file(entry->dest_path, "payload");
  delete_persisted(*entry, entry->dest_path);
  EXPECT_FALSE(fs::exists(sidecar_path(entry->dest_path)));
  EXPECT_TRUE(fs::exists(entry->dest_path));
}

}  // namespace
}  // namespace tdm
