// Single-stream transfers against the fault server.
#include "downloader/transfer/http/single.h"
#include "downloader/transfer/http/segment_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/clock.h"
#include "core/file_util.h"
#include "downloader/transfer/http/engine.h"
#include "support/http/fault_server.h"
#include "support/http/test_helpers.h"
#include "support/peers/process.h"
#include "support/temp_dir.h"

namespace tdm {
namespace {

using test::describe;
using test::HttpFault;
using test::HttpFaultServer;
using test::HttpRequestInfo;

// Being a std::size_t, products such as 6 * MiB are unsigned. A negative offset therefore needs a
// signed cast before the minus sign, as the shifted answer below does.
constexpr std::size_t MiB = 1 << 20;
using std::chrono::milliseconds;

// A hand-moved clock on which something happens during each pause (the server comes back...).
class EventClock final : public Clock {
 public:
  // The callback gets the number of the pause, counted from 1, so a test can act on the first or
  // second one by comparing that number.
  explicit EventClock(std::function<void(int)> on_pause) : on_pause_(std::move(on_pause)) {}
  MonoTime now() override { return base_.now(); }
  std::uint64_t unix_seconds() override { return base_.unix_seconds(); }
  // The order matters: the pause is recorded, the callback runs, and then the manual clock moves.
  // Whatever the callback sets up is in place before the caller wakes and tries again. Lengths are
  // cut down to whole milliseconds, so a test can compare them exactly.
  bool sleep_for(std::chrono::nanoseconds duration, const CancelToken* cancel) override {
    pauses_.push_back(std::chrono::duration_cast<milliseconds>(duration));
    on_pause_(static_cast<int>(pauses_.size()));
    return base_.sleep_for(duration, cancel);
  }
  const std::vector<milliseconds>& pauses() const { return pauses_; }

 private:
  ManualClock base_;
  std::function<void(int)> on_pause_;
  std::vector<milliseconds> pauses_;
};

class SingleStream : public test::HttpTransferTest {
 protected:
  // Works on the fixture's own dest, cancel token and progress, so a second call in the same test
  // starts from what the first left in them. Tests that need clean counters call download_single
  // directly with a TransferProgress of their own.
  TransferOutcome run(bool resume, bool early_cancel = false,
                      std::optional<std::string> iface = std::nullopt) {
    return download_single(iface, *sources[0].client, server.url("/f"), dest, cancel, progress,
                           *limiter, resume, early_cancel);
  }
  // One entry per request the server holds, with nullopt for a request that carried no Range.
  // Comparing the whole vector thus checks the number of requests as well as their offsets.
  std::vector<std::optional<std::string>> ranges() {
    std::vector<std::optional<std::string>> out;
    for (const HttpRequestInfo& r : server.requests()) out.push_back(r.range);
    return out;
  }
};

TEST_F(SingleStream, ResumesAPartialFileRefetchingItsLastMebibyte) {
  const std::string body = test::pattern_bytes(6 * MiB);
  server.put("/f", body);
  test::write_file(dest, body.substr(0, 5 * MiB));
  progress.received = 5 * MiB;
  progress.total.set(body.size());
  std::vector<std::uint64_t> seen_received;
  // The handler runs while the server deals with the request, which makes it a probe: it samples
  // the received counter after the client has asked but before any answer exists, and then injects
  // no fault.
  server.set_faults([&](const HttpRequestInfo&) {
    seen_received.push_back(progress.received.load());
    return HttpFault{};
  });
  TransferOutcome outcome = run(true, false, "eth9");
  EXPECT_EQ(describe(outcome), "Done");
  // 5 MiB on disk less the mebibyte fetched again gives 4 MiB, or 4194304, as the first byte asked
  // for.
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=4194304-"}));
  // The mebibyte fetched again leaves the file once the answer is taken.
  EXPECT_EQ(seen_received, (std::vector<std::uint64_t>{5 * MiB}));
  EXPECT_EQ(test::read_file(dest), body);
  // The refetched mebibyte is not counted twice here: the counter ends at 6 MiB, whereas the
  // interface total below reaches 7 MiB, because that one adds the 2 MiB received to the 5 MiB
  // found on disk.
  EXPECT_EQ(progress.received.load(), body.size());
  // A single stream reports itself as one segment that holds the whole body.
  EXPECT_EQ(progress.seg_progress.get(), (std::vector<std::uint64_t>{body.size()}));
  // The bytes already on disk count for the interface, then everything received on top.
  EXPECT_EQ(progress.iface_bytes.get().at("eth9"), 5 * MiB + 2 * MiB);
  EXPECT_EQ(progress.src_ips.get(), (std::vector<std::string>{"127.0.0.1"}));
}

TEST_F(SingleStream, StartsOverWhenLessThanAMebibyteIsOnDisk) {
  const std::string body = test::pattern_bytes(3 * MiB);
  server.put("/f", body);
  // 700 * 1024 is 716800 bytes, short of the 1048576 that a resume steps back, so there is no
  // offset to resume from. The filler differs from the body, so any of it surviving would fail the
  // final comparison.
  test::write_file(dest, std::string(700 * 1024, 'z'));
  server.set_faults([](const HttpRequestInfo&) {
    HttpFault fault;
    fault.ignore_range = true;
    return fault;
  });
  EXPECT_EQ(describe(run(true)), "Done");
  // Although resume was requested, the one request goes out without a Range.
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(test::read_file(dest), body);
}

TEST_F(SingleStream, RestartsFromZeroWhenTheServerAnswersFromAnotherOffsetOr200) {
  struct Case {
    const char* name;
    HttpFault first;
  };
  HttpFault shifted;
  // The cast comes before the minus sign because negating an unsigned 2 MiB would wrap round to a
  // huge positive number. The request asks from 2 MiB, so this shift moves the answer back to
  // offset 0.
  shifted.range_shift = -static_cast<std::int64_t>(2 * MiB);
  HttpFault whole;
  whole.ignore_range = true;
  for (const Case& c : {Case{"206 from elsewhere", shifted}, Case{"200", whole}}) {
    SCOPED_TRACE(c.name);
    // A server per case keeps its request list to that case alone, so requests[0] is the resumed
    // attempt.
    HttpFaultServer local;
    const std::string body = test::pattern_bytes(4 * MiB, 3);
    local.put("/f", body);
    test::write_file(dest, body.substr(0, 3 * MiB));
    std::atomic<int> n{0};
    // Only the first request meets the fault. The counter is atomic because the handler is called
    // from the server's side while the test thread is inside the download.
    local.set_faults([&](const HttpRequestInfo&) { return n++ == 0 ? c.first : HttpFault{}; });
    TransferProgress fresh;
    TransferOutcome outcome = download_single(std::nullopt, *sources[0].client, local.url("/f"),
                                              dest, cancel, fresh, *limiter, true, false);
    EXPECT_EQ(describe(outcome), "Done");
    EXPECT_EQ(test::read_file(dest), body);
    EXPECT_EQ(fresh.received.load(), body.size());
    auto requests = local.requests();
    // 3 MiB on disk less 1 MiB is 2097152. Both cases ask the same question and differ only in how
    // the server answers it.
    EXPECT_EQ(requests[0].range, "bytes=2097152-");
    if (c.first.range_shift != 0) {
      ASSERT_EQ(requests.size(), 2u);
      // A 206 from the wrong offset cannot be used, so the file is asked for again, this time
      // without a Range.
      EXPECT_EQ(requests[1].range, std::nullopt);
    } else {
      EXPECT_EQ(requests.size(), 1u);  // the 200 itself rewrote the file from its first byte
    }
  }
}

// A resumed request answered under 206 with the rest of another version (a server that ignores
// If-Range, the file replaced since the probe) adds none of it: the call ends with the change and
// the file as the rewind left it, for the engine to start over.
TEST_F(SingleStream, TheRestOfAnotherVersionIsNeverAppended) {
  const std::string old_body = test::pattern_bytes(3 * MiB, 51);
  struct Case {
    const char* name;
    std::string served;
    std::optional<std::string> etag;
    bool changed;
  };
  // The shorter version is still longer than the resume offset: 2 MiB on disk puts the request at
  // 1048576, and 2 MiB + 5 is 2097157. The range can therefore be served, and the case exercises a
  // 206 rather than a 416.
  const Case cases[] = {
      {"another tag, same size", test::pattern_bytes(3 * MiB, 52), "\"v2\"", true},
      {"no validators, longer", test::pattern_bytes(4 * MiB, 53), std::nullopt, true},
      {"no validators, shorter", test::pattern_bytes(2 * MiB + 5, 54), std::nullopt, true},
      {"the same version", old_body, "\"v1\"", false},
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
    test::write_file(dest, old_body.substr(0, 2 * MiB));
    TransferProgress fresh;
    fresh.total.set(old_body.size());
    // Without a tag in the progress, the total is what gives the change away: 3 MiB was expected,
    // while the server holds 4 MiB or 2 MiB + 5.
    if (c.etag) fresh.etag.set("\"v1\"");
    TransferOutcome outcome = download_single(std::nullopt, *sources[0].client, local.url("/f"),
                                              dest, cancel, fresh, *limiter, true, false);
    if (c.changed) {
      EXPECT_EQ(describe(outcome), "Failed: el archivo cambió en el servidor durante la descarga");
      // Nothing of the file was cut or added: the answers were never taken.
      EXPECT_TRUE(test::same_bytes(test::read_file(dest), old_body.substr(0, 2 * MiB)));
      // A differing tag is asked about again until kOtherVersionAnswers requests have been made,
      // while a differing size ends the call at the first answer.
      EXPECT_EQ(local.request_count(), c.etag ? std::size_t(kOtherVersionAnswers) : 1u);
    } else {
      EXPECT_EQ(describe(outcome), "Done");
      EXPECT_TRUE(test::same_bytes(test::read_file(dest), old_body));
    }
  }
}

// Another program appended bytes to a one-stream file while its download was stopped. The
// mebibyte the next run fetches again then differs from what the file holds there, although the
// server names the same version: the file is not the server's, and the run fetches it whole
// instead of completing it around the foreign bytes.
TEST_F(SingleStream, AFileGrownWhileStoppedIsFetchedWhole) {
  // Static, so that the fault handler, which captures nothing, can use it.
  static constexpr std::size_t kStoppedAt = 800'000;
  const std::string body = test::pattern_bytes(3 * MiB, 12);
  // Both validators stay the same for both runs, so nothing the server says can reveal that the
  // local file was altered.
  server.put("/f", body, "\"v1\"", "Tue, 01 Dec 2026 10:00:00 GMT");
  struct Case {
    const char* name;
    std::size_t appended;
  };
  // Both sizes put the resume offset past byte 800000, so the refetched mebibyte covers nothing
  // but foreign bytes. With 2 MiB appended the file is 2897152 long and the offset 1848576; with
  // 1100000 appended they are 1900000 and 851424. Both files stay shorter than the 3 MiB body.
  const Case cases[] = {{"2 MiB appended", 2 * MiB}, {"1.1 MB appended", 1'100'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dest);
    // Shared by the stopped run and the one after it, so the second starts with what the first
    // recorded about the file.
    TransferProgress stopped;
    auto fetch = [&](const CancelToken& token) {
      return describe(
          download_http(sources, server.url("/f"), dest, 1, 1, token, stopped, *limiter, false));
    };
    server.set_faults([](const HttpRequestInfo&) {
      HttpFault fault;
      fault.pause_after = kStoppedAt;
      return fault;
    });
    CancelToken stop;
    auto first = std::async(std::launch::async, [&] { return fetch(stop); });
    // Waiting for the exact size ensures that every byte sent before the pause has reached the
    // disk, so the stop finds the file at a known length.
    EXPECT_TRUE(test::wait_for([&] { return size_of_file(dest) == kStoppedAt; }));
    stop.fire();
    EXPECT_EQ(first.get(), "Interrupted");
    server.release_stalls();
    server.set_faults({});

    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next run opens it.
    std::ofstream(dest, std::ios::binary | std::ios::app) << test::pattern_bytes(c.appended, 13);
    // As the runner starts a one-stream run: nothing counted in part files.
    stopped.received = 0;
    EXPECT_EQ(fetch(cancel), "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
  }
}

TEST_F(SingleStream, A206WithoutContentRangeToAResumedRequestStartsOver) {
  // The server sends the whole file under 206: appended, it would follow the bytes on disk.
  const std::string body = test::pattern_bytes(3 * MiB);
  server.put("/f", body);
  test::write_file(dest, body.substr(0, 2 * MiB + 10));
  server.set_faults([](const HttpRequestInfo& r) {
    HttpFault fault;
    // Tied to the presence of a Range, so the second request, which has none, gets an ordinary
    // answer and the retry can succeed.
    fault.whole_body_as_206 = r.range.has_value();
    return fault;
  });
  EXPECT_EQ(describe(run(true)), "Done");
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
  // 2 MiB + 10 less 1 MiB is 1048586. The nullopt after it is the fresh start.
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=1048586-", std::nullopt}));
  EXPECT_EQ(progress.received.load(), body.size());
}

TEST_F(SingleStream, AnAnswerCutShortByADroppedConnectionIsAskedAgain) {
  const std::string body = test::pattern_bytes(3 * MiB, 7);
  server.put("/f", body);
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "ranges honoured: resumed where it broke" : "no ranges: from the start");
    std::filesystem::remove(dest);
    // Both passes use the same server, whose request list keeps growing, so each pass counts from
    // this mark.
    const std::size_t before = server.request_count();
    std::atomic<int> n{0};
    server.set_faults([&](const HttpRequestInfo&) {
      HttpFault fault;
      if (n++ == 0) fault.abort_after = 1536 * 1024;
      return fault;
    });
    TransferProgress fresh;
    fresh.total.set(body.size());
    EXPECT_EQ(describe(download_single(std::nullopt, *sources[0].client, server.url("/f"), dest,
                                       cancel, fresh, *limiter, resume, false)),
              "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
    EXPECT_EQ(fresh.received.load(), body.size());
    auto requests = server.requests();
    ASSERT_EQ(requests.size() - before, 2u);
    // The break comes at 1572864 bytes. Stepping back 1048576 gives 524288, so the reconnect also
    // fetches the last mebibyte again, just as a resume from an earlier run does.
    EXPECT_EQ(requests.back().range,
              resume ? std::optional<std::string>("bytes=524288-") : std::nullopt);
  }
}

// The file cut by another program while the stream writes it: it is appended to, so every later
// byte would sit at the wrong place, and without a known total no size check would notice. The
// run fails and keeps none of the file; the next run fetches it whole.
TEST_F(SingleStream, AFileCutUnderTheRunIsDroppedAndFetchedWholeNextTime) {
  static constexpr std::size_t kPausedAt = MiB;
  const std::string body = test::pattern_bytes(3 * MiB, 7);
  server.put("/f", body);
  for (const test::FileChange& change : test::file_cuts()) {
    SCOPED_TRACE(change.name);
    std::filesystem::remove(dest);
    // run() uses the fixture's progress, which still holds the full count from the previous
    // change's successful run.
    progress.received = 0;
    server.set_faults([](const HttpRequestInfo&) {
      HttpFault fault;
      fault.pause_after = kPausedAt;
      return fault;
    });
    auto first = std::async(std::launch::async, [&] { return run(true); });
    // The cut must land while the stream is open and idle, so the test waits until exactly the
    // bytes sent before the pause are on disk.
    const bool paused = test::wait_for([&] { return size_of_file(dest) == kPausedAt; });
    EXPECT_TRUE(paused);
    if (paused) change.apply(dest);
    // Released even if the pause was never seen, so that first.get() below is not left waiting on
    // a held answer.
    server.release_stalls();
    EXPECT_EQ(describe(first.get()), "Failed: el archivo cambió en el disco durante la descarga");
    // Accepts either a missing file or an empty one, since both mean that nothing of the damaged
    // copy was kept.
    EXPECT_EQ(size_of_file(dest).value_or(0), 0u);
    EXPECT_EQ(progress.received.load(), 0u);

    server.set_faults([](const HttpRequestInfo&) { return HttpFault{}; });
    EXPECT_EQ(describe(run(true)), "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
  }
}

TEST_F(SingleStream, A416ToAResumedRequestStartsOverOnceThenFails) {
  const std::string body = test::pattern_bytes(2 * MiB);
  server.put("/f", body);
  test::write_file(dest, body.substr(0, 1536 * 1024));
  std::atomic<int> n{0};
  server.set_faults([&](const HttpRequestInfo&) {
    HttpFault fault;
    // The 416 meets only the first, resumed request. The one after it is served normally, which
    // lets the call finish by starting over.
    if (n++ == 0) fault.status = 416;
    return fault;
  });
  EXPECT_EQ(describe(run(true)), "Done");
  EXPECT_EQ(test::read_file(dest), body);

  server.set_faults([](const HttpRequestInfo&) {
    HttpFault fault;
    fault.status = 416;
    return fault;
  });
  // The first half left a complete file, so a partial one is put back to make the next run resume
  // again. This time every answer is a 416, and the call fails instead of starting over without
  // end.
  test::write_file(dest, body.substr(0, 1536 * 1024));
  EXPECT_EQ(describe(run(true)), "Failed: el archivo local es inválido y no se pudo reanudar");
}

TEST_F(SingleStream, GivesUpAfterThreeTransfersOfTheWrongSize) {
  const std::string body = test::pattern_bytes(300000);
  server.put("/f", body);
  // The known total is what exposes the short transfer: each answer delivers 300000 - 100 = 299900
  // bytes, and the error quotes both numbers.
  progress.total.set(body.size());
  server.set_faults([&](const HttpRequestInfo&) {
    HttpFault fault;
    fault.cut_after = body.size() - 100;
    return fault;
  });
  EXPECT_EQ(describe(run(false)),
            "Failed: el archivo no coincide con el tamaño esperado: 299900 bytes (se esperaban "
            "300000)");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(SingleStream, ReportsStatusesAndBodyErrorsWithTheirMessages) {
  const std::string body = test::pattern_bytes(400000);
  server.put("/f", body);
  server.set_faults([](const HttpRequestInfo&) {
    HttpFault fault;
    fault.status = 503;
    return fault;
  });
  EXPECT_EQ(describe(run(false)), "Failed: el servidor respondió con HTTP 503");

  server.set_faults([](const HttpRequestInfo&) {
    HttpFault fault;
    fault.abort_after = 1000;
    return fault;
  });
  // Every attempt is cut after 1000 bytes, so none gets further than the last and the retries run
  // out. Only the start of the message is compared, as the rest is the detail of the failure.
  TransferOutcome outcome = run(false);
  EXPECT_TRUE(outcome.message.starts_with("error de descarga: ")) << describe(outcome);

  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails.
  const std::string closed = "http://127.0.0.1:1/f";
  outcome = download_single(std::nullopt, *sources[0].client, closed, dest, cancel, progress,
                            *limiter, false, false);
  EXPECT_TRUE(outcome.message.starts_with("no se pudo conectar: ")) << describe(outcome);

  // With the server answering normally again, the missing parent directory is the one thing left
  // to fail. The download does not create it.
  server.set_faults({});
  outcome = download_single(std::nullopt, *sources[0].client, server.url("/f"),
                            dir / "missing" / "f", cancel, progress, *limiter, false, false);
  EXPECT_TRUE(outcome.message.starts_with("no se pudo crear el archivo: ")) << describe(outcome);
}

TEST_F(SingleStream, CancelWhileBytesFlowOrStallStopsAtOnce) {
  const std::string body = test::pattern_bytes(4 * MiB);
  server.put("/f", body);
  for (bool stall : {false, true}) {
    for (bool early : {false, true}) {
      SCOPED_TRACE(std::string(stall ? "stalled" : "flowing") + (early ? ", early cancel" : ""));
      CancelToken token;
      server.set_faults([&](const HttpRequestInfo&) {
        HttpFault fault;
        // The stall comes at 300000 bytes, past the 200000 the firing thread waits for, so the
        // token fires in all four combinations.
        if (stall)
          fault.stall_after = 300000;
        else
          fault.rate_bps = 1'000'000;
        return fault;
      });
      TransferProgress fresh;
      std::thread firer([&] {
        test::wait_for([&] { return fresh.received.load() >= 200000; });
        token.fire();
      });
      test::within(std::chrono::seconds(5), "cancel of a single stream", [&] {
        TransferOutcome outcome =
            download_single(std::nullopt, *sources[0].client, server.url("/f"), dest, token, fresh,
                            *limiter, false, early);
        EXPECT_EQ(describe(outcome), "Interrupted");
      });
      firer.join();
      // An early cancel leaves no file, even though the previous pass left one at the same path.
      // An ordinary cancel keeps what was written.
      EXPECT_EQ(std::filesystem::exists(dest), !early);
      if (!early) {
        // The counter must match the disk after a cancel, so no byte is counted without being
        // written, or written without being counted.
        EXPECT_EQ(std::filesystem::file_size(dest), fresh.received.load());
      }
      server.release_stalls();
    }
  }
}

TEST_F(SingleStream, HoldsTheLimitAndAThrottleWaitEndsWhenTheTokenFires) {
  const std::string body = test::pattern_bytes(1200000);
  server.put("/f", body);
  // The manual clock lets three seconds of throttling pass without real waiting and makes their
  // sum exact enough to compare.
  auto clock = std::make_shared<ManualClock>();
  auto slow = SpeedLimiter::create(400, clock);  // 400 KB/s
  TransferOutcome outcome = download_single(std::nullopt, *sources[0].client, server.url("/f"),
                                            dest, cancel, progress, *slow, false, false);
  EXPECT_EQ(describe(outcome), "Done");
  EXPECT_EQ(test::read_file(dest), body);
  // Every byte was paid for at 400 KB/s, from an empty bucket: 1.2 MB cost three seconds.
  EXPECT_NEAR(std::chrono::duration<double>(clock->total_slept()).count(), 3.0, 0.001);

  // No manual clock is passed here, because this half checks that a wait in progress is broken off
  // by the token in real time.
  auto very_slow = SpeedLimiter::create(1);  // one chunk costs minutes
  TransferProgress fresh;
  std::thread firer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // This fires the fixture's own token, which the first download also used, so the cancelled
    // transfer has to come last.
    cancel.fire();
  });
  test::within(std::chrono::seconds(5), "throttle wait after cancel", [&] {
    EXPECT_EQ(describe(download_single(std::nullopt, *sources[0].client, server.url("/f"), dest,
                                       cancel, fresh, *very_slow, false, false)),
              "Interrupted");
  });
  firer.join();
}

// A dropped connection is followed by a pause of the same length as a segment's retry, and only
// drops that did not take the file further count toward the limit: a server that keeps dropping
// while the download advances is followed to the end.
TEST_F(SingleStream, ReconnectsAfterPausesWhileEachDropBringsNewBytes) {
  const std::string body = test::pattern_bytes(6 * MiB, 8);
  server.put("/f", body);
  struct Case {
    const char* name;
    bool resume;
    int drops;               // answers cut off in a row
    std::size_t drop_after;  // bytes of each cut-off answer
    std::string outcome;
    std::vector<milliseconds> pauses;
  };
  // In the resumed case each answer brings 1.5 MiB but begins 1 MiB back, so the file grows by
  // half a mebibyte per drop: 1.5, 2, 2.5, then 3 MiB. In the last case the second and third drops
  // get no further than byte 1000, so the pause doubles once and the third drop ends the call.
  const Case cases[] = {
      {"resumed, each drop further on",
       true,
       4,
       1536 * 1024,
       "Done",
       {milliseconds(400), milliseconds(400), milliseconds(400), milliseconds(400)}},
      {"from the start, each drop further on",
       false,
       4,
       0,
       "Done",
       {milliseconds(400), milliseconds(400), milliseconds(400), milliseconds(400)}},
      {"every drop at the same place",
       false,
       10,
       1000,
       "Failed: error de descarga: ",
       {milliseconds(400), milliseconds(800)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dest);
    std::atomic<int> n{0};
    server.set_faults([&](const HttpRequestInfo&) {
      HttpFault fault;
      const int attempt = n++;
      // Without ranges each answer gets one mebibyte further than the one before.
      if (attempt < c.drops) fault.abort_after = c.drop_after ? c.drop_after : (attempt + 1) * MiB;
      return fault;
    });
    auto clock = std::make_shared<EventClock>([](int) {});
    // A rate of 0 adds no throttle pauses, so the clock records the waits between attempts and
    // nothing else.
    auto paced = SpeedLimiter::create(0, clock);
    TransferProgress fresh;
    fresh.total.set(body.size());
    TransferOutcome outcome = download_single(std::nullopt, *sources[0].client, server.url("/f"),
                                              dest, cancel, fresh, *paced, c.resume, false);
    EXPECT_TRUE(describe(outcome).starts_with(c.outcome)) << describe(outcome);
    if (c.outcome == "Done") {
      EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
    }
    EXPECT_EQ(clock->pauses(), c.pauses);
  }
}

// A server that is gone (nothing listens) and comes back: every attempt without an answer is a
// failed request, retried after 400 ms, then 800 ms; a third fails the download.
TEST_F(SingleStream, AServerGoneAndBackIsReachedAfterPauses) {
  const std::string body = test::pattern_bytes(1 * MiB, 9);
  for (int back_after : {1, 2, 3}) {
    SCOPED_TRACE("back after pause " + std::to_string(back_after));
    const std::uint16_t port = test::free_port();
    std::unique_ptr<HttpFaultServer> revived;
    // Until this callback creates the server, the port has no listener. It runs inside the pause,
    // so the very next attempt finds the server up. For 3 it never gets that far, because the call
    // gives up after two pauses.
    auto clock = std::make_shared<EventClock>([&](int pause) {
      if (pause != back_after) return;
      revived = std::make_unique<HttpFaultServer>("127.0.0.1", port);
      revived->put("/f", body);
    });
    auto paced = SpeedLimiter::create(0, clock);
    TransferProgress fresh;
    std::filesystem::remove(dest);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f";
    TransferOutcome outcome = download_single(std::nullopt, *sources[0].client, url, dest, cancel,
                                              fresh, *paced, true, false);
    if (back_after < 3) {
      ASSERT_EQ(describe(outcome), "Done");
      EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
    } else {
      EXPECT_TRUE(outcome.message.starts_with("no se pudo conectar: ")) << describe(outcome);
    }
    const std::vector<milliseconds> all = {milliseconds(400), milliseconds(800)};
    // Coming back after pause 1 leaves just 400 ms on record; 2 and 3 both leave 400 and 800,
    // hence the cap at two.
    EXPECT_EQ(clock->pauses(),
              std::vector<milliseconds>(all.begin(), all.begin() + std::min(back_after, 2)));
  }
}

// A body that stops coming is a connection dropped there: the stream asks again and completes.
TEST_F(SingleStream, ABodyThatGoesSilentIsAskedAgain) {
  const std::string body = test::pattern_bytes(3 * MiB, 10);
  server.put("/f", body);
  std::atomic<int> n{0};
  server.set_faults([&](const HttpRequestInfo&) {
    HttpFault fault;
    if (n++ == 0) fault.stall_after = 1536 * 1024;
    return fault;
  });
  auto clock = std::make_shared<ManualClock>();
  auto paced = SpeedLimiter::create(0, clock);
  // The client's patience of 1000 ms is measured in real time, while the pause before the retry
  // passes on the manual clock, so the limit leaves ample room.
  test::within(std::chrono::seconds(20), "a silent body", [&] {
    TransferOutcome outcome =
        download_single(std::nullopt, *test::impatient_sources(milliseconds(1000))[0].client,
                        server.url("/f"), dest, cancel, progress, *paced, true, false);
    EXPECT_EQ(describe(outcome), "Done");
  });
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
  // The silence came at 1572864 bytes, so stepping back a mebibyte gives 524288, the same offset
  // as after a dropped connection.
  EXPECT_EQ(server.requests().back().range, "bytes=524288-");
  server.release_stalls();
}

}  // namespace
}  // namespace tdm
