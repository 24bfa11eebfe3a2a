/*
 * Checks which files a download leaves on disk and what they hold. Both persist_download and
 * save_on_exit maintain a record file in the data folder and a sidecar next to the download, and
 * the table test runs both through the same cases. Unfinished downloads are stored as paused in
 * both files, completed ones keep just the sidecar with the real outcome, and cancelled ones keep
 * neither. write_sidecar is also tested alone, since it stores a completed state without making a
 * record file.
 */
#include "downloader/records/persistence.h"

#include <gtest/gtest.h>

#include "downloader/records/atomic_file.h"
#include "downloader/records/exit_save.h"
#include "support/entry_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

// The exit save's guard when each entry owns its files (the manager's own guard is tested with
// the commands).
bool every_entry_owns(DownloadEntry& entry, const std::function<void(const fs::path&)>& touch) {
  touch(entry.dest_path);
  return true;
}

using test::read_file;
using test::TempDir;
using test::write_file;

struct Files {
  bool record, sidecar;
  std::string sidecar_state;
};

// sidecar_state stays empty when the sidecar is missing or cannot be read as a record, so a
// damaged sidecar fails the comparison with an expected state.
Files files_of(const DownloadEntry& e) {
  Files f{fs::exists(e.record_path), fs::exists(sidecar_path(e.dest_path)), ""};
  if (f.sidecar) {
    auto r = persisted_download_from_json(read_file(sidecar_path(e.dest_path)));
    if (r) f.sidecar_state = r->state;
  }
  return f;
}

// persist_download and the exit save leave the same files for every state.
TEST(PersistDownload, FilesByStateForBothWriters) {
  // For a failed download the digest decides. Without one it is kept as paused with both files;
  // with one the record file goes and the sidecar says failed.
  struct Case {
    DownloadState state;
    bool digest;
    bool record, sidecar;
    std::string sidecar_state;
  } cases[] = {
      {DownloadState::queued, false, true, true, "paused"},
      {DownloadState::running, false, true, true, "paused"},
      {DownloadState::paused, false, true, true, "paused"},
      {DownloadState::failed, false, true, true, "paused"},
      {DownloadState::failed, true, false, true, "failed"},
      {DownloadState::completed, true, false, true, "completed"},
      {DownloadState::cancelled, false, false, false, ""},
  };
  for (bool at_exit : {false, true}) {
    for (const auto& c : cases) {
      // A fresh folder and manager for each case, so files left by one state cannot pass for those
      // of the next.
      TempDir home;
      auto manager = test::make_manager(home.path());
      auto e = test::make_entry(manager->data_dir, manager->default_dir, "id");
      // Files as an earlier step left them: a record file and a sidecar with the real outcome.
      e->state.set(c.state);
      if (c.digest) e->sha256.set(std::string(64, 'b'));
      // The record file starts out present, so the cases that expect none show that it was
      // removed, not merely that it was not written.
      write_file(e->record_path, "{}");
      // The state and digest must be set before this call, since it copies them into the sidecar.
      // A running download's sidecar thus starts as running, and reading paused back shows that it
      // was rewritten.
      write_sidecar(*e, e->dest_path);
      if (at_exit) {
        // The exit save is handed the manager, not the entry, so the entry must be in the map
        // first; persist_download takes it directly.
        manager->downloads.lock()->emplace("id", e);
        save_on_exit(*manager, every_entry_owns);
      } else {
        persist_download(*e, e->dest_path);
      }
      Files f = files_of(*e);
      const char* who = at_exit ? "exit" : "persist";
      EXPECT_EQ(f.record, c.record) << who << " " << state_word(c.state);
      EXPECT_EQ(f.sidecar, c.sidecar) << who << " " << state_word(c.state);
      EXPECT_EQ(f.sidecar_state, c.sidecar_state) << who << " " << state_word(c.state);
      if (c.record) {
        // Where both files exist they must match byte for byte.
        EXPECT_EQ(read_file(e->record_path), read_file(sidecar_path(e->dest_path)));
      }
    }
  }
}

TEST(PersistDownload, PausedSnapshotCarriesProgressAndTheRequestUnchanged) {
  TempDir home;
  auto manager = test::make_manager(home.path());
  auto e = test::make_entry(manager->data_dir, manager->default_dir, "p1");
  e->expected_sha256 = " ABCDEF ";
  e->interfaces = {"eth0", "wlan0"};
  e->state.set(DownloadState::paused);
  e->hash_valid.set(true);
  e->completed_at.set(5);
  e->sha256.set("ignored");
  e->progress->total.set(400);
  e->progress->seg_progress.set({100, 50, 0, 7});
  e->progress->src_ips.set({"192.168.1.2"});
  e->progress->etag.set("\"abc\"");
  e->progress->last_modified.set("Mon");
  e->progress->ftp_size.set(400);
  e->progress->ftp_mdtm.set("20261201100000");
  e->iface_avg_speeds.set({{"eth0", 10}});
  persist_download(*e, e->dest_path);  // the data folder does not exist yet

  auto r = persisted_download_from_json(read_file(e->record_path));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->state, "paused");
  // The completion time and digest set above are dropped from a paused record, while hash_valid is
  // kept.
  EXPECT_FALSE(r->completed_at);
  EXPECT_FALSE(r->sha256);
  EXPECT_EQ(r->hash_valid, true);
  EXPECT_EQ(r->expected_sha256, " ABCDEF ");
  EXPECT_EQ(r->total, 400u);
  EXPECT_EQ(r->seg_progress, (std::vector<std::uint64_t>{100, 50, 0, 7}));
  EXPECT_EQ(r->src_ips, std::vector<std::string>{"192.168.1.2"});
  EXPECT_EQ(r->etag, "\"abc\"");
  EXPECT_EQ(r->last_modified, "Mon");
  EXPECT_EQ(r->ftp_size, 400u);
  EXPECT_EQ(r->ftp_mdtm, "20261201100000");
  // With no bound list set, bound_iface matches the first requested interface.
  EXPECT_EQ(r->bound_iface, "eth0");
  EXPECT_EQ(r->interfaces, (std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_EQ(r->iface_avg_speeds.size(), 1u);

  // A bound list, even an empty one, wins over the requested interfaces.
  e->bound_ifaces.set(std::vector<std::string>{});
  persist_download(*e, e->dest_path);
  r = persisted_download_from_json(read_file(e->record_path));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->interfaces.empty());
  // An empty bound list has no first name to offer, so bound_iface is absent too.
  EXPECT_FALSE(r->bound_iface);
}

TEST(WriteSidecar, CompletedDownloadKeepsItsOutcome) {
  TempDir home;
  auto manager = test::make_manager(home.path());
  auto e = test::make_entry(manager->data_dir, manager->default_dir, "c1");
  e->state.set(DownloadState::completed);
  e->completed_at.set(1700000500);
  e->sha256.set(std::string(64, 'c'));
  write_sidecar(*e, e->dest_path);
  EXPECT_FALSE(fs::exists(e->record_path));
  auto r = persisted_download_from_json(read_file(sidecar_path(e->dest_path)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "completed");
  EXPECT_EQ(r->completed_at, 1700000500u);
  EXPECT_EQ(r->sha256, std::string(64, 'c'));
  // This asks whether the optional holds a value: hash_valid was not set on the entry, so it stays
  // absent instead of turning into false.
  EXPECT_FALSE(r->hash_valid);
}

TEST(SaveOnExit, SecondRunWritesTheNewerState) {
  TempDir home;
  auto manager = test::make_manager(home.path());
  auto e = test::make_entry(manager->data_dir, manager->default_dir, "r1");
  e->state.set(DownloadState::running);
  manager->downloads.lock()->emplace("r1", e);
  save_on_exit(*manager, every_entry_owns);
  // The second save must replace the files of the first, or the record would still lack these
  // numbers.
  e->progress->seg_progress.set({1, 2, 3, 4});
  save_on_exit(*manager, every_entry_owns);
  auto r = persisted_download_from_json(read_file(e->record_path));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seg_progress, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // The entry is still running in memory, but its record says paused, because the transfer ends
  // with the program.
  EXPECT_EQ(r->state, "paused");
}

}  // namespace
}  // namespace tdm
