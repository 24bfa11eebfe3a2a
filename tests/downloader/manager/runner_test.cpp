// Whole runs of downloads through the manager, against nginx, vsftpd and our fault server.
#include "downloader/manager/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "downloader/manager/add_download.h"
#include "downloader/manager/restore.h"
#include "downloader/records/atomic_file.h"
#include "downloader/transfer/file_digest.h"
#include "downloader/transfer/network_interfaces.h"
#include "downloader/transfer/part_files.h"
#include "support/ftp/peer.h"
#include "support/http/fault_server.h"
#include "support/http/test_helpers.h"
#include "support/manager_fixture.h"
#include "support/peers/peers.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::read_file;
using test::write_file;

// Only letters change, so a hex digest keeps its meaning and differs in spelling alone.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

// Adds two helpers to the manager fixture: one that starts a download the way a request does, and
// one that follows a finished download through its updates, its files and its history.
class RunnerTest : public test::ManagerTest {
 protected:
  // A refused download records a failure without ending the test and gives an empty id, so look at
  // the first failure reported, not at the later ones that follow from it.
  std::string add(const std::string& url, std::uint64_t segments = 1,
                  std::optional<std::string> expected = std::nullopt) {
    NewDownloadMeta meta;
    meta.url = url;
    meta.segments = segments;
    meta.expected_sha256 = std::move(expected);
    Result<std::string> id = add_download(manager, meta, sink);
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id ? *id : "";
  }

  // The finished download as the page and the disk see it.
  void expect_completed_road(const std::string& id, const std::string& content) {
    // The state already reads completed while the digest is being computed, so the state alone is
    // not enough: the checks below also need the runner to have ended.
    expect_state(id, "completed");
    expect_idle(id);
    auto e = entry(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(read_file(e->dest_path), content);
    const std::vector<json> updates = sink->updates_of(id);
    // Three is the least a full run sends: running, completed with the digest under way, and the
    // closing update with the digest.
    ASSERT_GE(updates.size(), 3u);
    EXPECT_EQ(updates.front()["state"], "running");
    auto hashing = std::find_if(updates.begin(), updates.end(), [](const json& u) {
      return u["state"] == "completed" && u["hashing"] == true;
    });
    ASSERT_NE(hashing, updates.end()) << "no update while the digest was computed";
    // While hashing is true the digest is null, so a reader of the updates can tell "not known
    // yet" from a result.
    EXPECT_EQ((*hashing)["sha256"], nullptr);
    const json& last = updates.back();
    EXPECT_EQ(last["state"], "completed");
    EXPECT_EQ(last["hashing"], false);
    EXPECT_EQ(last["speed_bps"], 0);
    // The digest is computed again here from the file on disk, so a wrong value kept in the entry
    // cannot confirm itself.
    EXPECT_EQ(last["sha256"], *sha256_file(e->dest_path));
    EXPECT_NE(last["completed_at"], nullptr);

    // The sidecar tells the story, the record file is gone, the history has the line.
    auto sidecar = persisted_download_from_json(read_file(sidecar_path(e->dest_path)));
    ASSERT_TRUE(sidecar) << sidecar.error();
    EXPECT_EQ(sidecar->state, "completed");
    EXPECT_EQ(sidecar->sha256, last["sha256"].get<std::string>());
    EXPECT_FALSE(fs::exists(e->record_path));
    {
      // The block lets go of the history before the file is read. Exactly one line is expected, so
      // a test may call this helper only when no other download has finished in its manager.
      auto history = manager->history.lock();
      ASSERT_EQ(history->size(), 1u);
      EXPECT_EQ(history->front().state, "completed");
    }
    EXPECT_NE(read_file(manager->data_dir / "history.json").find(id), std::string::npos);
    EXPECT_TRUE(reserved(e->dest_path));
    // The count comes from the entry and not from what the test asked for, since a run may use
    // fewer segments than requested.
    for (std::uint64_t i = 0; i < e->segments; ++i)
      EXPECT_FALSE(fs::exists(part_path(e->dest_path, i)));
  }
};

TEST_F(RunnerTest, HttpDownloadFromNginxGoesAllTheWayWithItsDigestChecked) {
  test::TempDir root;
  // With two segments each connection carries 1 MiB, which at 512 KiB per second takes about two
  // seconds, room for some six ticks of 300 ms.
  const std::string content = test::pattern_bytes(2 * 1024 * 1024, 7);
  write_file(root / "movie.bin", content);
  // Slow enough for the ticker to report while the bytes arrive.
  test::NginxPeer nginx(root.path(), {.limit_rate = std::string("512k"), .tls = nullptr});
  const std::string digest = *sha256_file(root / "movie.bin");

  // The expected digest goes in upper case with blanks around it, though the computed one is in
  // lower case: the comparison has to overlook both differences for hash_valid to come out true.
  const std::string id = add(nginx.http_url("/movie.bin"), 2, "  " + upper(digest) + " ");
  expect_completed_road(id, content);

  const std::vector<json> updates = sink->updates_of(id);
  EXPECT_TRUE(std::any_of(updates.begin(), updates.end(), [](const json& u) {
    return u["state"] == "running" && u["speed_bps"].get<std::uint64_t>() > 0;
  })) << "no ticker update with a speed";
  EXPECT_EQ(updates.back()["hash_valid"], true);
  // Only the comparison is lenient. The text itself is kept and sent back just as it was given,
  // blanks and capitals included.
  EXPECT_EQ(updates.back()["expected_sha256"], "  " + upper(digest) + " ");
  EXPECT_EQ(updates.back()["total"], content.size());
}

TEST_F(RunnerTest, DigestMismatchEndsFailedWithTheSidecarWritten) {
  test::HttpFaultServer server;
  server.put("/x.bin", "hello world");
  // Sixty-four digits is the length of a SHA-256 in hex, so what fails here is the comparison and
  // not the shape of the text.
  const std::string wrong(64, '0');
  const std::string id = add(server.url("/x.bin"), 1, wrong);
  expect_state(id, "failed");
  expect_idle(id);
  auto e = entry(id);
  // The digest is taken from the destination, which means a mismatch leaves the downloaded file in
  // place instead of deleting it.
  const std::string got = *sha256_file(e->dest_path);
  EXPECT_EQ(e->error.get(),
            "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo " + got +
                ", se esperaba " + wrong);
  EXPECT_EQ(e->hash_valid.get(), false);
  EXPECT_EQ(e->sha256.get(), got);
  // A mismatch comes after the transfer has ended, so the entry has a completion time and a digest
  // even though its state is failed.
  EXPECT_TRUE(e->completed_at.get().has_value());
  auto sidecar = persisted_download_from_json(read_file(sidecar_path(e->dest_path)));
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->state, "failed");
  EXPECT_TRUE(reserved(e->dest_path));
}

// The final file cut by another program right after the engine ended, while its digest is being
// taken (the update that tells of the digest is the seam): the download never ends completed
// with fewer bytes than announced, nor with the digest of a cut file. One stream, and four
// segments merged.
TEST_F(RunnerTest, AFinalFileCutWhileItIsHashedNeverEndsCompleted) {
  test::HttpFaultServer server;
  const std::string content = test::pattern_bytes(4 * 1024 * 1024, 95);
  for (std::uint64_t segments : {1, 4}) {
    SCOPED_TRACE(std::to_string(segments) + " segments");
    const std::string name = "cut" + std::to_string(segments) + ".bin";
    server.put("/" + name, content, "\"c1\"");
    // The hook needs the path before the download exists, so the test relies on the destination
    // being named after the last part of the URL.
    const fs::path target = downloads_dir() / name;
    std::atomic<bool> cut{false};
    // The hook sees each payload before it goes out. It captures this pass's locals by reference,
    // so it has to be removed before they go out of scope.
    sink->set_before_emit([&](const std::string& payload) {
      const json view = json::parse(payload);
      // Defaults stand in for keys that a payload may lack. The exchange comes last, so only an
      // update that tells of hashing uses up the single cut; later ones find the flag set and
      // leave the file alone.
      if (view.value("hashing", false) && view.value("id", "") != "" && !cut.exchange(true)) {
        fs::resize_file(target, content.size() / 2);
      }
    });
    const std::string id = add(server.url("/" + name), segments);
    expect_state(id, "failed");
    expect_idle(id);
    sink->set_before_emit(nullptr);
    ASSERT_TRUE(cut.load()) << "the digest was never taken";
    auto e = entry(id);
    // The message gives the size found and then the size announced: 2097152 bytes where 4194304
    // were expected.
    EXPECT_EQ(e->error.get(), "el archivo final no coincide con el tamaño anunciado: " +
                                  std::to_string(content.size() / 2) + " bytes (se esperaban " +
                                  std::to_string(content.size()) + ")");
    // A digest of the shortened file would look like a valid result, so none may be kept.
    EXPECT_EQ(e->sha256.get(), std::nullopt);
    EXPECT_EQ(sink->updates_of(id).back()["state"], "failed");
    // The closing update has to take hashing back to false, or a reader would go on waiting for a
    // digest that is not coming.
    EXPECT_EQ(sink->updates_of(id).back()["hashing"], false);
  }
}

TEST_F(RunnerTest, FtpDownloadFromVsftpdGoesAllTheWay) {
  std::string error;
  bool missing = false;
  std::unique_ptr<test::FtpPeer> peer = test::FtpPeer::start(&error, &missing);
  // The test is skipped only when the server is missing from the machine; a server that is there
  // but does not start counts as a failure.
  if (!peer && missing) GTEST_SKIP() << error;
  ASSERT_TRUE(peer) << error;
  const std::string content = test::pattern_bytes(700 * 1024, 3);
  write_file(peer->root() / "disk.img", content);
  // By default vsftpd gives anonymous users only files that everyone may read, so the bit is added
  // to whatever mode the file was created with.
  fs::permissions(peer->root() / "disk.img", fs::perms::others_read, fs::perm_options::add);

  const std::string id = add(peer->url("ftp", "/disk.img"), 8);
  // Eight segments were asked for, but an FTP download runs as a single stream and the entry shows
  // the number really used.
  EXPECT_EQ(entry(id)->segments, 1u);
  expect_completed_road(id, content);
}

// Restored after a restart with a partial file: the record's SIZE and MDTM decide whether the
// bytes on disk continue, and the finished file is always the server's.
TEST_F(RunnerTest, RestoredFtpDownloadResumesOnlyTheFileItStarted) {
  std::string error;
  bool missing = false;
  std::unique_ptr<test::FtpPeer> peer = test::FtpPeer::start(&error, &missing);
  if (!peer && missing) GTEST_SKIP() << error;
  ASSERT_TRUE(peer) << error;
  const std::string content = test::pattern_bytes(3 * 1024 * 1024, 21);
  write_file(peer->root() / "swap.img", content);
  fs::permissions(peer->root() / "swap.img", fs::perms::others_read, fs::perm_options::add);
  // 2026-12-01 10:00:00 UTC, as MDTM tells it.
  fs::last_write_time(peer->root() / "swap.img",
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds{1796119200s}));
  // MDTM writes a time as year, month, day, hour, minute and second in UTC, with no separators.
  const std::string mdtm = "20261201100000";

  struct Case {
    const char* name;
    std::string on_disk;
    std::string recorded_mdtm;
  };
  // Both cases hold 2 MiB of a 3 MiB file and record the right size, so only the time differs. In
  // the first the bytes are a true prefix and may continue; in the second they come from other
  // content, and continuing them would give a file of the right length with a wrong beginning.
  const std::vector<Case> cases = {
      {"same", content.substr(0, 2 * 1024 * 1024), mdtm},
      {"replaced", test::pattern_bytes(2 * 1024 * 1024, 22), "20261130090000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("swap-") + c.name;
    const fs::path dest = downloads_dir() / (id + ".img");
    fs::create_directories(downloads_dir());
    write_file(dest, c.on_disk);
    PersistedDownload record = test::paused_record(id, peer->url("ftp", "/swap.img"), dest);
    record.total = content.size();
    record.ftp_size = content.size();
    record.ftp_mdtm = c.recorded_mdtm;
    write_record(record);
    // The record has to be on disk by now, because restoring is what brings it into the manager,
    // where start_task then finds it by id.
    restore_and_auto_resume(sink, manager);

    ASSERT_TRUE(start_task(sink, manager, id));
    expect_state(id, "completed");
    expect_idle(id);
    // Compared as a plain condition so that a failure prints this note and not megabytes of binary
    // data.
    EXPECT_TRUE(read_file(dest) == content) << "the file differs from the server's";
    auto sidecar = persisted_download_from_json(read_file(sidecar_path(dest)));
    ASSERT_TRUE(sidecar) << sidecar.error();
    EXPECT_EQ(sidecar->ftp_size, content.size());
    // The sidecar holds the server's time in both cases, so a run that starts over also replaces
    // the outdated time of its record.
    EXPECT_EQ(sidecar->ftp_mdtm, mdtm);
  }
}

// Restored after a crash with bytes on disk and a record that names the old size, from a server
// that sends no validators, the file since replaced by one of another size: the size alone tells
// the versions apart, and the finished file is exactly the new one.
TEST_F(RunnerTest, RestoredDownloadOfAResourceOfAnotherSizeStartsOver) {
  struct Case {
    const char* name;
    std::uint64_t segments;
    std::size_t old_size, new_size;
  };
  // Each layout meets a larger and a smaller file. In the smaller single stream the 2,500,000
  // bytes on disk are already more than the 2,000,000 of the new file, so a leftover tail would
  // show.
  const Case cases[] = {
      {"one stream, larger", 1, 3'000'000, 5'000'000},
      {"one stream, smaller", 1, 3'000'000, 2'000'000},
      {"four segments, larger", 4, 24'000'000, 30'000'000},
      {"four segments, smaller", 4, 24'000'000, 20'000'000},
  };
  test::HttpFaultServer server;
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "resized-" + std::to_string(number++);
    const std::string old_body = test::pattern_bytes(c.old_size, 81);
    const std::string new_body = test::pattern_bytes(c.new_size, 82);
    const fs::path dest = downloads_dir() / (id + ".bin");
    fs::create_directories(downloads_dir());
    // What the killed run left: more than the mebibyte a resume fetches again, in the parts or
    // at the head of the file, and the record it wrote before its first byte.
    PersistedDownload record = test::paused_record(id, server.url("/" + id), dest, c.segments);
    // This is the only trace of the old version in the record, as no validator is set on it.
    record.total = c.old_size;
    if (c.segments == 1) {
      write_file(dest, old_body.substr(0, 2'500'000));
    } else {
      // Parts sit at the old offsets: 24,000,000 over 4 gives 6,000,000 each, of which the first
      // 3,000,000 are on disk. The new sizes would split at 7,500,000 or 5,000,000, so parts kept
      // from the old layout would land in the wrong places.
      const std::uint64_t chunk = c.old_size / c.segments;
      for (std::uint64_t i = 0; i < c.segments; ++i) {
        write_file(part_path(dest, i), old_body.substr(i * chunk, 3'000'000));
      }
    }
    write_record(record);
    // No validator is passed with the body, and the old content is not served at all: it exists
    // only in the files written above.
    server.put("/" + id, new_body);
    restore_and_auto_resume(sink, manager);

    ASSERT_TRUE(start_task(sink, manager, id));
    expect_state(id, "completed");
    expect_idle(id);
    EXPECT_TRUE(test::same_bytes(read_file(dest), new_body));
    // The total follows what the server announces now and no longer the number in the record.
    EXPECT_EQ(entry(id)->progress->total.get(), c.new_size);
  }
}

// A run resumed with 8 MB on disk: those bytes are not speed of this run.
TEST_F(RunnerTest, BytesAlreadyOnDiskNeverShowAsSpeed) {
  test::HttpFaultServer server;
  // With two segments the half is exactly part 0, so that part is complete and the other has yet
  // to begin.
  const std::size_t half = 8 * 1024 * 1024;
  const std::string content = test::pattern_bytes(2 * half, 5);
  server.put("/big.bin", content, std::string("\"v1\""));
  server.set_faults([](const test::HttpRequestInfo&) {
    test::HttpFault fault;
    fault.rate_bps = 4'000'000;
    return fault;
  });
  const fs::path dest = downloads_dir() / "big.bin";
  fs::create_directories(downloads_dir());
  write_file(part_path(dest, 0), content.substr(0, half));
  PersistedDownload record = test::paused_record("resumed", server.url("/big.bin"), dest, 2);
  // The same validator as the server's, so the parts on disk count as the current version and are
  // kept.
  record.etag = "\"v1\"";
  record.total = content.size();
  write_record(record);
  restore_and_auto_resume(sink, manager);

  ASSERT_TRUE(start_task(sink, manager, "resumed"));
  expect_state("resumed", "completed");
  expect_idle("resumed");
  EXPECT_EQ(read_file(dest), content);
  for (const json& update : sink->updates_of("resumed")) {
    // The limit lies between the served rate of 4,000,000 and the 8,388,608 bytes on disk, which
    // would pass it even if they were spread over a whole second.
    EXPECT_LT(update["speed_bps"].get<std::uint64_t>(), 6'000'000u) << update.dump();
  }
  // The same bytes do belong in the progress: the run starts at half received, not at zero.
  EXPECT_EQ(sink->updates_of("resumed").front()["received"], half);
}

// Of three parts of 1 MiB the first and the last are complete and the middle one is absent, so the
// count has to be 2 MiB: a gap adds nothing, but it must not end the counting either.
TEST_F(RunnerTest, FirstUpdateOfAResumedRunCountsThePartsOnDisk) {
  test::HttpFaultServer server;
  const std::size_t mib = 1024 * 1024;
  const std::string content = test::pattern_bytes(3 * mib, 9);
  server.put("/three.bin", content, std::string("\"e\""));
  const fs::path dest = downloads_dir() / "three.bin";
  fs::create_directories(downloads_dir());
  write_file(part_path(dest, 0), content.substr(0, mib));
  write_file(part_path(dest, 2), content.substr(2 * mib, mib));
  PersistedDownload record = test::paused_record("parts", server.url("/three.bin"), dest, 3);
  record.etag = "\"e\"";
  record.total = content.size();
  write_record(record);
  restore_and_auto_resume(sink, manager);

  ASSERT_TRUE(start_task(sink, manager, "parts"));
  expect_state("parts", "completed");
  expect_idle("parts");
  const std::vector<json> updates = sink->updates_of("parts");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front()["state"], "running");
  EXPECT_EQ(updates.front()["received"], 2 * mib);
  EXPECT_EQ(read_file(dest), content);
}

TEST_F(RunnerTest, StartTaskLeavesARunningDownloadAloneAndRefusesACompletedOne) {
  test::HttpFaultServer server;
  server.put("/slow.bin", test::pattern_bytes(400000, 2));
  server.set_faults([](const test::HttpRequestInfo& r) {
    test::HttpFault fault;
    // The request with index 0 is answered in full; later ones stop after 1000 of 400000 bytes,
    // which holds the download in the running state for as long as the test needs.
    if (r.index > 0) fault.stall_after = 1000;
    return fault;
  });
  const std::string id = add(server.url("/slow.bin"));
  expect_state(id, "running");
  // Taken before the second start_task call. Had that call begun another run with a token of its
  // own, firing this one would not pause the download.
  const CancelToken first_run = entry(id)->cancel.get();

  ASSERT_TRUE(start_task(sink, manager, id));
  // Still the first run: its own token pauses it.
  entry(id)->stop.set(StopRequest::pause);
  // The kind of stop is set before the token fires, so a run that wakes at once already finds that
  // it should pause.
  first_run.fire();
  expect_state(id, "paused");
  expect_idle(id);
  EXPECT_TRUE(reserved(entry(id)->dest_path));
  EXPECT_EQ(sink->updates_of(id).back()["speed_bps"], 0);

  // The faults have to go first, or the resumed run would stall just like the one before.
  server.set_faults([](const test::HttpRequestInfo&) { return test::HttpFault{}; });
  ASSERT_TRUE(start_task(sink, manager, id));
  expect_state(id, "completed");
  expect_idle(id);
  // Starting a running download succeeds without effect, whereas a completed one and an unknown id
  // are refused, each with its own message.
  Status again = start_task(sink, manager, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "la descarga ya está completada");
  EXPECT_EQ(start_task(sink, manager, "nope").error(), "descarga no encontrada");
}

TEST_F(RunnerTest, TwoQuickResumesLeaveOneRunAndNoTickerBehind) {
  test::HttpFaultServer server;
  const std::string content = test::pattern_bytes(3 * 1024 * 1024, 4);
  server.put("/twice.bin", content, std::string("\"t\""));
  // Bodies hang until the test lets them go, so neither resume can find the download finished.
  std::atomic<bool> hold{true};
  server.set_faults([&hold](const test::HttpRequestInfo& r) {
    test::HttpFault fault;
    // The one-byte request passes, so a run gets beyond it and hangs in the body, after 100000
    // bytes. The flag is atomic because the server reads it while the test changes it.
    if (hold && r.range != "bytes=0-0") fault.stall_after = 100000;
    return fault;
  });
  const fs::path dest = downloads_dir() / "twice.bin";
  write_record(test::paused_record("twice", server.url("/twice.bin"), dest, 2));
  restore_and_auto_resume(sink, manager);

  // Both calls have to report success, whichever comes first. They are joined before the bodies
  // are let go; otherwise the later one could find a completed download and be refused.
  std::thread a([&] { EXPECT_TRUE(start_task(sink, manager, "twice")); });
  std::thread b([&] { EXPECT_TRUE(start_task(sink, manager, "twice")); });
  a.join();
  b.join();
  hold = false;
  // A stall that began after one release is let go by the next.
  EXPECT_TRUE(test::wait_for(
      [&] {
        server.release_stalls();
        return state_of("twice") == "completed";
      },
      20s))
      << "the download is " << state_of("twice");
  expect_idle("twice");
  EXPECT_EQ(read_file(dest), content);

  const std::vector<json> updates = sink->updates_of("twice");
  // A second run that reached its end would add two more of these updates and make four.
  EXPECT_EQ(std::count_if(
                updates.begin(), updates.end(),
                [](const json& u) { return u["state"] == "completed" && u["hashing"] == false; }),
            2)
      << "one run ends with the digest update and the closing update";
  // An aborted run's ticker would keep sending updates every 300 ms.
  const std::size_t settled = sink->size();
  // One second covers three ticks of 300 ms, so a ticker left behind would be noticed.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sink->size(), settled) << "updates arrived after the download ended";
}

// A new run begins only once the earlier runner has ended, so two runs never write one file.
TEST_F(RunnerTest, ANewRunWaitsForTheEarlierRunnerToEnd) {
  test::HttpFaultServer server;
  server.put("/w.bin", "whole");
  write_record(test::paused_record("w", server.url("/w.bin"), downloads_dir() / "w.bin"));
  restore_and_auto_resume(sink, manager);

  // An earlier runner that is slow to stop: it ends only when the test lets it.
  std::atomic<bool> aborted{false};
  CancelToken let_go;
  // This stands in for a runner that notices the abort but goes on working. It has its own copy of
  // the sink handle and refers to the flag and the token on the test's stack, so it must end
  // before the test does.
  entry("w")->task.set(spawn([&, sink = sink](const CancelToken& abort) {
    abort.wait();
    aborted = true;
    let_go.wait();
    sink->emit("earlier-runner-ended", "{}");
  }));

  // The call runs on a thread of its own because it may wait for the earlier runner, which ends
  // only when this thread fires let_go.
  std::thread resume([&] { EXPECT_TRUE(start_task(sink, manager, "w")); });
  ASSERT_TRUE(test::wait_for([&] { return aborted.load(); }))
      << "the earlier runner was not aborted";
  let_go.fire();
  resume.join();
  expect_state("w", "completed");
  expect_idle("w");

  const auto events = sink->events();
  ASSERT_FALSE(events.empty());
  // Events are kept in order of arrival, so this one coming first shows that the new run had sent
  // nothing until the earlier runner was done.
  EXPECT_EQ(events.front().name, "earlier-runner-ended")
      << "the new run sent an update before the earlier runner had ended";
}

TEST_F(RunnerTest, SourcesFallBackToTheDownloadsOwnClient) {
  test::HttpFaultServer server;
  server.put("/a.bin", "abc");
  const std::string id = add(server.url("/a.bin"));
  expect_idle(id);
  auto e = entry(id);
  // With no interface named there is still one source, and it shares the client the download
  // already has.
  HttpSources none = run_sources(*manager, *e, {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].client, e->client);
  // An unknown interface is no error: it is dropped, and as nothing else remains the download's
  // own client takes its place, with no interface name.
  HttpSources missing = run_sources(*manager, *e, {"tdm-no-such-if"});
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_FALSE(missing[0].interface_name);
  EXPECT_EQ(missing[0].client, e->client);
  std::vector<InterfaceInfo> machine = enumerate_interfaces();
  // The remaining checks need a real interface, so on a machine without one the test ends here.
  if (machine.empty()) return;
  const std::string name = machine.front().name;
  // Blanks around a name are ignored. The unknown name is dropped again, but since one source is
  // left the fallback is not added to it.
  HttpSources pinned = run_sources(*manager, *e, {" " + name + " ", "tdm-no-such-if"});
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].interface_name, name);
  // A source tied to an interface has a client of its own, different from the one the download
  // uses.
  EXPECT_NE(pinned[0].client, e->client);
}

}  // namespace
}  // namespace tdm
