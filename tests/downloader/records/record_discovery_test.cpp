// Finding records on disk: the data folder's record files and the sidecars of completed
// downloads under the download folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "downloader/records/atomic_file.h"
#include "downloader/records/persisted_loader.h"
#include "downloader/records/record_file_read.h"
#include "downloader/records/sidecar_scan.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using test::TempDir;
using test::write_file;

PersistedDownload record(const std::string& id, const std::string& state) {
  PersistedDownload r;
  r.id = id;
  r.url = "u";
  r.filename = "f";
  r.dest_path = "/d/f";
  r.segments = 1;
  r.state = state;
  return r;
}

std::vector<std::string> ids(const std::vector<PersistedDownload>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LoadPersisted, ReadsOnlyRecordFiles) {
  TempDir data;
  save_json(data / "other.json", record("abc", "completed"));
  save_json(data / "x.JSON", record("upper", "paused"));
  save_json(data / "settings.json", record("settings", "paused"));
  save_json(data / "history.json", record("history", "paused"));
  save_json(data / "sub/inner.json", record("inner", "paused"));
  write_file(data / "notes.txt", "hello");
  write_file(data / "broken.json", "{not json");
  write_file(data / ".json", "{}");
  EXPECT_EQ(ids(load_persisted(data.path())), std::vector<std::string>{"abc"});
  EXPECT_TRUE(load_persisted(data / "missing").empty());
}

// Files that are no record a download could have left: larger than any record, not regular
// files (a pipe would block the start-up, a device would never end), or a record naming a path
// with a NUL in it or an impossible number of segments. Each is skipped, and the rest still read.
TEST(RecordDiscovery, SkipsWhatNoDownloadCouldHaveLeft) {
  TempDir root;
  const fs::path data = root / "data", dl = root / "dl";
  // A record padded with white space to `size` bytes.
  auto padded = [](const std::string& id, std::uint64_t size) {
    std::string text = persisted_download_to_json(record(id, "completed"));
    text.resize(size, ' ');
    return text;
  };
  auto planted = [](const std::string& id, const std::string& dest_path, std::uint64_t segments) {
    PersistedDownload r = record(id, "completed");
    r.dest_path = dest_path;
    r.segments = segments;
    return r;
  };
  for (const fs::path& folder : {data, dl}) {
    auto named = [&](const std::string& stem) {
      return folder == data ? data / (stem + ".json") : dl / (stem + ".iso.tovrin.json");
    };
    save_json(named("a"), record("ok", "completed"));
    write_file(named("huge"), padded("huge", kMaxRecordFileBytes + 1));
    ASSERT_EQ(::mkfifo(named("pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", named("zero"));
    save_json(named("nul"), planted("nul", "/d/file.iso" + std::string(1, '\0'), 1));
    save_json(named("segments"), planted("segments", "/d/f", 18446744073709551615ull));
  }
  // At the limit it is still a record.
  write_file(data / "big.json", padded("big", kMaxRecordFileBytes));
  EXPECT_EQ(ids(load_persisted(data)), (std::vector<std::string>{"big", "ok"}));
  EXPECT_EQ(ids(scan_sidecars(dl)), std::vector<std::string>{"ok"});
}

TEST(ScanSidecars, FindsCompletedSidecarsAtAnyDepthWithoutLooping) {
  TempDir root;
  fs::path dl = root / "Downloads";
  save_json(dl / "a.iso.tovrin.json", record("top", "completed"));
  save_json(dl / "x/y/z/b.iso.tovrin.json", record("deep", "completed"));
  save_json(dl / "failed.tovrin.json", record("failed", "failed"));
  save_json(dl / "paused.tovrin.json", record("paused", "paused"));
  save_json(dl / ".tovrin.json", record("bare", "completed"));
  save_json(root / "elsewhere/c.tovrin.json", record("elsewhere", "completed"));
  // A folder named like a sidecar is walked into, and a link back up does not loop.
  save_json(dl / "dir.tovrin.json/inside.tovrin.json", record("inside", "completed"));
  fs::create_directory_symlink(dl, dl / "x/loop");
  EXPECT_EQ(ids(scan_sidecars(dl)), (std::vector<std::string>{"bare", "deep", "inside", "top"}));
  EXPECT_TRUE(scan_sidecars(root / "missing").empty());
}

}  // namespace
}  // namespace tdm
