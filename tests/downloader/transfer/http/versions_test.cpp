// A server that swaps its file for another build of the same size part way through, under each
// kind of validator a server sends: only an exact one proves two answers the same, but any one
// that differs proves them different. The download ends with one build whole, in a fresh run and
// in a run resumed after a pause; validators that change on every answer of unchanging bytes
// still give the right file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "downloader/transfer/http/engine.h"
#include "downloader/transfer/part_files.h"
#include "support/http/fault_server.h"
#include "support/http/test_helpers.h"
#include "support/temp_dir.h"

namespace tdm {
namespace {

using test::describe;
using test::HttpFault;
using test::HttpRequestInfo;

constexpr std::size_t MiB = 1 << 20;

// What a build of the file is served under, and what every answer adds or replaces.
struct Served {
  std::optional<std::string> etag, last_modified;
};

struct Row {
  const char* name;
  // The validators of build 0 and build 1, from the time the row starts.
  std::function<Served(int build, std::time_t start)> build;
  // The faults of every answer (validators made per answer, a Date of its own).
  std::function<void(const HttpRequestInfo&, HttpFault&)> per_answer = nullptr;
  bool swaps = true;  // false: one build throughout, under validators that change per answer
};

std::string date_before(std::time_t start, long seconds) {
  return test::http_date(start - seconds);
}

// Another build of `older`: the same size, only the first and the last 4 KiB of each of its four
// parts rewritten. A resumed part fetches again the mebibyte before where it stopped, which then
// matches in both builds: only the validators can tell them apart.
std::string newer_build(std::string older) {
  constexpr std::size_t kRegion = 4096;
  const std::size_t part = older.size() / 4;
  for (std::size_t k = 0; k < 4; ++k) {
    older.replace(k * part, kRegion, test::pattern_bytes(kRegion, 60 + k));
    older.replace((k + 1) * part - kRegion, kRegion, test::pattern_bytes(kRegion, 70 + k));
  }
  return older;
}

class Versions : public test::HttpTransferTest {
 protected:
  // A download of 4 segments over 4 connections into a fresh progress.
  TransferOutcome run(TransferProgress& fresh, const CancelToken& token) {
    TransferOutcome outcome = TransferOutcome::failed("no terminó");
    test::within(std::chrono::seconds(60), "a download of a swapped file", [&] {
      outcome = download_http(sources, server.url("/f"), dest, 4, 4, token, fresh, *limiter, false);
    });
    return outcome;
  }
};

TEST_F(Versions, AFileSwappedForAnotherBuildOfTheSameSizeNeverEndsMixed) {
  const Row rows[] = {
      {"a date an hour old",
       [](int b, std::time_t t) {
         return Served{std::nullopt, date_before(t, 7200 - 3600 * b)};
       }},
      {"a strong tag", [](int b, std::time_t) { return Served{"\"v" + std::to_string(b) + "\""}; }},
      {"a date 5 s old",
       [](int b, std::time_t t) {
         return Served{std::nullopt, date_before(t, 5 - 3 * b)};
       }},
      {"only a weak tag",
       [](int b, std::time_t) { return Served{"W/\"v" + std::to_string(b) + "\""}; }},
      {"a weak tag and a date 5 s old",
       [](int b, std::time_t t) {
         return Served{"W/\"v" + std::to_string(b) + "\"", date_before(t, 5 - 3 * b)};
       }},
      // A server whose clock is behind its files: every date is later than the answer's own.
      {"a Date behind the Last-Modified",
       [](int b, std::time_t t) {
         return Served{std::nullopt, date_before(t, 3600 - 1800 * b)};
       },
       [](const HttpRequestInfo&, HttpFault& f) {
         f.date = test::http_date(::time(nullptr) - 7200);
       }},
      {"an old date and no Date",
       [](int b, std::time_t t) {
         return Served{std::nullopt, date_before(t, 7200 - 3600 * b)};
       },
       [](const HttpRequestInfo&, HttpFault& f) { f.date = ""; }},
      // The guards: one build, validators that change on every answer.
      {"a new weak tag per answer", [](int, std::time_t) { return Served{}; },
       [](const HttpRequestInfo& r, HttpFault& f) {
         f.etag = "W/\"t" + std::to_string(r.index) + "\"";
       },
       false},
      {"a date of now per answer", [](int, std::time_t) { return Served{}; },
       [](const HttpRequestInfo&, HttpFault& f) {
         f.last_modified = f.date = test::http_date(::time(nullptr));
       },
       false},
  };
  const std::string first = test::pattern_bytes(8 * MiB, 51);
  const std::string builds[] = {first, newer_build(first)};
  for (const Row& row : rows) {
    for (bool resumed : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (resumed ? ", resumed" : ", fresh"));
      const std::time_t start = ::time(nullptr);
      auto put = [&](int b) {
        const Served served = row.build(b, start);
        server.put("/f", builds[b], served.etag, served.last_modified);
      };
      put(0);
      std::atomic<bool> pausing = resumed;
      std::atomic<int> answers = 0;
      server.set_faults([&](const HttpRequestInfo& r) {
        HttpFault fault;
        if (row.per_answer) row.per_answer(r, fault);
        // Fresh: the probe and two segments get the first build, the rest the second.
        if (answers++ == 3 && !resumed && row.swaps) put(1);
        // The first run of a resume holds every answer part way until it is paused.
        if (pausing && r.range != "bytes=0-0") fault.pause_after = 1536 * 1024;
        return fault;
      });
      TransferProgress progress;
      if (resumed) {
        CancelToken pause;
        // Once every answer is held: four parts, or the one stream a run of validators that tell
        // nothing goes on as.
        std::thread pauser([&] {
          test::wait_for([&] {
            return progress.received.load() >= 1536 * 1024 * (progress.range_fallback ? 1 : 4);
          });
          pause.fire();
        });
        EXPECT_EQ(describe(run(progress, pause)), "Interrupted");
        pauser.join();
        pausing = false;
        server.release_stalls();
        // Replaced between the pause and the resume, within the minute.
        if (row.swaps) put(1);
        progress.received = parts_on_disk(dest, 4);
      }
      CancelToken cancel;
      EXPECT_EQ(describe(run(progress, cancel)), "Done");
      EXPECT_TRUE(test::same_bytes(test::read_file(dest), builds[row.swaps ? 1 : 0]));
      for (int i = 0; i < 4; ++i) std::filesystem::remove(part_path(dest, i));
      std::filesystem::remove(dest);
    }
  }
}

// A farm part way through an upgrade, its nodes behind one address: every other answer to a
// segment comes from a node of another build, and the check before "Done" meets only such nodes
// more times in a row than one turn allows before a node of the download's build answers it. The
// run has seen both builds side by side, so it asks on: it ends with each segment fetched once,
// not with the whole file fetched again.
TEST_F(Versions, TheCheckBeforeDoneOnAFarmAsksOnPastOneTurn) {
  const std::string body = test::pattern_bytes(8 * MiB, 81);
  server.put("/f", body, "\"own\"");
  std::atomic<int> segment_answers = 0;
  std::atomic<int> own_segment_answers = 0;
  std::atomic<int> checks = 0;
  server.set_faults([&](const HttpRequestInfo& r) {
    HttpFault fault;
    if (r.range == "bytes=0-0") {
      // The first is the probe; the check after it meets the other build 10 times.
      const int n = checks++;
      if (n >= 1 && n <= 10) fault.etag = "\"other\"";
    } else if (segment_answers++ % 2 == 0) {
      fault.etag = "\"other\"";
    } else {
      ++own_segment_answers;
    }
    return fault;
  });
  TransferProgress progress;
  CancelToken cancel;
  EXPECT_EQ(describe(run(progress, cancel)), "Done");
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
  EXPECT_EQ(own_segment_answers.load(), 4) << "segments fetched again";
  EXPECT_EQ(checks.load(), 12);
}

}  // namespace
}  // namespace tdm
