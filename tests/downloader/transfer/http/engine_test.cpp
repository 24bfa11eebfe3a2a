// The probe and the choice of strategy, against the fault server.
#include "downloader/transfer/http/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "core/file_util.h"
#include "downloader/transfer/http/messages.h"

#include "downloader/transfer/http/segmented.h"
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

class Engine : public test::HttpTransferTest {
 protected:
  TransferOutcome run(std::uint64_t segments, std::uint64_t connections = 4,
                      bool early_cancel = false) {
    return download_http(sources, server.url("/f"), dest, segments, connections, cancel, progress,
                         *limiter, early_cancel);
  }
  // The requests after the probe, as ranges.
  std::vector<std::string> transfer_ranges() {
    std::vector<std::string> out;
    auto requests = server.requests();
    for (std::size_t i = 1; i < requests.size(); ++i) {
      out.push_back(requests[i].range.value_or("none"));
    }
    return out;
  }
};

TEST_F(Engine, ProbesWithOneByteRangeAndChoosesTheStrategyBySize) {
  struct Case {
    std::size_t size;
    std::uint64_t segments;
    std::size_t expected_parts;  // 0 = one stream
  };
  const Case cases[] = {
      {5'000'000, 4, 4},
      {2'097'151, 8, 0},
      {2'097'152, 8, 2},
      {5'000'000, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.segments) + " segments");
    HttpFaultServer local;
    const std::string body = test::pattern_bytes(c.size, static_cast<unsigned>(c.size));
    local.put("/f", body, "\"v1\"");
    TransferProgress fresh;
    std::filesystem::remove(dest);
    TransferOutcome outcome = download_http(sources, local.url("/f"), dest, c.segments, 4, cancel,
                                            fresh, *limiter, false);
    ASSERT_EQ(describe(outcome), "Done");
    EXPECT_EQ(test::read_file(dest), body);
    auto requests = local.requests();
    EXPECT_EQ(requests[0].range, "bytes=0-0");
    EXPECT_EQ(fresh.total.get(), c.size);
    EXPECT_EQ(fresh.etag.get(), "\"v1\"");
    EXPECT_FALSE(fresh.range_fallback.load());
    // The version is exact: one more probe confirms it before the run ends.
    if (c.expected_parts == 0) {
      EXPECT_EQ(requests.size(), 3u);
      EXPECT_EQ(requests[1].range, std::nullopt);
    } else {
      EXPECT_EQ(fresh.seg_progress.get().size(), c.expected_parts);
      EXPECT_EQ(requests.size(), 2 + c.expected_parts);
    }
    EXPECT_EQ(requests.back().range, "bytes=0-0");
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(std::filesystem::exists(part_path(dest, i)));
  }
}

// The length of a 206 is that of its range: without a complete length in Content-Range the
// probe tells no size, and the file comes as one stream whose answer tells it.
TEST_F(Engine, AProbeAnsweredWithoutACompleteLengthGetsTheFileAsOneStream) {
  struct Case {
    const char* name;
    bool unknown_total;  // "bytes 0-0/*"; otherwise no Content-Range at all
    std::uint64_t segments, connections;
  };
  const Case cases[] = {
      {"total *, one segment", true, 1, 1},
      {"total *, eight segments", true, 8, 8},
      {"total *, sixteen segments over four connections", true, 16, 4},
      {"no Content-Range, one segment", false, 1, 1},
      {"no Content-Range, eight segments", false, 8, 8},
  };
  const std::string body = test::pattern_bytes(3 * MiB, 36);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFaultServer local;
    local.put("/f", body, "\"v1\"");
    local.set_faults([&](const HttpRequestInfo&) {
      HttpFault fault;
      fault.unknown_total = c.unknown_total;
      fault.omit_content_range = !c.unknown_total;
      return fault;
    });
    TransferProgress fresh;
    std::filesystem::remove(dest);
    EXPECT_EQ(describe(download_http(sources, local.url("/f"), dest, c.segments, c.connections,
                                     cancel, fresh, *limiter, false)),
              "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
    EXPECT_EQ(fresh.total.get(), body.size());
    // The probe, the whole file, and the probe that confirms the version.
    auto requests = local.requests();
    EXPECT_EQ(requests.size(), 3u);
    if (requests.size() > 1) EXPECT_EQ(requests[1].range, std::nullopt);
  }
}

TEST_F(Engine, AServerThatIgnoresRangesGetsOneStreamFromTheStart) {
  const std::string body = test::pattern_bytes(3 * MiB);
  server.put("/f", body);
  server.set_faults([](const HttpRequestInfo&) {
    HttpFault fault;
    fault.ignore_range = true;
    return fault;
  });
  EXPECT_EQ(describe(run(8)), "Done");
  EXPECT_TRUE(progress.range_fallback.load());
  EXPECT_EQ(test::read_file(dest), body);
  EXPECT_EQ(transfer_ranges(), (std::vector<std::string>{"none"}));
}

TEST_F(Engine, AnEmptyResourceGivesAnEmptyFile) {
  server.put("/f", "");
  test::write_file(dest, "old");
  EXPECT_EQ(describe(run(4)), "Done");
  EXPECT_EQ(std::filesystem::file_size(dest), 0u);
  EXPECT_EQ(progress.total.get(), 0u);
  cancel.fire();
  EXPECT_EQ(describe(run(4)), "Interrupted");
}

TEST_F(Engine, AnErrorStatusLeavesTheStoredValues) {
  server.put("/f", "data", "\"new\"");
  server.set_faults([](const HttpRequestInfo&) {
    HttpFault fault;
    fault.status = 404;
    return fault;
  });
  progress.total.set(99);
  progress.etag.set("\"old\"");
  progress.last_modified.set("Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(describe(run(4)), "Failed: el servidor respondió con HTTP 404");
  EXPECT_EQ(progress.total.get(), 99u);
  EXPECT_EQ(progress.etag.get(), "\"old\"");
  EXPECT_EQ(progress.last_modified.get(), "Mon, 01 Jan 2024 00:00:00 GMT");

  TransferOutcome outcome =
      download_http(sources, "http://127.0.0.1:1/x", dest, 4, 4, cancel, progress, *limiter, false);
  EXPECT_TRUE(outcome.message.starts_with("no se pudo conectar: ")) << describe(outcome);
  outcome =
      download_http(sources, "ftp://127.0.0.1/x", dest, 4, 4, cancel, progress, *limiter, false);
  EXPECT_TRUE(outcome.message.starts_with("no se pudo conectar: ")) << describe(outcome);
}

TEST_F(Engine, ComparesValidatorsToDecideWhetherDataOnDiskIsStale) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_etag, stored_lm, new_etag, new_lm;
    bool changed;
  };
  const std::string lm1 = "Mon, 01 Jan 2024 00:00:00 GMT", lm2 = "Tue, 02 Jan 2024 00:00:00 GMT";
  // A probe that names another version than the data on disk leaves the download's validators in
  // place: the run's requests ask on (another node of a farm may hold the version) and, meeting
  // the other one every time, start over from byte 0. The run that starts over takes the new
  // validators; one that keeps the data keeps those it came under, never fewer.
  const Case cases[] = {
      // A weak tag names no version exactly: the dates decide.
      {"same tag, weak prefix, another date", "\"abc\"", lm1, "W/\"abc\"", lm2, true},
      {"same tag, weak prefix, same date", "\"abc\"", lm1, "W/\"abc\"", lm1, false},
      {"different tags", "\"abc\"", lm1, "\"abd\"", lm1, true},
      {"no new tag, dates differ", "\"abc\"", lm1, std::nullopt, lm2, true},
      {"no new tag, no new date", "\"abc\"", lm1, std::nullopt, std::nullopt, false},
      // Data kept without validators cannot tell its version once the server names one.
      {"nothing stored", std::nullopt, std::nullopt, "\"x\"", lm2, true},
      {"nothing stored, only a date sent", std::nullopt, std::nullopt, std::nullopt, lm2, true},
      {"nothing stored, nothing sent", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       false},
  };
  const std::string body = test::pattern_bytes(3 * MiB, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFaultServer local;
    local.put("/f", body, c.new_etag, c.new_lm);
    // One part of data on disk, as an earlier run left it (bytes that differ from the server's
    // are caught by the comparison of the mebibyte fetched again, whatever the validators).
    test::write_file(part_path(dest, 0), body.substr(0, 1280 * 1024));
    TransferProgress fresh;
    fresh.received = 1280 * 1024;
    fresh.etag.set(c.stored_etag);
    fresh.last_modified.set(c.stored_lm);
    TransferOutcome outcome =
        download_http(sources, local.url("/f"), dest, 2, 2, cancel, fresh, *limiter, false);
    ASSERT_EQ(describe(outcome), "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
    // A server that stops naming the version at all proves no answer of it: the run ends as one
    // stream from byte 0, under the validators of that whole answer (none).
    const bool kept = !c.changed && (c.stored_etag || c.stored_lm) && (c.new_etag || c.new_lm);
    EXPECT_EQ(fresh.etag.get(), kept ? c.stored_etag : c.new_etag);
    EXPECT_EQ(fresh.last_modified.get(), kept ? c.stored_lm : c.new_lm);
    std::vector<std::string> first_segment;
    for (const HttpRequestInfo& r : local.requests()) {
      if (r.range && r.range->ends_with("-1572863")) first_segment.push_back(*r.range);
    }
    ASSERT_FALSE(first_segment.empty());
    EXPECT_EQ(first_segment.back(), c.changed ? "bytes=0-1572863" : "bytes=262144-1572863");
    std::filesystem::remove(dest);
  }
}

TEST_F(Engine, AResumedSingleStreamStartsOverWhenTheResourceChanged) {
  // Below 2 MiB the file comes as one stream straight into its final name. What an earlier run
  // left there is not in any part file, so nothing of it counts as received.
  const std::string old_body = test::pattern_bytes(1536 * 1024, 31);
  const std::string new_body = test::pattern_bytes(1536 * 1024, 32);
  server.put("/f", new_body, "\"v2\"");
  test::write_file(dest, old_body.substr(0, 1280 * 1024));
  progress.etag.set("\"v1\"");
  EXPECT_EQ(describe(run(4)), "Done");
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), new_body));
  // The resumed request is asked again on new connections (a mirror of the old version might
  // answer); it meets the new version every time, none of it is written, and the file comes whole.
  std::vector<std::string> transfers = transfer_ranges();
  std::erase(transfers, "bytes=0-0");
  std::vector<std::string> expected(kOtherVersionAnswers, "bytes=262144-");
  expected.push_back("none");
  EXPECT_EQ(transfers, expected);
}

TEST_F(Engine, AResourceReplacedDuringASegmentedRunIsFetchedAnew) {
  const std::string first = test::pattern_bytes(8 * MiB, 33);
  const std::string second = test::pattern_bytes(8 * MiB + 4096, 34);
  server.put("/f", first, "\"v1\"");
  // The file is replaced when the second segment is asked for.
  server.set_faults([&](const HttpRequestInfo& r) {
    if (r.index == 2) server.put("/f", second, "\"v2\"");
    return HttpFault{};
  });
  EXPECT_EQ(describe(run(4, 1)), "Done");
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), second));
  EXPECT_EQ(progress.total.get(), second.size());
  EXPECT_EQ(progress.etag.get(), "\"v2\"");
  // Every segment's request names its version; the ones after the change name the new one.
  std::string last_named;
  for (const HttpRequestInfo& r : server.requests()) {
    if (!r.range || *r.range == "bytes=0-0") continue;
    ASSERT_TRUE(r.headers.count("if-range")) << *r.range;
    last_named = r.headers.at("if-range");
  }
  EXPECT_EQ(last_named, "\"v2\"");
}

// Servers such as busybox httpd ignore If-Range: once the file is replaced, a ranged request
// gets the new version's bytes under 206. None of them joins the old version's: the run starts
// over from its probe and ends with exactly the new file, whichever strategy met the change.
TEST_F(Engine, ARangeOfAReplacedResourceIsNeverMixedWithTheOldVersion) {
  struct Case {
    const char* name;
    std::uint64_t segments;
    std::size_t new_size;
    bool validators;
    // The answer to the last segment breaks off after this many bytes and the file is replaced
    // before it is asked again: the request fetches some of them again, from the new version.
    std::optional<std::size_t> last_cut = std::nullopt;
  };
  const std::size_t old_size = 8 * MiB;
  const Case cases[] = {
      {"segments, same size", 4, old_size, true},
      {"last segment asked again after a drop, same size", 4, old_size, true, 1536 * 1024},
      {"segments, larger", 4, old_size + MiB + 4096, true},
      {"segments, smaller", 4, old_size - MiB - 4096, true},
      {"segments, larger, no validators", 4, old_size + MiB + 4096, false},
      {"segments, smaller, no validators", 4, old_size - MiB - 4096, false},
      {"resumed stream, same size", 1, old_size, true},
      {"resumed stream, larger, no validators", 1, old_size + MiB + 4096, false},
      {"resumed stream, smaller, no validators", 1, old_size - MiB - 4096, false},
  };
  const std::string old_body = test::pattern_bytes(old_size, 41);
  const std::string date = "Mon, 01 Jan 2024 00:00:00 GMT";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string new_body = test::pattern_bytes(c.new_size, 42);
    auto tag = [&](const char* t) {
      return c.validators ? std::optional<std::string>(t) : std::nullopt;
    };
    HttpFaultServer local;
    local.put("/f", old_body, tag("\"v1\""), tag(date.c_str()));
    TransferProgress fresh;
    // One stream resumes what an earlier run of the old version left; segments start afresh.
    if (c.segments == 1) {
      test::write_file(dest, old_body.substr(0, 3 * MiB));
      fresh.total.set(old_size);
      fresh.etag.set(tag("\"v1\""));
      fresh.last_modified.set(tag(date.c_str()));
    }
    // Replaced when the first request after the probe (one stream), the second segment
    // (segments, one connection) or the last one again is asked for: old bytes are on disk by
    // then.
    const int replace_at = c.segments == 1 ? 1 : c.last_cut ? 5 : 2;
    local.set_faults([&](const HttpRequestInfo& r) {
      if (r.index == replace_at) {
        local.put("/f", new_body, tag("\"v2\""), tag("Tue, 02 Jan 2024 00:00:00 GMT"));
      }
      HttpFault fault;
      fault.ignore_if_range = true;
      if (r.index == 4) fault.abort_after = c.last_cut;
      return fault;
    });
    EXPECT_EQ(describe(download_http(sources, local.url("/f"), dest, c.segments, 1, cancel, fresh,
                                     *limiter, false)),
              "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), new_body));
    EXPECT_EQ(fresh.total.get(), c.new_size);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(std::filesystem::exists(part_path(dest, i)));
    // Two probes, and one more that confirms an exact version before the run ends.
    int probes = 0;
    for (const HttpRequestInfo& r : local.requests()) probes += r.range == "bytes=0-0";
    EXPECT_EQ(probes, c.validators ? 3 : 2) << "the run did not start over from its probe";
    std::filesystem::remove(dest);
  }
}

// Servers that serve one version under validators that change from answer to answer: a tag
// made per answer, a date that moves with every answer, mirrors whose tags or dates differ. The
// file comes right: a resumed range is taken when the bytes it fetches again are those on disk,
// and segments that have nothing on disk to compare with end as one stream.
TEST_F(Engine, TheSameBytesUnderChangingValidatorsGiveTheRightFile) {
  struct Case {
    const char* name;
    std::uint64_t segments, connections;
    bool tagged;  // the resource has an ETag at all
    // The validators of answer `index`; the probe is answer 0.
    std::function<void(int index, HttpFault&)> validators;
    std::optional<std::size_t> drop_after;  // every answer breaks off after this many bytes
  };
  auto date = [](int index) {
    return "Mon, 01 Jan 2024 00:" + std::string(index < 10 ? "0" : "") + std::to_string(index) +
           ":00 GMT";
  };
  auto tag_per_answer = [](int i, HttpFault& f) { f.etag = "\"t" + std::to_string(i) + "\""; };
  const Case cases[] = {
      {"a tag per answer, eight segments", 8, 8, true, tag_per_answer, std::nullopt},
      {"a tag per answer, one stream resumed after each drop", 1, 1, true, tag_per_answer, 3 * MiB},
      {"a date per answer, sixteen segments over four connections", 16, 4, false,
       [&](int i, HttpFault& f) { f.last_modified = date(i); }, std::nullopt},
      {"two mirrors, tag and date differ", 8, 8, true,
       [&](int i, HttpFault& f) {
         f.etag = i % 2 ? "\"a\"" : "\"b\"";
         f.last_modified = date(i % 2);
       },
       std::nullopt},
      {"two mirrors, only the tag differs", 8, 8, true,
       [](int i, HttpFault& f) { f.etag = i % 2 ? "\"a\"" : "\"b\""; }, std::nullopt},
  };
  const std::string body = test::pattern_bytes(8 * MiB, 44);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFaultServer local;
    local.put("/f", body, c.tagged ? std::optional<std::string>("\"t\"") : std::nullopt, date(0));
    local.set_faults([&](const HttpRequestInfo& r) {
      HttpFault fault;
      fault.ignore_if_range = true;
      fault.abort_after = c.drop_after;
      c.validators(r.index, fault);
      return fault;
    });
    TransferProgress fresh;
    std::filesystem::remove(dest);
    EXPECT_EQ(describe(download_http(sources, local.url("/f"), dest, c.segments, c.connections,
                                     cancel, fresh, *limiter, false)),
              "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(std::filesystem::exists(part_path(dest, i)));
  }
}

// A server whose ranged answers keep naming versions of another length: the run starts over a
// bounded number of times, then fails with a message that says why, and writes none of them.
TEST_F(Engine, AResourceThatKeepsChangingFailsTheRunWithoutMixingVersions) {
  const std::string body = test::pattern_bytes(5 * MiB, 43);
  server.put("/f", body, "\"v1\"");
  server.set_faults([&](const HttpRequestInfo& r) {
    if (r.range != "bytes=0-0") {
      server.put("/f", test::pattern_bytes(5 * MiB + 4096 * r.index, r.index),
                 "\"v" + std::to_string(100 + r.index) + "\"");
    }
    HttpFault fault;
    fault.ignore_if_range = true;
    return fault;
  });
  TransferProgress fresh;
  fresh.etag.set("\"v1\"");
  EXPECT_EQ(describe(download_http(sources, server.url("/f"), dest, 2, 2, cancel, fresh, *limiter,
                                   false)),
            "Failed: el archivo cambió en el servidor durante la descarga");
  int probes = 0;
  for (const HttpRequestInfo& r : server.requests()) probes += r.range == "bytes=0-0";
  EXPECT_EQ(probes, 3);
  EXPECT_FALSE(std::filesystem::exists(dest));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(size_of_file(part_path(dest, i)).value_or(0), 0u);
}

TEST_F(Engine, AskRangesOnlyOfTheVersionSeenByTheProbe) {
  // A strong tag names the version; a weak one cannot (a server never matches it), so the date
  // does; with neither, no condition is sent.
  struct Case {
    const char* name;
    std::optional<std::string> etag, last_modified, if_range;
  };
  const std::string date = "Mon, 01 Jan 2024 00:00:00 GMT";
  const Case cases[] = {
      {"strong tag", "\"abc\"", date, "\"abc\""},
      {"weak tag", "W/\"abc\"", date, date},
      {"date only", std::nullopt, date, date},
      {"no validator", std::nullopt, std::nullopt, std::nullopt},
  };
  const std::string body = test::pattern_bytes(3 * MiB, 35);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFaultServer local;
    local.put("/f", body, c.etag, c.last_modified);
    TransferProgress fresh;
    std::filesystem::remove(dest);
    ASSERT_EQ(describe(download_http(sources, local.url("/f"), dest, 2, 2, cancel, fresh, *limiter,
                                     false)),
              "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
    EXPECT_FALSE(fresh.range_fallback.load());
    // The probes ask unconditionally: the first and, for a version named exactly, the last one
    // that confirms it.
    auto requests = local.requests();
    ASSERT_EQ(requests.size(), c.if_range ? 4u : 3u);
    EXPECT_FALSE(requests[0].headers.count("if-range"));
    EXPECT_FALSE(requests.back().headers.count("if-range"));
    for (std::size_t i = 1; i < 3; ++i) {
      auto it = requests[i].headers.find("if-range");
      EXPECT_EQ(
          it == requests[i].headers.end() ? std::nullopt : std::optional<std::string>(it->second),
          c.if_range);
    }
  }
}

TEST_F(Engine, AUrlPastedWithSpacesAndAccentsIsEncodedForTheRequest) {
  const std::string body = test::pattern_bytes(3 * MiB, 36);
  server.put("/dir%20x/a%20file%20%C3%B1%25.bin", body);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/dir%20x/a file \xC3\xB1%25.bin";
  EXPECT_EQ(describe(download_http(sources, url, dest, 4, 4, cancel, progress, *limiter, false)),
            "Done");
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
}

TEST_F(Engine, ACancelDuringAStalledProbeOrStalledSegmentsEndsTheRunAtOnce) {
  server.put("/f", test::pattern_bytes(3 * MiB));
  server.set_faults([](const HttpRequestInfo& r) {
    HttpFault fault;
    if (r.index > 0) fault.stall_after = 100000;
    return fault;
  });
  test::SilentServer silent;
  for (bool probe_stalls : {true, false}) {
    SCOPED_TRACE(probe_stalls ? "stalled probe" : "stalled segments");
    CancelToken token;
    TransferProgress fresh;
    test::write_file(part_path(dest, 0), "partial");
    test::within(std::chrono::seconds(5), "cancel of a stalled run", [&] {
      std::thread firer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        token.fire();
      });
      const std::string url = probe_stalls ? silent.url() : server.url("/f");
      TransferOutcome outcome =
          download_http(sources, url, dest, 2, 2, token, fresh, *limiter, /*early_cancel=*/true);
      firer.join();
      EXPECT_EQ(describe(outcome), "Interrupted");
    });
    // With a cancel requested before the run, what it had written is gone.
    EXPECT_FALSE(std::filesystem::exists(part_path(dest, 0)));
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
  server.release_stalls();
}

// The record of the download is written (through the hook) once per run, after the probe's
// total and validators are stored and before any byte reaches a part file or the destination;
// when it cannot be written, the run fails and writes nothing.
TEST_F(Engine, TheVersionIsRecordedBeforeTheFirstByteOfEitherStrategy) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t segments;
  };
  const Case cases[] = {
      {"segmented", 3 * MiB, 4},
      {"one stream", 3 * MiB, 1},
      {"small file", 100000, 4},
      {"empty file", 0, 4},
  };
  for (const Case& c : cases) {
    for (bool recorded : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (recorded ? "" : ", record not written"));
      const std::string body = test::pattern_bytes(c.size, 37);
      server.put("/f", body, "\"v7\"", "Mon, 01 Jan 2024 00:00:00 GMT");
      TransferProgress fresh;
      int calls = 0;
      fresh.before_first_write = [&] {
        ++calls;
        EXPECT_EQ(fresh.total.get(), c.size);
        EXPECT_EQ(fresh.etag.get(), "\"v7\"");
        EXPECT_EQ(fresh.last_modified.get(), "Mon, 01 Jan 2024 00:00:00 GMT");
        EXPECT_FALSE(std::filesystem::exists(dest));
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(std::filesystem::exists(part_path(dest, i)));
        return recorded;
      };
      TransferOutcome outcome = download_http(sources, server.url("/f"), dest, c.segments, 4,
                                              cancel, fresh, *limiter, false);
      EXPECT_EQ(calls, 1);
      if (recorded) {
        ASSERT_EQ(describe(outcome), "Done");
        EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
      } else {
        EXPECT_EQ(
            describe(outcome),
            "Failed: no se pudo guardar el registro de la descarga antes de escribir sus datos");
        EXPECT_FALSE(std::filesystem::exists(dest));
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(std::filesystem::exists(part_path(dest, i)));
      }
      std::filesystem::remove(dest);
    }
  }
}

// A request that got no answer says whether connecting failed or the server failed it after
// the connection was made.
TEST_F(Engine, AProbeWithoutAnAnswerCarriesThePrefixThatFits) {
  server.put("/f", "data");
  struct Case {
    const char* name;
    std::string url;
    HttpFault fault;
    std::string expected;
  };
  HttpFault refuse;
  refuse.refuse = true;
  HttpFault silent;
  silent.silent = true;
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:1/f", {}, "no se pudo conectar: "},
      {"closed without an answer", server.url("/f"), refuse,
       "error de descarga: Empty reply from server"},
      {"never answers", server.url("/f"), silent,
       "error de descarga: el servidor no envió nada en 1 s"},
  };
  const HttpSources impatient = test::impatient_sources(std::chrono::milliseconds(1000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_faults([&](const HttpRequestInfo&) { return c.fault; });
    TransferProgress fresh;
    test::within(std::chrono::seconds(20), c.name, [&] {
      TransferOutcome outcome =
          download_http(impatient, c.url, dest, 4, 4, cancel, fresh, *limiter, false);
      EXPECT_TRUE(outcome.message.starts_with(c.expected)) << describe(outcome);
    });
    server.release_stalls();
  }
}

// A segment whose connection goes silent, before its answer or in its body, is treated as one
// the server dropped there: asked again within its budget, and the download completes.
TEST_F(Engine, ASegmentThatGoesSilentIsAskedAgain) {
  const std::string body = test::pattern_bytes(3 * MiB, 38);
  server.put("/f", body, "\"v1\"");
  for (bool before_answer : {true, false}) {
    SCOPED_TRACE(before_answer ? "no answer" : "body stops");
    std::atomic<int> silenced{0};
    server.set_faults([&](const HttpRequestInfo& r) {
      HttpFault fault;
      // The first request of the first segment, once.
      if (r.index > 0 && r.range && r.range->starts_with("bytes=0-") && silenced++ == 0) {
        if (before_answer) {
          fault.silent = true;
        } else {
          fault.stall_after = 100000;
        }
      }
      return fault;
    });
    TransferProgress fresh;
    auto clock = std::make_shared<ManualClock>();
    auto paused = SpeedLimiter::create(0, clock);
    test::within(std::chrono::seconds(30), "a silent segment", [&] {
      TransferOutcome outcome =
          download_http(test::impatient_sources(std::chrono::milliseconds(1000)), server.url("/f"),
                        dest, 2, 2, cancel, fresh, *paused, false);
      EXPECT_EQ(describe(outcome), "Done");
    });
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
    EXPECT_GE(silenced.load(), 2) << "the silenced segment was not asked again";
    // No answer is a failed request, retried after its pause.
    if (before_answer) {
      EXPECT_GE(clock->total_slept(), std::chrono::milliseconds(400));
    }
    server.release_stalls();
    std::filesystem::remove(dest);
  }
}

}  // namespace
}  // namespace tdm
