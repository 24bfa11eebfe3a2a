/*
 * Drives pause, resume and cancel against downloads in two forms: real runs from a local HTTP
 * server whose bodies stall, and entries restored from a record with no run behind them. The
 * command and the runner share the entry, with its state and its stop request, and either of them
 * may do the clean-up after a cancel. The tests bring about both orders and expect the same end:
 * no records or part files, and a state that is not overwritten. A stalled server has to be
 * released before a resume can finish.
 */
#include "downloader/manager/download_controls.h"

#include <gtest/gtest.h>

#include <future>

#include "downloader/manager/add_download.h"
#include "downloader/manager/restore.h"
#include "downloader/manager/runner.h"
#include "downloader/records/atomic_file.h"
#include "downloader/transfer/part_files.h"
#include "support/entry_fixture.h"
#include "support/http/fault_server.h"
#include "support/manager_fixture.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::wait_for;
using test::write_file;

const std::size_t kMiB = 1024 * 1024;

// Bodies stall from the start, which holds a new download in the running state until the test acts
// on it; without that the 3 MiB could arrive before the pause or cancel.
class ControlsTest : public test::ManagerTest {
 protected:
  ControlsTest() {
    content = test::pattern_bytes(3 * kMiB, 11);
    server.put("/f.bin", content, std::string("\"c\""));
    stall_bodies(true);
  }

  // Body requests (after the probe) hang after a few bytes while `on` holds.
  void stall_bodies(bool on) {
    server.set_faults([on](const test::HttpRequestInfo& r) {
      test::HttpFault fault;
      // Request 0 is the probe and is answered in full, so the download gets going. Later requests
      // stop after 64 KiB, enough for part files to appear but far from a finished segment.
      if (on && r.index > 0) fault.stall_after = 64 * 1024;
      return fault;
    });
  }

  std::string add_segmented() {
    NewDownloadMeta meta;
    meta.url = server.url("/f.bin");
    meta.segments = 2;
    Result<std::string> id = add_download(manager, meta, sink);
    EXPECT_TRUE(id);
    // EXPECT is used because gtest's ASSERT cannot return from a function with a result; a failed
    // add gives an empty id.
    return id ? *id : "";
  }

  // A download restored paused from its record, with files on disk as a paused run leaves them.
  std::string restore_paused(const std::string& id, const std::string& url, bool with_parts) {
    const fs::path dest = downloads_dir() / (id + ".bin");
    fs::create_directories(downloads_dir());
    if (with_parts) {
      write_file(part_path(dest, 0), "part zero");
      write_file(part_path(dest, 1), "part one");
    }
    // The file at the destination lets the cancel tests see whether it is kept or deleted.
    write_file(dest, "at destination");
    PersistedDownload record = test::paused_record(id, url, dest, 2);
    write_record(record);
    // Record and sidecar are both written, so that a clean-up has both to delete.
    write_file(sidecar_path(dest), persisted_download_to_json(record));
    restore_and_auto_resume(sink, manager);
    return id;
  }

  void expect_records_gone(const std::string& id) {
    // The paths come from the entry, so the download must still be listed. The destination file is
    // left out, as its fate depends on the protocol.
    auto e = entry(id);
    EXPECT_FALSE(fs::exists(e->record_path));
    EXPECT_FALSE(fs::exists(sidecar_path(e->dest_path)));
    EXPECT_FALSE(fs::exists(part_path(e->dest_path, 0)));
    EXPECT_FALSE(fs::exists(part_path(e->dest_path, 1)));
  }

  test::HttpFaultServer server;
  std::string content;
};

TEST_F(ControlsTest, PauseStopsTheRunAndResumeFinishesIt) {
  const std::string id = add_segmented();
  expect_state(id, "running");
  // The running state comes before the first bytes on disk. Waiting for part 0 makes sure the
  // pause has something to keep.
  ASSERT_TRUE(wait_for([&] { return fs::exists(part_path(entry(id)->dest_path, 0)); }));

  ASSERT_TRUE(pause_download(*manager, id));
  expect_state(id, "paused");
  expect_idle(id);
  auto e = entry(id);
  EXPECT_TRUE(fs::exists(part_path(e->dest_path, 0)));
  // A paused download keeps its claim on the path, so no other download can take the name before
  // it is resumed.
  EXPECT_TRUE(reserved(e->dest_path));
  EXPECT_FALSE(e->error.get());
  EXPECT_EQ(e->speed_bps.load(), 0u);
  EXPECT_TRUE(fs::exists(e->record_path));

  // Pausing a paused download changes nothing.
  const std::size_t before = sink->size();
  ASSERT_TRUE(pause_download(*manager, id));
  EXPECT_EQ(state_of(id), "paused");
  EXPECT_EQ(sink->size(), before);

  // This must come before the resume, whose body requests would otherwise stall like the first
  // ones.
  stall_bodies(false);
  ASSERT_TRUE(resume_download(sink, manager, id));
  expect_state(id, "completed");
  expect_idle(id);
  EXPECT_EQ(read_file(e->dest_path), content);
}

TEST_F(ControlsTest, PauseIsRefusedForEndedDownloadsAndUnknownIds) {
  for (DownloadState state :
       {DownloadState::completed, DownloadState::failed, DownloadState::cancelled}) {
    // The entry is put into the map by hand and has no run, so nothing but the command could
    // change its state.
    auto e = test::make_entry(manager->data_dir, downloads_dir(), "ended");
    e->state.set(state);
    manager->downloads.lock()->insert_or_assign("ended", e);
    Status paused = pause_download(*manager, "ended");
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), "la descarga no se puede pausar en este estado");
    EXPECT_EQ(e->state.get(), state);
  }
  EXPECT_EQ(pause_download(*manager, "nope").error(), "descarga no encontrada");
  EXPECT_EQ(cancel_download(*manager, "nope").error(), "descarga no encontrada");
  EXPECT_EQ(resume_download(sink, manager, "nope").error(), "descarga no encontrada");
}

TEST_F(ControlsTest, CancellingARunningDownloadLetsTheRunnerCleanUp) {
  const std::string id = add_segmented();
  expect_state(id, "running");
  ASSERT_TRUE(wait_for([&] { return fs::exists(part_path(entry(id)->dest_path, 0)); }));
  ASSERT_TRUE(cancel_download(*manager, id));
  expect_state(id, "cancelled");
  expect_idle(id);
  expect_records_gone(id);
  EXPECT_TRUE(reserved(entry(id)->dest_path)) << "listed, so still its own";

  // A cancelled download: cancel returns at once, resume starts a new run.
  ASSERT_TRUE(cancel_download(*manager, id));
  stall_bodies(false);
  ASSERT_TRUE(resume_download(sink, manager, id));
  expect_state(id, "completed");
  expect_idle(id);
  EXPECT_EQ(read_file(entry(id)->dest_path), content);
  // Once completed, a cancel is refused and must not delete the finished file.
  Status late = cancel_download(*manager, id);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "la descarga ya está completada");
  EXPECT_EQ(read_file(entry(id)->dest_path), content);
}

TEST_F(ControlsTest, CancellingAPausedOrFailedDownloadCleansUpAtOnce) {
  struct Case {
    std::string id;
    std::string url;
    DownloadState state;
    // For http the partial bytes lie in the part files, so whatever is at the destination stays.
    // For ftp a cancel deletes the file at the destination.
    bool destination_kept;
  };
  const Case cases[] = {
      {"paused-http", server.url("/f.bin"), DownloadState::paused, true},
      {"failed-http", server.url("/f.bin"), DownloadState::failed, true},
      {"paused-ftp", "ftp://127.0.0.1:1/f.bin", DownloadState::paused, false},
  };
  for (const Case& c : cases) {
    restore_paused(c.id, c.url, true);
    auto e = entry(c.id);
    ASSERT_TRUE(e) << c.id;
    e->state.set(c.state);
    const std::size_t before = sink->updates_of(c.id).size();
    ASSERT_TRUE(cancel_download(*manager, c.id)) << c.id;
    EXPECT_EQ(state_of(c.id), "cancelled") << c.id;
    expect_records_gone(c.id);
    EXPECT_EQ(fs::exists(e->dest_path), c.destination_kept) << c.id;
    auto updates = sink->updates_of(c.id);
    // The clean-up sends exactly one update, and no runner is there to send another.
    ASSERT_EQ(updates.size(), before + 1) << c.id;
    EXPECT_EQ(updates.back()["state"], "cancelled");
  }
}

// The transfer had ended before the request and the file is being hashed: the finished file,
// its records and its state stay.
TEST_F(ControlsTest, CancelDuringTheDigestOfAFinishedFileKeepsIt) {
  restore_paused("hashing", server.url("/f.bin"), false);
  auto e = entry("hashing");
  e->state.set(DownloadState::running);
  // The cancel has to wait for the runner, so it gets its own thread while the test plays the
  // runner. 200 rounds of 50 ms allow about ten seconds.
  auto cancelled = std::async(std::launch::async, [&] {
    return cancel_download(*manager, "hashing", CancelWait{200, 50ms});
  });
  // The state may change only after the request is in place; set earlier, it would make the
  // command refuse at once and the race would go untested.
  ASSERT_TRUE(wait_for([&] { return e->stop.get() == StopRequest::cancel; }));
  // What the runner does when the engine returned Done before it saw the token.
  e->state.set(DownloadState::completed);
  e->hashing.store(true);

  Status outcome = cancelled.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "la descarga ya está completada");
  EXPECT_EQ(e->state.get(), DownloadState::completed);
  EXPECT_EQ(read_file(e->dest_path), "at destination");
  EXPECT_TRUE(fs::exists(e->record_path));
  EXPECT_TRUE(fs::exists(sidecar_path(e->dest_path)));
}

// The command cleaned up because the runner was slow; whatever the engine then returns, the
// runner keeps the download cancelled and writes nothing back.
TEST_F(ControlsTest, ARunnerThatEndsAfterTheCommandsCleanUpKeepsItCancelled) {
  const std::string id = add_segmented();
  expect_state(id, "running");
  // The second request is the first one for a body, so by then the engine is past the probe and
  // inside the transfer.
  ASSERT_TRUE(wait_for([&] { return server.request_count() >= 2; }));
  entry(id)->state.set(DownloadState::cancelled);  // as the command's own clean-up leaves it
  // The server goes away: the engine ends with a failure, not an interruption.
  server.stop();
  expect_idle(id);
  EXPECT_EQ(state_of(id), "cancelled");
  // The engine failed, but a cancelled download must not show that as its error.
  EXPECT_FALSE(entry(id)->error.get());
  expect_records_gone(id);
  EXPECT_TRUE(reserved(entry(id)->dest_path)) << "listed, so still its own";
}

TEST_F(ControlsTest, CancelWithoutWaitingEndsConsistentWhoeverCleansUp) {
  const std::string id = add_segmented();
  expect_state(id, "running");
  ASSERT_TRUE(wait_for([&] { return fs::exists(part_path(entry(id)->dest_path, 0)); }));
  // With no rounds to wait, the command does not give the runner time to clean up. The state is
  // checked again after the run has ended, because the runner could have written its own over it.
  ASSERT_TRUE(cancel_download(*manager, id, CancelWait{0, 0ms}));
  EXPECT_EQ(state_of(id), "cancelled");
  expect_idle(id);
  EXPECT_EQ(state_of(id), "cancelled");
  expect_records_gone(id);
  EXPECT_TRUE(reserved(entry(id)->dest_path)) << "listed, so still its own";
}

}  // namespace
}  // namespace tdm
