// Segmented transfers, segment workers and the merge, against the fault server.
#include "downloader/transfer/http/segmented.h"
#include "downloader/transfer/http/segment_policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/file_util.h"
#include "downloader/transfer/http/client_factory.h"
#include "support/file_rights.h"
#include "support/http/fault_server.h"
#include "support/http/test_helpers.h"
#include "support/temp_dir.h"

namespace tdm {
namespace {

using test::describe;
using test::HttpFault;
using test::HttpFaultServer;
using test::HttpRequestInfo;

constexpr std::size_t MiB = 1 << 20;

class Segmented : public test::HttpTransferTest {
 protected:
  void SetUp() override {
    body = test::pattern_bytes(8 * MiB, 5);
    server.put("/f", body);
  }
  TransferOutcome run(std::uint64_t n, std::uint64_t connections, bool early_cancel = false) {
    progress.total.set(body.size());
    return download_segmented(sources, server.url("/f"), dest, body.size(), n, connections, cancel,
                              progress, *limiter, early_cancel);
  }
  std::filesystem::path part(std::uint64_t i) { return part_path(dest, i); }
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const HttpRequestInfo& r : server.requests()) out.push_back(r.range.value_or("none"));
    return out;
  }

  std::string body;
};

TEST(SegmentPlan, SplitsEvenlyAndGivesTheRemainderToTheLastSegment) {
  auto jobs = plan_segments(10'000'000, 3);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].start, 0u);
  EXPECT_EQ(jobs[0].end, 3'333'332u);
  EXPECT_EQ(jobs[1].start, 3'333'333u);
  EXPECT_EQ(jobs[1].end, 6'666'665u);
  EXPECT_EQ(jobs[2].start, 6'666'666u);
  EXPECT_EQ(jobs[2].end, 9'999'999u);
  EXPECT_EQ(jobs[2].length(), 3'333'334u);
}

TEST_F(Segmented, FetchesEverySegmentOnItsOwnConnectionAndMergesInOrder) {
  EXPECT_EQ(describe(run(4, 2)), "Done");
  EXPECT_EQ(test::read_file(dest), body);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(std::filesystem::exists(part(i)));
  EXPECT_EQ(progress.received.load(), body.size());
  EXPECT_EQ(progress.seg_progress.get(), std::vector<std::uint64_t>(4, 2 * MiB));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // At most two in flight: the first two requests are segments 0 and 1, and two connections
  // carry all four.
  std::set<std::string> first_two = {*requests[0].range, *requests[1].range};
  EXPECT_EQ(first_two, (std::set<std::string>{"bytes=0-2097151", "bytes=2097152-4194303"}));
  std::set<int> connections;
  for (const auto& r : requests) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), 2u);
}

TEST_F(Segmented, ResumesPartFilesFromWhatTheyHold) {
  // Part file 0 complete, 1 with 1.5 MiB, 2 longer than its segment, 3 missing.
  test::write_file(part(0), body.substr(0, 2 * MiB));
  test::write_file(part(1), body.substr(2 * MiB, 1536 * 1024));
  test::write_file(part(2), std::string(2 * MiB + 1, 'q'));
  progress.received = 2 * MiB + 1536 * 1024 + 2 * MiB + 1;
  EXPECT_EQ(describe(run(4, 4)), "Done");
  EXPECT_EQ(test::read_file(dest), body);
  auto all = ranges();
  std::set<std::string> asked(all.begin(), all.end());
  EXPECT_EQ(asked, (std::set<std::string>{"bytes=2621440-4194303", "bytes=4194304-6291455",
                                          "bytes=6291456-8388607"}));
  EXPECT_EQ(progress.received.load(), body.size());
}

// A part file that shrinks under the run (deleted or cut by something else while its request is
// under way) is a fault: the segment fails rather than appending where the run's count says and
// shifting every later byte of it.
TEST_F(Segmented, APartThatShrinksUnderTheRunFailsItsSegment) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> shrink;
  };
  for (const Case& c :
       {Case{"deleted", [](const auto& path) { std::filesystem::remove(path); }},
        Case{"cut", [](const auto& path) { std::filesystem::resize_file(path, 256 * 1024); }}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dest);
    remove_parts(dest, 4);
    test::write_file(part(0), body.substr(0, 1536 * 1024));
    TransferProgress fresh;
    fresh.total.set(body.size());
    fresh.received = 1536 * 1024;
    std::atomic<bool> shrunk{false};
    // The first request of segment 0 has opened the part when it reaches the server.
    server.set_faults([&](const HttpRequestInfo& r) {
      if (r.range->starts_with("bytes=524288-") && !shrunk.exchange(true)) c.shrink(part(0));
      return HttpFault{};
    });
    EXPECT_EQ(describe(download_segmented(sources, server.url("/f"), dest, body.size(), 4, 4,
                                          cancel, fresh, *limiter, false)),
              "Failed: la parte 0 cambió en el disco durante la descarga");
    EXPECT_TRUE(shrunk.load());
    EXPECT_LE(fresh.received.load(), body.size());
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
}

// A part changed by another program while its segment is written: the part is appended to, so
// every byte written after the change would sit at the wrong place. The run fails and keeps none
// of that part; the next run fetches its segment whole.
TEST_F(Segmented, APartChangedWhileItsSegmentIsWrittenIsFetchedWholeByTheNextRun) {
  static constexpr std::size_t kPausedAt = 1536 * 1024;
  std::vector<test::FileChange> changes = test::file_cuts();
  changes.push_back(
      {"grown by one byte", [](const auto& path) { std::ofstream(path, std::ios::app) << 'x'; }});
  for (const test::FileChange& change : changes) {
    SCOPED_TRACE(change.name);
    std::filesystem::remove(dest);
    remove_parts(dest, 2);
    progress.seg_progress.set({});
    progress.received = 0;
    // Segment 0's answer waits with its first bytes in the part until the change is made.
    server.set_faults([](const HttpRequestInfo& r) {
      HttpFault fault;
      if (r.range->starts_with("bytes=0-")) fault.pause_after = kPausedAt;
      return fault;
    });
    auto first = std::async(std::launch::async, [&] { return run(2, 2); });
    const bool paused = test::wait_for([&] { return size_of_file(part(0)) == kPausedAt; });
    EXPECT_TRUE(paused);
    if (paused) change.apply(part(0));
    server.release_stalls();
    EXPECT_EQ(describe(first.get()), "Failed: la parte 0 cambió en el disco durante la descarga");
    EXPECT_EQ(size_of_file(part(0)).value_or(0), 0u);
    EXPECT_EQ(progress.seg_progress.get(), (std::vector<std::uint64_t>{0, 4 * MiB}));
    EXPECT_EQ(progress.received.load(), 4 * MiB);

    server.set_faults([](const HttpRequestInfo&) { return HttpFault{}; });
    EXPECT_EQ(describe(run(2, 2)), "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
  }
}

// A part whose size is not what the last run counted into it was changed behind that run's back
// (as a run that went on appending after a cut left it): it is fetched whole, while a part that
// holds what was counted is resumed.
TEST_F(Segmented, APartOfAnotherSizeThanItsCounterIsFetchedWhole) {
  std::string shifted = body.substr(0, 3 * MiB);
  shifted.erase(512 * 1024, 1);
  test::write_file(part(0), shifted);
  test::write_file(part(1), body.substr(4 * MiB, 3 * MiB));
  progress.seg_progress.set({3 * MiB, 3 * MiB});
  progress.received = shifted.size() + 3 * MiB;
  EXPECT_EQ(describe(run(2, 2)), "Done");
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
  auto all = ranges();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()),
            (std::set<std::string>{"bytes=0-4194303", "bytes=6291456-8388607"}));
  EXPECT_EQ(progress.received.load(), body.size());
}

TEST_F(Segmented, ServerErrorsAreRetriedTwiceWithGrowingPauses) {
  auto clock = std::make_shared<ManualClock>();
  limiter = SpeedLimiter::create(0, clock);
  std::atomic<int> failures{0};
  server.set_faults([&](const HttpRequestInfo& r) {
    HttpFault fault;
    if (*r.range == "bytes=0-4194303" && failures++ < 2) fault.status = 503;
    return fault;
  });
  EXPECT_EQ(describe(run(2, 2)), "Done");
  EXPECT_EQ(clock->total_slept(), std::chrono::milliseconds(400 + 800));
  EXPECT_EQ(test::read_file(dest), body);

  server.set_faults([&](const HttpRequestInfo& r) {
    HttpFault fault;
    if (*r.range == "bytes=0-4194303") fault.status = 503;
    return fault;
  });
  std::filesystem::remove(dest);
  EXPECT_EQ(describe(run(2, 2)), "Failed: el servidor respondió con HTTP 503 (intento 3/3)");
  // The other segment completed and stays for the next run.
  EXPECT_EQ(std::filesystem::file_size(part(1)), 4 * MiB);
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(Segmented, CutShortAnswersAreReRequestedFiveTimesThenGivenUp) {
  // A body may end early cleanly (a short Content-Length) or by a dropped connection (the full
  // length announced, then the connection closed): both are cut-short answers.
  struct Case {
    const char* name;
    HttpFault cut;
  };
  HttpFault clean;
  clean.cut_after = 100000;
  HttpFault dropped;
  dropped.abort_after = 300000;
  for (const Case& c : {Case{"clean end", clean}, Case{"dropped connection", dropped}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dest);
    // The first answers of every segment are cut, as when the server restarts mid-download.
    std::mutex mutex;
    std::map<std::string, int> answers;  // per segment, by the range's end
    server.set_faults([&](const HttpRequestInfo& r) {
      std::lock_guard lock(mutex);
      return answers[r.range->substr(r.range->find('-'))]++ < 2 ? c.cut : HttpFault{};
    });
    EXPECT_EQ(describe(run(4, 4)), "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));

    server.set_faults([&](const HttpRequestInfo&) { return c.cut; });
    std::filesystem::remove(dest);
    const std::size_t before = server.request_count();
    EXPECT_EQ(describe(run(2, 1)),
              "Failed: el servidor truncó la respuesta repetidamente; no se pudo completar la "
              "parte");
    // Five answers, then the only source is given up for the other segment too.
    EXPECT_EQ(server.request_count() - before, 5u);
    remove_parts(dest, 4);
  }
}

TEST_F(Segmented, ABodyErrorBeforeAnyByteFailsTheSegmentButTheOthersComplete) {
  server.set_faults([](const HttpRequestInfo& r) {
    HttpFault fault;
    if (r.range->starts_with("bytes=0-")) fault.abort_after = 0;
    return fault;
  });
  TransferOutcome outcome = run(4, 4);
  EXPECT_TRUE(outcome.message.starts_with("error de descarga: ")) << describe(outcome);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(std::filesystem::file_size(part(i)), 2 * MiB);
}

TEST_F(Segmented, A206WithoutContentRangeFromAnotherStartIsNotTrusted) {
  // The server sends the whole file under 206 and no Content-Range: only a range that starts
  // at 0 can be taken at its word, so the download goes on as one stream.
  server.set_faults([](const HttpRequestInfo& r) {
    HttpFault fault;
    fault.whole_body_as_206 = r.range.has_value();
    return fault;
  });
  EXPECT_EQ(describe(run(4, 4)), "Done");
  EXPECT_TRUE(progress.range_fallback.load());
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
  EXPECT_EQ(ranges().back(), "none");
}

TEST_F(Segmented, AServerSendingPastTheRangeEndCannotShiftTheFile) {
  server.set_faults([](const HttpRequestInfo&) {
    HttpFault fault;
    fault.ignore_range_end = true;
    return fault;
  });
  EXPECT_EQ(describe(run(4, 4)), "Done");
  EXPECT_EQ(test::read_file(dest), body);
}

// Answers of another version (a server that ignores If-Range, the file replaced since the probe)
// are never written: asked again on new connections, they keep naming one other version, which
// stops every worker; each part keeps what it held.
TEST_F(Segmented, AnAnswerOfAnotherVersionStopsEveryWorkerAndWritesNothing) {
  struct Case {
    const char* name;
    std::string served;
    std::optional<std::string> etag;
  };
  const Case cases[] = {
      {"another tag, same size", test::pattern_bytes(8 * MiB, 6), "\"v2\""},
      {"no validators, another length", test::pattern_bytes(8 * MiB + 4096, 7), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFaultServer local;
    local.put("/f", c.served, c.etag);
    local.set_faults([](const HttpRequestInfo&) {
      HttpFault fault;
      fault.ignore_if_range = true;
      return fault;
    });
    // Segment 0 resumes 1.5 MiB of the old version; segment 1 would resume next.
    test::write_file(part(0), body.substr(0, 1536 * 1024));
    test::write_file(part(1), body.substr(2 * MiB, 1536 * 1024));
    TransferProgress fresh;
    fresh.total.set(body.size());
    if (c.etag) fresh.etag.set("\"v1\"");
    fresh.received = 3 * MiB;
    EXPECT_EQ(describe(download_segmented(sources, local.url("/f"), dest, body.size(), 4, 1, cancel,
                                          fresh, *limiter, false)),
              "Failed: el archivo cambió en el servidor durante la descarga");
    // Segment 0 got nothing; no other segment was asked for. Another length is another version at
    // once; other validators only once every answer names them.
    EXPECT_TRUE(test::same_bytes(test::read_file(part(0)), body.substr(0, 1536 * 1024)));
    EXPECT_TRUE(test::same_bytes(test::read_file(part(1)), body.substr(2 * MiB, 1536 * 1024)));
    EXPECT_FALSE(std::filesystem::exists(part(2)));
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_EQ(local.request_count(), c.etag ? std::size_t(kOtherVersionAnswers) : 1u);
    for (int i = 0; i < 4; ++i) std::filesystem::remove(part(i));
  }
}

TEST_F(Segmented, FallsBackToOneStreamWhenARangedRequestIsNotHonoured) {
  for (bool shifted : {false, true}) {
    SCOPED_TRACE(shifted ? "206 from another offset" : "200");
    std::filesystem::remove(dest);
    progress.range_fallback = false;
    progress.iface_bytes.set({{"old", 5}});
    std::atomic<int> ranged{0};
    server.set_faults([&](const HttpRequestInfo& r) {
      HttpFault fault;
      if (r.range && ranged++ == 0) {
        if (shifted)
          fault.range_shift = 1000;
        else
          fault.ignore_range = true;
      }
      return fault;
    });
    test::write_file(part(3), body.substr(6 * MiB, 3 * MiB / 2));
    EXPECT_EQ(describe(run(4, 1)), "Done");
    EXPECT_TRUE(progress.range_fallback.load());
    EXPECT_EQ(test::read_file(dest), body);
    EXPECT_FALSE(std::filesystem::exists(part(3)));
    auto counters = progress.seg_progress.get();
    ASSERT_EQ(counters.size(), 4u);
    EXPECT_EQ(counters[0], body.size());
    EXPECT_EQ(progress.iface_bytes.get().count("old"), 0u);
    EXPECT_EQ(ranges().back(), "none");
  }
}

TEST_F(Segmented, MovesToTheNextSourceWhenOneFails) {
  // The first source binds to an address this machine does not have: every send fails.
  auto unusable = build_client(std::nullopt, std::string("192.0.2.77"));
  ASSERT_TRUE(unusable.ok());
  sources = {HttpSource{"bad0", *unusable}, HttpSource{"good1", sources[0].client}};
  auto clock = std::make_shared<ManualClock>();
  limiter = SpeedLimiter::create(0, clock);
  EXPECT_EQ(describe(run(4, 2)), "Done");
  // Segment 0 paused 400 and 800 ms on the first source before it gave the source up.
  EXPECT_GE(clock->total_slept(), std::chrono::milliseconds(1200));
  EXPECT_EQ(test::read_file(dest), body);
  auto bytes = progress.iface_bytes.get();
  EXPECT_EQ(bytes.count("bad0"), 0u);
  EXPECT_EQ(bytes.at("good1"), body.size());

  // A worker whose every source is already given up has made no attempt of its own.
  Guarded<std::set<std::size_t>> failed(std::set<std::size_t>{0, 1});
  WorkerConnections connections(sources);
  OwnVersionAnswers own;
  SegmentJob job{0, 0, 99, 0};
  SegmentOutcome outcome = download_segment(job, sources, server.url("/f"), dest, failed, cancel,
                                            progress, *limiter, connections, own);
  EXPECT_EQ(outcome.kind, SegmentOutcome::Kind::Failed);
  EXPECT_EQ(outcome.message, "todas las interfaces fallaron");
}

TEST_F(Segmented, CancelKeepsThePartsUnlessItWasRequestedBeforeTheRun) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "early cancel" : "pause");
    CancelToken token;
    server.set_faults([](const HttpRequestInfo&) {
      HttpFault fault;
      fault.rate_bps = 2'000'000;
      return fault;
    });
    TransferProgress fresh;
    fresh.total.set(body.size());
    std::thread firer([&] {
      test::wait_for([&] { return fresh.received.load() > 1 * MiB; });
      token.fire();
    });
    test::within(std::chrono::seconds(5), "cancel of segments", [&] {
      EXPECT_EQ(describe(download_segmented(sources, server.url("/f"), dest, body.size(), 4, 4,
                                            token, fresh, *limiter, early)),
                "Interrupted");
    });
    firer.join();
    std::uint64_t on_disk = 0;
    for (int i = 0; i < 4; ++i) {
      if (std::filesystem::exists(part(i))) on_disk += std::filesystem::file_size(part(i));
    }
    EXPECT_EQ(on_disk == 0, early);
    if (!early) {
      EXPECT_EQ(on_disk, fresh.received.load());
    }
  }
}

TEST_F(Segmented, MergeReportsMissingPartsAndStopsOnCancel) {
  test::write_file(part(0), "abc");
  test::write_file(part(2), "ghi");
  TransferOutcome outcome = merge_parts(dest, 3, cancel, false);
  EXPECT_TRUE(outcome.message.starts_with("no se pudo abrir la parte 1: ")) << describe(outcome);
  EXPECT_FALSE(std::filesystem::exists(dest));

  test::write_file(part(1), "def");
  CancelToken fired;
  fired.fire();
  EXPECT_EQ(describe(merge_parts(dest, 3, fired, false)), "Interrupted");
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_TRUE(std::filesystem::exists(part(1)));
  EXPECT_EQ(describe(merge_parts(dest, 3, fired, true)), "Interrupted");
  EXPECT_FALSE(std::filesystem::exists(part(1)));

  for (int i = 0; i < 3; ++i) test::write_file(part(i), std::string(1, static_cast<char>('a' + i)));
  EXPECT_EQ(describe(merge_parts(dest, 3, cancel, false)), "Done");
  EXPECT_EQ(test::read_file(dest), "abc");
  EXPECT_FALSE(std::filesystem::exists(part(0)));

  // The final name is taken by a folder: the part stays for another try.
  std::filesystem::create_directories(dir / "taken" / "inside");
  test::write_file(part_path(dir / "taken", 0), "x");
  outcome = merge_parts(dir / "taken", 1, cancel, false);
  EXPECT_TRUE(outcome.message.starts_with("no se pudo crear el archivo final: "))
      << describe(outcome);
  EXPECT_EQ(test::read_file(part_path(dir / "taken", 0)), "x");
}

// Runs `body` on a thread in a mount namespace of its own, with a tmpfs of `bytes` on `dir`: a
// small disk that nothing else sees. False when this machine does not allow that.
bool with_small_disk(const std::filesystem::path& dir, std::size_t bytes,
                     const std::function<void()>& body) {
  bool mounted = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) return;
    // Private, so that the mount never shows outside this thread.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tdm-small-disk", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return;
    mounted = true;
    body();
    ::umount2(dir.c_str(), MNT_DETACH);
  }).join();
  return mounted;
}

TEST_F(Segmented, MergingNeedsRoomForOneMorePartOnly) {
  // Four parts of 2 MiB on a disk of 11 MiB: never the parts and a whole copy at once.
  test::TempDir small;
  const bool ran = with_small_disk(small.path(), 11 * MiB, [&] {
    const std::filesystem::path final_path = small / "file.bin";
    for (int i = 0; i < 4; ++i) {
      test::write_file(part_path(final_path, i), body.substr(i * 2 * MiB, 2 * MiB));
    }
    EXPECT_EQ(describe(merge_parts(final_path, 4, cancel, false)), "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(final_path), body));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(std::filesystem::exists(part_path(final_path, i)));
  });
  if (!ran) GTEST_SKIP() << "no mount namespace for a small disk here";
}

TEST_F(Segmented, ARunAfterACutOffMergeFetchesWhatWasMergedAgain) {
  // What a merge killed after its second part leaves: part 0 holding segments 0 and 1, part 1
  // gone, and no final file. Part 0 goes back to its own segment.
  test::write_file(part(0), body.substr(0, 4 * MiB));
  test::write_file(part(2), body.substr(4 * MiB, 2 * MiB));
  test::write_file(part(3), body.substr(6 * MiB, 2 * MiB));
  progress.received = body.size();
  EXPECT_EQ(describe(run(4, 4)), "Done");
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=2097152-4194303"});
  EXPECT_EQ(progress.received.load(), body.size());
}

// A join that did not end, in a folder that refuses the final name (made read-only once every part
// was on disk). Each run while it stays so fails with the same words and leaves part 0 holding the
// file once; once the folder can be written again, the next run names it. Nothing is fetched.
TEST_F(Segmented, AJoinRefusedItsFinalNameCanBeRepeated) {
  struct Case {
    const char* name;
    std::string part0;  // parts 1 to 3 hold their segments
  };
  const std::vector<Case> cases = {
      {"parts only", body.substr(0, 2 * MiB)},
      {"part 0 cut off midway through a join", body.substr(0, 4 * MiB)},
      {"part 0 joined, then joined again onto", body + body.substr(2 * MiB)},
  };
  namespace fs = std::filesystem;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    dest = folder / "file.bin";
    test::write_file(part(0), c.part0);
    for (int i = 1; i < 4; ++i) test::write_file(part(i), body.substr(i * 2 * MiB, 2 * MiB));
    progress.seg_progress.set(std::vector<std::uint64_t>(4, 2 * MiB));
    fs::permissions(folder.path(),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      TransferOutcome outcome;
      {
        test::HeldToFilePermissions held;
        const fs::path probe = folder / "probe";
        if (UniqueFd made{::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)}) {
          fs::remove(probe);
          GTEST_SKIP() << "no way here to make a folder read-only for this test";
        }
        outcome = run(4, 4);
      }
      EXPECT_EQ(describe(outcome), "Failed: no se pudo crear el archivo final: Permission denied");
      EXPECT_TRUE(test::same_bytes(test::read_file(part(0)), body));
      EXPECT_EQ(progress.received.load(), body.size());
    }
    fs::permissions(folder.path(), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(describe(run(4, 4)), "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(part(i)));
    EXPECT_EQ(progress.received.load(), body.size());
    EXPECT_EQ(progress.seg_progress.get(), std::vector<std::uint64_t>(4, 2 * MiB));
  }
  EXPECT_TRUE(server.requests().empty()) << "fetched again: " << ranges().size() << " requests";
}

}  // namespace
}  // namespace tdm
