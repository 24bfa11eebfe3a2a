/*
 * Checks what removing one download, or clearing the ended ones, deletes on disk and forgets in
 * the manager. That depends on the entry's state and on whether its runner has ended. The fixture
 * lays out a full set of files for an entry and lists it; the tests run a command, then look at
 * the files, the list and the reserved paths. The last test downloads over HTTP into a name that a
 * removal has freed.
 */
#include "downloader/manager/remove_commands.h"

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "downloader/manager/add_download.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/persistence.h"
#include "downloader/transfer/part_files.h"
#include "support/entry_fixture.h"
#include "support/http/fault_server.h"
#include "support/manager_fixture.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using test::write_file;

class RemoveCommandsTest : public test::ManagerTest {
 protected:
  // A download in `state` in its own folder, with everything it may have left on disk.
  std::shared_ptr<DownloadEntry> put(const std::string& id, DownloadState state) {
    // One folder for each id, so that a test can tell whether a removal took the folder too,
    // undisturbed by other downloads.
    const fs::path folder = home / ("folder-" + id);
    auto e = test::make_entry(manager->data_dir, folder, id, id + ".bin");
    e->state.set(state);
    write_file(e->dest_path, "content");
    write_file(e->record_path, "{}");
    write_file(sidecar_path(e->dest_path), "{}");
    for (std::uint64_t i = 0; i < e->segments; ++i) write_file(part_path(e->dest_path, i), "p");
    // The entry is both listed and given its claim on the destination; a removal has to undo the
    // two together, or the name would stay blocked.
    manager->downloads.lock()->emplace(id, e);
    claim_destination(*manager->reserved_paths.lock(), e->dest_path, id);
    return e;
  }
  bool any_part_left(const DownloadEntry& e) {
    for (std::uint64_t i = 0; i < e.segments; ++i) {
      if (fs::exists(part_path(e.dest_path, i))) return true;
    }
    return false;
  }
};

TEST_F(RemoveCommandsTest, CompletedKeepsItsFileAndFolderAndLosesItsRecords) {
  // The test holds its own pointer to the entry, so its paths can still be read after the manager
  // has dropped it.
  auto e = put("done", DownloadState::completed);
  HistoryEntry line;
  line.id = "done";
  line.state = "completed";
  manager->history.lock()->push_back(line);
  ASSERT_TRUE(remove_download(*manager, "done"));
  EXPECT_TRUE(fs::exists(e->dest_path));
  EXPECT_FALSE(fs::exists(e->record_path));
  EXPECT_FALSE(fs::exists(sidecar_path(e->dest_path)));
  EXPECT_FALSE(any_part_left(*e));
  EXPECT_FALSE(entry("done"));
  EXPECT_FALSE(reserved(e->dest_path));
  EXPECT_EQ(sink->size(), 0u) << "removing sends no update";
  EXPECT_EQ(manager->history.lock()->size(), 1u) << "the history keeps its line";

  Status again = remove_download(*manager, "done");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "descarga no encontrada");
}

TEST_F(RemoveCommandsTest, FailedAndCancelledLoseTheirFileAndTheEmptyFolder) {
  for (DownloadState state : {DownloadState::failed, DownloadState::cancelled}) {
    const std::string id(state_word(state));
    auto e = put(id, state);
    // The extra file keeps the folder from being empty once the download's own files are gone. The
    // "lone" case below has no such file, so there the folder goes as well.
    write_file(e->dest_path.parent_path() / "other", "x");
    ASSERT_TRUE(remove_download(*manager, id)) << id;
    EXPECT_FALSE(fs::exists(e->dest_path)) << id;
    EXPECT_FALSE(fs::exists(e->record_path)) << id;
    EXPECT_FALSE(fs::exists(sidecar_path(e->dest_path))) << id;
    EXPECT_FALSE(any_part_left(*e)) << id;
    EXPECT_TRUE(fs::exists(e->dest_path.parent_path())) << "a folder that holds more stays";
    fs::remove(e->dest_path.parent_path() / "other");
  }
  auto lone = put("lone", DownloadState::failed);
  ASSERT_TRUE(remove_download(*manager, "lone"));
  EXPECT_FALSE(fs::exists(lone->dest_path.parent_path())) << "an emptied folder goes";
}

TEST_F(RemoveCommandsTest, ActiveDownloadsAreRefusedUntilCancelled) {
  // Paused counts as active too: its record and parts are what a later resume needs.
  for (DownloadState state :
       {DownloadState::queued, DownloadState::running, DownloadState::paused}) {
    const std::string id(state_word(state));
    auto e = put(id, state);
    Status refused = remove_download(*manager, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), "no se puede eliminar una descarga activa");
    EXPECT_TRUE(entry(id)) << id;
    EXPECT_TRUE(fs::exists(e->record_path)) << id;
    EXPECT_TRUE(reserved(e->dest_path)) << id;
  }
}

// Resuming a failed download starts a runner that sets running only once the earlier one has
// ended; until then the entry still reads failed, and its files must stay.
TEST_F(RemoveCommandsTest, AnEndedDownloadWithARunnerStillThereIsActive) {
  auto e = put("resumed", DownloadState::failed);
  CancelToken release;
  // The task waits on its own copy of the token, which shares its state with the original, so the
  // fire below ends it. It ignores the token it is handed.
  e->task.set(spawn([release](const CancelToken&) { release.wait(); }));
  EXPECT_EQ(remove_download(*manager, "resumed").error(),
            "no se puede eliminar una descarga activa");
  EXPECT_EQ(clear_finished(*manager), 0u);
  EXPECT_TRUE(fs::exists(e->dest_path));
  EXPECT_TRUE(fs::exists(e->record_path));

  release.fire();
  // The state has read failed all along; only the end of the runner makes the same removal succeed
  // now.
  ASSERT_TRUE(test::wait_for([&] { return e->task.get()->finished(); }));
  EXPECT_TRUE(remove_download(*manager, "resumed"));
  EXPECT_FALSE(fs::exists(e->dest_path));
}

TEST_F(RemoveCommandsTest, ClearFinishedTakesEveryEndedDownloadAndCountsThem) {
  EXPECT_EQ(clear_finished(*manager), 0u);
  put("c1", DownloadState::completed);
  put("c2", DownloadState::completed);
  put("f", DownloadState::failed);
  auto running = put("r", DownloadState::running);
  // Two completed and one failed make three; the running one is neither counted nor touched.
  EXPECT_EQ(clear_finished(*manager), 3u);
  auto downloads = manager->downloads.lock();
  ASSERT_EQ(downloads->size(), 1u);
  EXPECT_EQ(downloads->begin()->first, "r");
  EXPECT_TRUE(fs::exists(running->record_path));
}

TEST_F(RemoveCommandsTest, AfterRemovalANewDownloadMayTakeTheSameName) {
  test::HttpFaultServer server;
  server.put("/failed.bin", "fresh bytes");
  auto e = put("failed", DownloadState::failed);
  // One part is missing already, and the removal must still succeed.
  fs::remove(e->dest_path.parent_path() / "failed.bin.part0");
  ASSERT_TRUE(remove_download(*manager, "failed"));

  NewDownloadMeta meta;
  meta.url = server.url("/failed.bin");
  meta.dest_dir = e->dest_path.parent_path().string();
  meta.segments = 1;
  Result<std::string> id = add_download(manager, meta, sink);
  ASSERT_TRUE(id) << id.error();
  // Getting the very same path shows that neither the old file nor its claim was left in the way.
  EXPECT_EQ(entry(*id)->dest_path, e->dest_path);
  expect_state(*id, "completed");
  expect_idle(*id);
}

}  // namespace
}  // namespace tdm
