/*
 * Tests the list of past downloads: its JSON form, how it is loaded at start and how one entry is
 * recorded in it. load_history takes a readable history.json as it stands and creates an empty one
 * on first start. A damaged one is rebuilt from record files in the data folder and sidecars under
 * the download folder, then written back. record_history updates the manager's list and the file
 * together, so the tests look at the bytes on disk as well as the list.
 */
#include "downloader/records/history.h"

#include <gtest/gtest.h>

#include "downloader/records/atomic_file.h"
#include "downloader/records/record_file_read.h"
#include "support/entry_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The state is a plain word, so a test can store one such as "running" directly, without going
// through a download entry.
PersistedDownload record(const std::string& id, const std::string& state, const fs::path& dest) {
  PersistedDownload r;
  r.id = id;
  r.url = "http://h/" + id;
  r.filename = dest.filename().string();
  r.dest_path = dest.string();
  r.segments = 1;
  r.created_at = 10;
  r.state = state;
  r.bound_iface = "eth0";
  r.seg_progress = {3};
  r.etag = "e";
  return r;
}

TEST(HistoryFormat, CompactByteExact) {
  HistoryEntry h;
  h.id = "a";
  h.url = "u";
  h.filename = "f";
  h.dest_path = "/d/f";
  h.segments = 4;
  h.interfaces = {"eth0"};
  h.created_at = 7;
  h.state = "completed";
  h.hash_valid = true;
  EXPECT_EQ(history_to_json({}), "[]");
  // The format is fixed to the byte: keys in this order, no white space, and absent values written
  // as null instead of left out.
  EXPECT_EQ(history_to_json({h}),
            R"([{"id":"a","url":"u","filename":"f","dest_path":"/d/f","segments":4,)"
            R"("max_connections":null,"max_speed_kbps":null,"interface":null,)"
            R"("interfaces":["eth0"],"total":null,"created_at":7,"completed_at":null,)"
            R"("sha256":null,"expected_sha256":null,"hash_valid":true,"state":"completed",)"
            R"("error":null,"src_ips":[],"range_fallback":false}])");
  // Two lines with the same id both survive reading; the list is not made unique.
  auto back = history_list_from_json(history_to_json({h, h}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], h);
  EXPECT_EQ(clone_history_entry(h), h);
}

TEST(LoadHistory, FirstStartCreatesTheDataFolderWithAnEmptyList) {
  TempDir home;
  fs::path data = home / ".tovrin-downloads";
  auto list = load_history(data, home / "Downloads");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(read_file(data / "history.json"), "[]");
}

TEST(LoadHistory, ValidFileIsUsedAsItIsEvenWithRecordFilesAround) {
  TempDir home;
  fs::path data = home / ".tovrin-downloads";
  // If the list were rebuilt here, r1 would appear in it and history.json would be rewritten.
  save_json(data / "r1.json", record("r1", "paused", home / "Downloads/x"));
  write_file(data / "history.json", " [ ] ");
  EXPECT_TRUE(load_history(data, home / "Downloads").empty());
  EXPECT_EQ(read_file(data / "history.json"), " [ ] ");
}

TEST(LoadHistory, DamagedFileIsRebuiltFromRecordsAndCompletedSidecars) {
  using namespace std::string_literals;
  // In turn: text cut off inside an entry, an entry that lacks keys such as state, words after the
  // list, a NUL and more bytes after it, and a byte-order mark in front.
  const std::string damaged[] = {
      R"([{"id":"a","url":"u","filename":"f")",
      R"([{"id":"a","url":"u","filename":"f","dest_path":"d","segments":1,"created_at":1}])",
      "[] trailing",
      "[]\0xyz"s,
      "\xEF\xBB\xBF[]",
  };
  for (const std::string& text : damaged) {
    TempDir home;
    fs::path data = home / ".tovrin-downloads";
    fs::path dl = home / "Downloads";
    save_json(data / "r1.json", record("r1", "running", dl / "one.bin"));
    // Sidecars are looked for in subfolders too, but the state decides: the completed r2 is taken,
    // the failed r3 is not.
    save_json(sidecar_path(dl / "sub/two.bin"), record("r2", "completed", dl / "sub/two.bin"));
    save_json(sidecar_path(dl / "three.bin"), record("r3", "failed", dl / "three.bin"));
    write_file(data / "history.json", text);

    auto list = load_history(data, dl);
    ASSERT_EQ(list.size(), 2u) << text;
    EXPECT_EQ(list[0].id, "r1");
    EXPECT_EQ(list[0].state, "running");  // the record file's word is taken over unchanged
    EXPECT_FALSE(list[0].error);
    EXPECT_EQ(list[1].id, "r2");
    EXPECT_EQ(list[1].state, "completed");
    // The rebuilt list replaces the damaged file, so the next start can read it directly.
    EXPECT_EQ(read_file(data / "history.json"), history_to_json(list));
  }
}

TEST(LoadHistory, AHistoryLargerThanAnyRecordStillReads) {
  TempDir home;
  fs::path data = home / ".tovrin-downloads";
  HistoryEntry h;
  h.id = "a";
  h.state = "completed";
  std::string text = history_to_json({h});
  // Trailing spaces, which JSON allows, push the file one byte past the limit for single records
  // without changing its content.
  text.resize(kMaxRecordFileBytes + 1, ' ');
  write_file(data / "history.json", text);
  auto list = load_history(data, home / "Downloads");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "a");
}

TEST(RecordHistory, AppendsThenReplacesInPlace) {
  TempDir home;
  auto manager = test::make_manager(home.path());
  auto a = test::make_entry(manager->data_dir, manager->default_dir, "a", "a.bin");
  auto b = test::make_entry(manager->data_dir, manager->default_dir, "b", "b.bin");
  record_history(*manager, *a);
  record_history(*manager, *b);
  a->state.set(DownloadState::completed);
  a->error.set("x");
  a->progress->total.set(99);
  a->progress->src_ips.set({"10.0.0.1"});
  // Recording a again finds its id and overwrites that line, so a stays first instead of moving
  // behind b.
  record_history(*manager, *a);

  auto list = manager->history.get();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].state, "completed");
  EXPECT_EQ(list[0].error, "x");
  EXPECT_EQ(list[0].total, 99u);
  EXPECT_EQ(list[0].src_ips, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(list[1].state, "queued");
  EXPECT_EQ(read_file(manager->data_dir / "history.json"), history_to_json(list));
}

TEST(RecordHistory, ReplacesTheFirstOfTwoLinesWithOneIdAndUsesTheBoundList) {
  TempDir home;
  auto manager = test::make_manager(home.path());
  auto entry = test::make_entry(manager->data_dir, manager->default_dir, "dup");
  HistoryEntry old;
  old.id = "dup";
  old.state = "paused";
  // Both lines have an empty url, so the one that ends up with the entry's url is the one that was
  // replaced.
  manager->history.set({old, old});
  entry->interfaces = {"eth0"};
  entry->bound_ifaces.set(std::vector<std::string>{});
  entry->state.set(DownloadState::paused);
  record_history(*manager, *entry);
  auto list = manager->history.get();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].url, entry->url);
  // The bound list is set, so it wins over eth0 even though it is empty.
  EXPECT_TRUE(list[0].interfaces.empty());
  EXPECT_EQ(list[1].url, "");
}

}  // namespace
}  // namespace tdm
