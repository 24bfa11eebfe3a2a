/*
 * Checks how downloads come back when the program starts. restore_and_auto_resume reads the record
 * files in the manager's data folder and may then resume downloads; restore_sidecars looks for
 * sidecars under the downloads folder. The tests write such files first, call one of the two, then
 * compare the entries, reserved paths and errors with what the files said. The auto-resume tests
 * run the restore on a thread of its own against a local HTTP server whose bodies hang, so
 * downloads keep running until they are cancelled.
 */
#include "downloader/manager/restore.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "downloader/manager/download_controls.h"
#include "downloader/manager/remove_commands.h"
#include "downloader/records/atomic_file.h"
#include "downloader/transfer/part_files.h"
#include "downloader/transfer/speed_limiter.h"
#include "support/http/fault_server.h"
#include "support/manager_fixture.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using namespace std::chrono_literals;
using test::wait_for;
using test::write_file;

class RestoreTest : public test::ManagerTest {
 protected:
  fs::path dest(const std::string& name) { return downloads_dir() / name; }

  // Writes only the sidecar, not the file it describes: a completed download is restored in these
  // tests without its file being there. The folder is made first because some destinations lie in
  // subfolders that do not exist yet.
  void write_sidecar_file(const PersistedDownload& record) {
    fs::create_directories(fs::path(record.dest_path).parent_path());
    write_file(sidecar_path(record.dest_path), persisted_download_to_json(record));
  }

  // An id of the program's own form, the same for the same name.
  static std::string id_of(const std::string& name) {
    char text[37];
    // The mask keeps 48 bits of the hash, at most 12 hex digits, so the last group is exactly 12
    // wide and the 36 characters and the closing null fit. The 4 and the 8 that open the third and
    // fourth groups are the version and variant digits, which the id check looks at.
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zx",
                  std::hash<std::string>{}(name)&0xffffffffffffu);
    return text;
  }

  // A completed download's sidecar record, its id made from `name`.
  PersistedDownload completed_record(const std::string& name, const fs::path& where) {
    PersistedDownload r = test::paused_record(id_of(name), "https://h/" + name, where, 1);
    r.state = "completed";
    r.total = 10;
    r.completed_at = 1700000500;
    r.sha256 = std::string(64, 'a');
    // One segment holding all 10 bytes agrees with the total, so a test that needs a misfit has to
    // set these fields itself.
    r.seg_progress = {10};
    return r;
  }
};

// A record file comes back paused whatever its state, but for one that tells of a finished file
// (kept where its sidecar could not be written): that comes back finished.
TEST_F(RestoreTest, EveryRecordComesBackPausedUnlessItTellsOfAFinishedFile) {
  for (const std::string state : {"completed", "failed", "running", "paused"}) {
    PersistedDownload r = test::paused_record("r-" + state, "https://h/x", dest(state + ".bin"));
    r.state = state;
    write_record(r);
  }
  // Read by the id inside; later writes go to that id's own file.
  write_record(test::paused_record("abc", "https://h/y", dest("abc.bin")), "other.json");
  // None of these three may come back: one has another extension, one does not parse, and one has
  // its extension in upper case. A broken file must not stop the others from being restored, so
  // the count below is the four states plus "abc".
  write_file(manager->data_dir / "notes.txt", "{}");
  write_file(manager->data_dir / "broken.json", "{ not json");
  write_file(manager->data_dir / "upper.JSON",
             persisted_download_to_json(test::paused_record("upper", "https://h/u", dest("u"))));

  restore_and_auto_resume(sink, manager);
  auto downloads = manager->downloads.lock();
  EXPECT_EQ(downloads->size(), 5u);
  for (const auto& [id, entry] : *downloads) {
    EXPECT_EQ(entry->state.get(),
              id == "r-completed" ? DownloadState::completed : DownloadState::paused)
        << id;
    EXPECT_EQ(entry->app_handle, sink);
    // Each restored destination has to be reserved, or a new download could be given the same
    // path.
    EXPECT_EQ(manager->reserved_paths.lock()->count(entry->dest_path.string()), 1u) << id;
  }
  ASSERT_EQ(downloads->count("abc"), 1u);
  EXPECT_EQ(downloads->at("abc")->record_path, manager->data_dir / "abc.json");
  EXPECT_TRUE(fs::exists(manager->data_dir / "other.json"));
  EXPECT_EQ(downloads->count("upper"), 0u);
  EXPECT_EQ(sink->size(), 0u) << "restoring sends no update";
}

// A resumed run compares these with what the server says now.
TEST_F(RestoreTest, WhatTheServerSaidOfTheFileComesBack) {
  PersistedDownload r = test::paused_record("srv", "ftp://h/x", dest("srv.bin"));
  r.total = 4096;
  r.etag = "\"e1\"";
  r.last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
  r.ftp_size = 4096;
  r.ftp_mdtm = "20261201100000";
  write_record(r);

  restore_and_auto_resume(sink, manager);
  auto downloads = manager->downloads.lock();
  ASSERT_EQ(downloads->count("srv"), 1u);
  // The values are checked on the progress object, not on the entry itself, as that is where they
  // are restored to.
  TransferProgress& progress = *downloads->at("srv")->progress;
  EXPECT_EQ(progress.etag.get(), r.etag);
  EXPECT_EQ(progress.last_modified.get(), r.last_modified);
  EXPECT_EQ(progress.ftp_size.get(), 4096u);
  EXPECT_EQ(progress.ftp_mdtm.get(), "20261201100000");
}

TEST_F(RestoreTest, ProgressIsMeasuredOnDisk) {
  // The folder has to exist for the cases below; without it they would fall under the
  // missing-folder rule of the "away" case.
  fs::create_directories(downloads_dir());
  // Parts on disk: their sum, whatever the record says.
  PersistedDownload parts = test::paused_record("parts", "https://h/p", dest("p.bin"), 3);
  // Wrong on purpose. The parts on disk give 100, 0 for the missing part 1, and 50, so 150 bytes
  // are received and not 21.
  parts.seg_progress = {7, 7, 7};
  write_file(part_path(dest("p.bin"), 0), std::string(100, 'x'));
  write_file(part_path(dest("p.bin"), 2), std::string(50, 'x'));
  write_record(parts);
  // One segment and the destination itself on disk: its size.
  write_file(dest("s.bin"), std::string(80, 'x'));
  write_record(test::paused_record("single", "https://h/s", dest("s.bin"), 1));
  // Nothing on disk: the record's progress when it fits the segments, else zeros.
  PersistedDownload fits = test::paused_record("fits", "https://h/f", dest("f.bin"), 2);
  fits.seg_progress = {5, 6};
  write_record(fits);
  PersistedDownload misfit = test::paused_record("misfit", "https://h/m", dest("m.bin"), 2);
  // Three counts for two segments cannot be matched to them, so they are dropped and both segments
  // start at zero.
  misfit.seg_progress = {5, 6, 7};
  write_record(misfit);
  // Part 0 holds the joined file (its final name was refused), the others are leftovers: the
  // total, never more.
  PersistedDownload joined = test::paused_record("joined", "https://h/j", dest("j.bin"), 3);
  // The parts add up to 150 + 50 + 50 = 250, but received stops at this total of 150. The segment
  // counts still show the sizes found.
  joined.total = 150;
  write_file(part_path(dest("j.bin"), 0), std::string(150, 'x'));
  write_file(part_path(dest("j.bin"), 1), std::string(50, 'x'));
  write_file(part_path(dest("j.bin"), 2), std::string(50, 'x'));
  write_record(joined);
  // Its folder is gone: nothing is held, whatever the record counted, and the card says why.
  const fs::path gone = home / "gone" / "g.bin";
  PersistedDownload away = test::paused_record("away", "https://h/g", gone, 2);
  // The same counts as in the "fits" case, which come back as 11 bytes there; here the missing
  // folder makes them zero.
  away.seg_progress = {5, 6};
  write_record(away);

  restore_and_auto_resume(sink, manager);
  struct Want {
    std::string id;
    std::vector<std::uint64_t> seg_progress;
    std::uint64_t received;
  };
  const Want wants[] = {
      {"parts", {100, 0, 50}, 150}, {"single", {80}, 80},           {"fits", {5, 6}, 11},
      {"misfit", {0, 0}, 0},        {"joined", {150, 50, 50}, 150}, {"away", {0, 0}, 0},
  };
  for (const Want& w : wants) {
    auto e = entry(w.id);
    ASSERT_TRUE(e) << w.id;
    EXPECT_EQ(e->progress->seg_progress.get(), w.seg_progress) << w.id;
    EXPECT_EQ(e->progress->received.load(), w.received) << w.id;
  }
  EXPECT_EQ(entry("away")->error.get().value_or(""),
            "la carpeta de destino " + gone.parent_path().string() +
                " ya no está en su lugar: se movió, se eliminó o está en un disco que no está "
                "conectado. Devuélvela a su lugar o conecta el disco para reanudar la descarga; "
                "vuelve a crearla para descargarla desde el principio; o elimina la descarga");
  // Restoring must not create the folder itself, or it would seem to be back in place although the
  // data is not.
  EXPECT_FALSE(fs::exists(gone.parent_path()));
}

TEST_F(RestoreTest, LimitersConnectionsAndInterfacesOfRestoredDownloads) {
  // These are the defaults for records that set nothing of their own. The spaces around the
  // interface name are there to be trimmed.
  manager->settings.write()->max_connections = 4;
  manager->settings.write()->interface = " eth9 ";
  struct Case {
    std::string id;
    std::optional<std::uint64_t> max_connections;
    std::uint64_t segments;
    std::uint64_t connections;
  };
  // Without an override the setting of 4 applies, and the segments cap the result: 2 segments give
  // 2, and none give 0. An override of 32 is capped by 16 segments. An override of 0 counts as no
  // override, so 8 segments get the 4 of the setting.
  const Case cases[] = {
      {"null-2", std::nullopt, 2, 2},
      {"32-16", 32, 16, 16},
      {"zero-segments", std::nullopt, 0, 0},
      {"zero-override", 0, 8, 4},
  };
  for (const Case& c : cases) {
    PersistedDownload r = test::paused_record(c.id, "https://h/" + c.id, dest(c.id), c.segments);
    r.max_connections = c.max_connections;
    write_record(r);
  }
  PersistedDownload own = test::paused_record("own", "https://h/own", dest("own"), 1);
  own.max_speed_kbps = 500;
  // The blank name is dropped and the other trimmed, which leaves just wlan0, so the default
  // interface is not used.
  own.interfaces = {" ", " wlan0 "};
  own.interface = "  wlan0 ";
  write_record(own);
  PersistedDownload zero = test::paused_record("zero", "https://h/zero", dest("zero"), 1);
  // A limit of zero means no limit of its own: the download shares the manager's limiter and the
  // value reads back as unset. The 500 above gives a separate limiter at 500 * 1000 = 500000.
  zero.max_speed_kbps = 0;
  write_record(zero);

  restore_and_auto_resume(sink, manager);
  for (const Case& c : cases) {
    auto e = entry(c.id);
    ASSERT_TRUE(e) << c.id;
    EXPECT_EQ(e->connections, c.connections) << c.id;
    EXPECT_EQ(e->interfaces, std::vector<std::string>{"eth9"}) << c.id;
  }
  EXPECT_FALSE(entry("zero-override")->max_connections);
  EXPECT_EQ(entry("zero")->limiter, manager->limiter);
  EXPECT_FALSE(entry("zero")->max_speed_kbps);
  EXPECT_NE(entry("own")->limiter, manager->limiter);
  EXPECT_EQ(entry("own")->limiter->rate_bps.load(), 500000u);
  EXPECT_EQ(entry("own")->interfaces, std::vector<std::string>{"wlan0"});
  EXPECT_EQ(entry("own")->interface, "wlan0");
}

TEST_F(RestoreTest, CompletedSidecarsComeBackCompletedOrFailed) {
  PersistedDownload fine = completed_record("fine", dest("fine.bin"));
  fine.hash_valid = true;
  write_sidecar_file(fine);
  PersistedDownload deep = completed_record("deep", dest("a/b/c/deep.bin"));
  write_sidecar_file(deep);
  PersistedDownload stale = completed_record("stale", dest("stale.bin"));
  // A completed sidecar with a negative verdict comes back failed, with an error rebuilt from the
  // stored and the expected digest. The "unknown" case has neither, so the message carries its two
  // fallback texts.
  stale.hash_valid = false;
  stale.expected_sha256 = "EXPECTED";
  write_sidecar_file(stale);
  PersistedDownload unknown = completed_record("unknown", dest("unknown.bin"));
  unknown.hash_valid = false;
  unknown.sha256.reset();
  write_sidecar_file(unknown);
  PersistedDownload failed = completed_record("failed", dest("failed.bin"));
  failed.state = "failed";
  write_sidecar_file(failed);
  write_sidecar_file(completed_record("elsewhere", home / "Other" / "elsewhere.bin"));
  // The link points back to a folder above it. A scan that followed it would come round to the
  // same sidecars again and again.
  fs::create_directory_symlink(downloads_dir(), downloads_dir() / "a" / "loop");

  restore_sidecars(sink, manager);
  // fine, deep, stale and unknown. The sidecar whose state is failed and the one outside the
  // downloads folder are left out.
  EXPECT_EQ(manager->downloads.lock()->size(), 4u);
  for (const std::string name : {"fine", "deep"}) {
    auto e = entry(id_of(name));
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->state.get(), DownloadState::completed);
    EXPECT_EQ(e->completed_at.get(), 1700000500u);
    EXPECT_EQ(e->sha256.get(), std::string(64, 'a'));
    EXPECT_EQ(e->progress->total.get(), 10u);
    EXPECT_EQ(e->progress->received.load(), 10u);
    EXPECT_EQ(e->connections, 0u);
    EXPECT_TRUE(reserved(e->dest_path));
  }
  EXPECT_EQ(state_of(id_of("stale")), "failed");
  EXPECT_EQ(entry(id_of("stale"))->error.get(),
            "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo " +
                std::string(64, 'a') + ", se esperaba EXPECTED");
  EXPECT_EQ(entry(id_of("unknown"))->error.get(),
            "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo (no se "
            "pudo calcular), se esperaba (desconocido)");
  EXPECT_FALSE(entry(id_of("failed")));
  EXPECT_FALSE(entry(id_of("elsewhere")));
  EXPECT_EQ(sink->size(), 0u);
}

TEST_F(RestoreTest, SidecarProgressIsSpreadWhenItDoesNotFit) {
  struct Case {
    std::string id;
    std::uint64_t segments;
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> stored;
    std::vector<std::uint64_t> want;
  };
  // Three counts do not fit four segments, so the total is shared out evenly: 10 / 4 = 2 each, and
  // the remainder of 2 is dropped. With no total the shares are zero. Zero segments still give one
  // count, and counts that fit are kept as they are.
  const Case cases[] = {
      {"spread", 4, 10, {1, 2, 3}, {2, 2, 2, 2}},
      {"no-total", 4, std::nullopt, {1, 2, 3}, {0, 0, 0, 0}},
      {"zero-segments", 0, std::nullopt, {}, {0}},
      {"fits", 2, 10, {4, 6}, {4, 6}},
  };
  for (const Case& c : cases) {
    PersistedDownload r = completed_record(c.id, dest(c.id));
    r.segments = c.segments;
    r.total = c.total;
    r.seg_progress = c.stored;
    write_sidecar_file(r);
  }
  restore_sidecars(sink, manager);
  for (const Case& c : cases) {
    auto e = entry(id_of(c.id));
    ASSERT_TRUE(e) << c.id;
    EXPECT_EQ(e->progress->seg_progress.get(), c.want) << c.id;
  }
}

// A downloaded file can be named like a sidecar. One that does not lie beside the file it names,
// or whose id is not of the program's form, would let removing it delete any file, or put its
// record file anywhere: it is not restored, and so nothing can remove or clear it.
TEST_F(RestoreTest, PlantedSidecarsAreNotRestoredAndNothingOutsideIsDeleted) {
  const fs::path victim = home / "victim.txt";
  write_file(victim, "keep me");
  struct Case {
    std::string name;
    std::string dest_path;  // what the sidecar says
    fs::path lies_at;       // where the file named like a sidecar was saved
  };
  // The first names a file outside the downloads folder. The second begins with that folder but
  // leaves it through its two ".." steps. The third is not an absolute path. The last names a file
  // inside the folder, but the sidecar lies in a subfolder and not beside it.
  const Case cases[] = {
      {"elsewhere", victim.string(), dest("planted.tovrin.json")},
      {"climbs-out", (downloads_dir() / "sub" / ".." / ".." / "victim.txt").string(),
       dest("sub/evil.tovrin.json")},
      {"relative", "victim.txt", dest("victim.txt.tovrin.json")},
      {"in-a-subfolder", dest("victim.txt").string(), dest("sub/victim.txt.tovrin.json")},
  };
  for (const Case& c : cases) {
    PersistedDownload r = completed_record(c.name, c.dest_path);
    r.hash_valid = false;  // restored as failed, its file would be deleted
    fs::create_directories(c.lies_at.parent_path());
    write_file(c.lies_at, persisted_download_to_json(r));
  }
  write_file(dest("victim.txt"), "keep me too");

  restore_sidecars(sink, manager);
  EXPECT_TRUE(manager->downloads.lock()->empty());
  // A refused sidecar must not leave a claim behind either, or it would block a name that belongs
  // to no download.
  EXPECT_TRUE(manager->reserved_paths.lock()->empty());
  // The ids were never listed, so a removal finds nothing to act on; both files are then checked
  // to be untouched.
  for (const Case& c : cases) {
    EXPECT_FALSE(remove_download(*manager, id_of(c.name))) << c.name;
  }
  EXPECT_EQ(clear_finished(*manager), 0u);
  EXPECT_EQ(test::read_file(victim), "keep me");
  EXPECT_EQ(test::read_file(dest("victim.txt")), "keep me too");
}

TEST_F(RestoreTest, OnlyIdsOfTheProgramsOwnFormAreRestored) {
  const std::string honest = "0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f";
  // The id becomes the name of the record file in the data folder, so one with "../" in it would
  // lead out of there. The others each break the expected form in some way, and the empty one has
  // no form at all.
  const std::string refused[] = {
      "../x",
      "../../.tovrin-downloads/0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f",
      "0F1E2D3C-4B5A-4697-A8B9-CADBECFD0E1F",  // upper case
      "0f1e2d3c-4b5a-1697-a8b9-cadbecfd0e1f",  // version 1
      "0f1e2d3c-4b5a-4697-c8b9-cadbecfd0e1f",  // variant digit
      "0f1e2d3c4b5a4697a8b9cadbecfd0e1f",      // no hyphens
      "0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1",   // one digit short
      "",
  };
  int n = 0;
  for (const std::string& id : refused) {
    // Each sidecar gets a destination of its own and lies beside it, so the id is the only reason
    // left to refuse it. The good one below is made the same way and comes back.
    PersistedDownload r = completed_record("x", dest("f" + std::to_string(n++) + ".bin"));
    r.id = id;
    write_sidecar_file(r);
  }
  PersistedDownload good = completed_record("x", dest("good.bin"));
  good.id = honest;
  write_sidecar_file(good);

  restore_sidecars(sink, manager);
  auto downloads = manager->downloads.lock();
  ASSERT_EQ(downloads->size(), 1u);
  EXPECT_EQ(downloads->begin()->first, honest);
  EXPECT_EQ(downloads->begin()->second->record_path, manager->data_dir / (honest + ".json"));
}

// Downloads that stay running until the test cancels them.
class AutoResumeTest : public RestoreTest {
 protected:
  AutoResumeTest() {
    // A request for "bytes=0-0" wants just the first byte and is answered in full. Other bodies
    // stop after 1000 of their 300000 bytes, so a started download cannot finish by itself.
    server.set_faults([](const test::HttpRequestInfo& r) {
      test::HttpFault fault;
      if (r.range != "bytes=0-0") fault.stall_after = 1000;  // bodies hang, probes answer
      return fault;
    });
  }
  // Destroying a thread that was not joined ends the whole process, and a failed ASSERT can leave
  // a test before its own join. Joining in the destructor's body also keeps server and log alive
  // until the thread is done with them.
  ~AutoResumeTest() override {
    if (task.joinable()) task.join();
  }

  void add_record(const std::string& id, std::uint64_t created_at) {
    server.put("/" + id, test::pattern_bytes(300000, 1));
    write_record(test::paused_record(id, server.url("/" + id), dest(id + ".bin"), 1, created_at));
  }

  void run_task(std::uint64_t limit) {
    {
      // The guard is released at the end of this block, before the thread starts and needs to read
      // the settings.
      auto settings = manager->settings.write();
      settings->resume_on_start = true;
      settings->max_auto_resume = limit;
    }
    task = std::thread([this] {
      restore_and_auto_resume(sink, manager, AutoResumeOptions{50ms, &log});
    });
  }

  void cancel(const std::string& id) { ASSERT_TRUE(cancel_download(*manager, id)) << id; }

  test::HttpFaultServer server;
  // Written from the task's thread, so the tests read it only after joining that thread.
  std::ostringstream log;
  std::thread task;
};

TEST_F(AutoResumeTest, OldestFirstAndNoMoreThanTheLimitAtOnce) {
  // Added out of order on purpose: the creation times 10, 20 and 30 decide who goes first, not the
  // order of the records.
  add_record("thirty", 30);
  add_record("ten", 10);
  add_record("twenty", 20);
  run_task(2);
  expect_state("ten", "running");
  expect_state("twenty", "running");
  // The notice names every candidate, oldest first, including the one that is still waiting for a
  // place.
  EXPECT_EQ(*manager->auto_resume_notice.lock(),
            (std::vector<std::string>{"ten.bin", "twenty.bin", "thirty.bin"}));
  // Both places are taken while the two run.
  EXPECT_EQ(state_of("thirty"), "paused");
  // A cancelled download gives its place back, which lets the third one start.
  cancel("ten");
  expect_state("thirty", "running");
  cancel("twenty");
  cancel("thirty");
  task.join();
  EXPECT_EQ(log.str(), "");
}

TEST_F(AutoResumeTest, LimitZeroStartsEveryoneAtOnce) {
  // The creation time falls as i grows, so d9 is the oldest and the expected notice counts down
  // from d9 to d0.
  for (int i = 0; i < 10; ++i) add_record("d" + std::to_string(i), 100 - i);
  run_task(0);
  // The join returns while all ten are still running: with no limit there is no place to wait for.
  task.join();
  for (int i = 0; i < 10; ++i) expect_state("d" + std::to_string(i), "running");
  std::vector<std::string> expected;
  for (int i = 9; i >= 0; --i) expected.push_back("d" + std::to_string(i) + ".bin");
  EXPECT_EQ(*manager->auto_resume_notice.lock(), expected);
}

TEST_F(AutoResumeTest, ACandidateRemovedBeforeItsTurnIsReportedAndSkipped) {
  add_record("first", 1);
  add_record("gone", 2);
  add_record("last", 3);
  run_task(1);
  expect_state("first", "running");
  // With a limit of 1 this candidate is still waiting while "first" runs, so it is sure to go
  // before its turn. It is erased from the list directly because remove_download refuses a paused
  // download.
  manager->downloads.lock()->erase("gone");
  cancel("first");
  expect_state("last", "running");
  cancel("last");
  task.join();
  // The missing candidate costs one line in the log, and the one after it still gets its turn.
  EXPECT_EQ(log.str(), "[auto-resume] gone: descarga no encontrada\n");
}

TEST_F(AutoResumeTest, NothingStartsWhenTheSettingIsOff) {
  add_record("idle", 1);
  // Called on the test's own thread, since with nothing to resume it returns at once. The download
  // stays paused and never gets a task.
  restore_and_auto_resume(sink, manager, AutoResumeOptions{50ms, &log});
  EXPECT_EQ(state_of("idle"), "paused");
  EXPECT_TRUE(manager->auto_resume_notice.lock()->empty());
  EXPECT_FALSE(entry("idle")->task.get().has_value());
}

}  // namespace
}  // namespace tdm
