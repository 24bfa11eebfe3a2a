// tdm-fetch, the engines' command-line driver, run as a child process against the fault server.
#include <gtest/gtest.h>

#include <signal.h>

#include <set>

#include "core/file_util.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/persisted_download.h"
#include "downloader/transfer/part_files.h"
#include "support/http/fault_server.h"
#include "support/http/test_helpers.h"
#include "support/peers/peers.h"
#include "support/peers/process.h"
#include "support/temp_dir.h"

namespace tdm {
namespace {

constexpr std::size_t MiB = 1 << 20;

// Runs `argv` and kills it (SIGKILL: nothing is saved at the end) once its final file and part
// files hold `kill_at` bytes; then the record in its sidecar, which must still read.
Result<PersistedDownload> run_and_kill(const std::vector<std::string>& argv,
                                       const std::filesystem::path& target, std::uint64_t kill_at,
                                       std::uint64_t old_size, const std::filesystem::path& log) {
  auto on_disk = [&] {
    std::uint64_t bytes = size_of_file(target).value_or(0);
    for (std::uint64_t i = 0; i < 4; ++i) bytes += size_of_file(part_path(target, i)).value_or(0);
    return bytes;
  };
  {
    test::ChildProcess first(argv, log);
    if (!test::wait_for([&] { return on_disk() >= kill_at; })) {
      return make_error("never held enough to be killed: " + test::read_file(log));
    }
    first.stop(SIGKILL);
  }
  if (on_disk() >= old_size) return make_error("the first run ended before it was killed");
  return persisted_download_from_json(test::read_file(sidecar_path(target)));
}

class TdmFetch : public ::testing::Test {
 protected:
  int fetch(std::vector<std::string> options) {
    std::vector<std::string> argv = {TDM_FETCH, server.url("/f"), dest.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return test::run_command(argv, dir / "fetch.log");
  }
  std::string log() { return test::read_file(dir / "fetch.log"); }

  test::HttpFaultServer server;
  test::TempDir dir;
  std::filesystem::path dest = dir / "file.bin";
};

TEST_F(TdmFetch, RefusesNumbersItCannotUse) {
  server.put("/f", "data");
  const std::vector<std::vector<std::string>> bad = {
      {"--segments", "-1"},   {"--segments", "abc"},   {"--segments", "0"},
      {"--segments", ""},     {"--segments", "2x"},    {"--segments", "99999999999999999999"},
      {"--connections", "0"}, {"--connections", "+4"}, {"--limit-kbps", "1e3"},
  };
  for (const auto& options : bad) {
    SCOPED_TRACE(options[0] + " " + options[1]);
    EXPECT_EQ(fetch(options), 2) << log();
    EXPECT_NE(log().find(options[0]), std::string::npos) << log();
    EXPECT_EQ(server.request_count(), 0u);
  }
}

TEST_F(TdmFetch, AResumeKeepsThePartLayoutOfTheRunItContinues) {
  struct Case {
    std::uint64_t earlier;  // segments of the run that left the parts
    std::uint64_t asked;    // --segments of the resuming run
  };
  const std::string body = test::pattern_bytes(8 * MiB, 51);
  server.put("/f", body, "\"v1\"");
  for (const Case& c : {Case{2, 4}, Case{4, 2}}) {
    SCOPED_TRACE(std::to_string(c.earlier) + " parts, resumed with --segments " +
                 std::to_string(c.asked));
    std::filesystem::remove(dest);
    // Each part of the earlier layout holds its first 1.5 MiB.
    const std::uint64_t length = body.size() / c.earlier;
    PersistedDownload record;
    record.id = "tdm-fetch";
    record.url = server.url("/f");
    record.filename = "file.bin";
    record.dest_path = dest.string();
    record.segments = c.earlier;
    record.state = "paused";
    record.etag = "\"v1\"";
    record.total = body.size();
    for (std::uint64_t i = 0; i < c.earlier; ++i) {
      test::write_file(part_path(dest, i), body.substr(i * length, 1536 * 1024));
      record.seg_progress.push_back(1536 * 1024);
    }
    save_json(sidecar_path(dest), record);
    const std::size_t before = server.request_count();

    ASSERT_EQ(fetch({"--segments", std::to_string(c.asked)}), 0) << log();
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
    for (std::uint64_t i = 0; i < 8; ++i) EXPECT_FALSE(std::filesystem::exists(part_path(dest, i)));
    // Every part was resumed where it ended, less the mebibyte fetched again. The last probe
    // confirms the version before the run ends.
    std::set<std::string> asked;
    auto requests = server.requests();
    ASSERT_GT(requests.size(), before + 1);
    EXPECT_EQ(requests.back().range, "bytes=0-0");
    for (std::size_t i = before + 1; i + 1 < requests.size(); ++i) asked.insert(*requests[i].range);
    std::set<std::string> expected;
    for (std::uint64_t i = 0; i < c.earlier; ++i) {
      expected.insert("bytes=" + std::to_string(i * length + 512 * 1024) + "-" +
                      std::to_string((i + 1) * length - 1));
    }
    EXPECT_EQ(asked, expected);
  }
}

// A stopped one-stream download whose partial file was swapped for a link to another file (as
// another user could in a shared folder): the next run never writes through the link. The file
// the link names stays byte for byte, and the download is the served file, in a file of its own.
TEST_F(TdmFetch, APartialFileSwappedForALinkIsNeverWrittenThrough) {
  const std::string body = test::pattern_bytes(4 * MiB, 57);
  const std::string victim = test::pattern_bytes(3 * MiB, 58);
  server.put("/f", body, "\"v1\"");
  PersistedDownload record;
  record.id = "tdm-fetch";
  record.url = server.url("/f");
  record.filename = "file.bin";
  record.dest_path = dest.string();
  record.segments = 1;
  record.state = "paused";
  record.etag = "\"v1\"";
  record.total = body.size();
  record.seg_progress = {2 * MiB};
  save_json(sidecar_path(dest), record);
  test::write_file(dir / "victim.bin", victim);
  std::filesystem::create_symlink(dir / "victim.bin", dest);

  ASSERT_EQ(fetch({"--segments", "1"}), 0) << log();
  EXPECT_TRUE(test::same_bytes(test::read_file(dir / "victim.bin"), victim));
  EXPECT_FALSE(std::filesystem::is_symlink(dest));
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
}

// A part cut by another program while its segment is written: that run fails, and a second run
// with the same arguments gives the file, never bytes shifted by the cut.
TEST_F(TdmFetch, APartCutUnderARunIsFetchedWholeByTheNextRun) {
  static constexpr std::uint64_t kPausedAt = 512 * 1024;
  const std::string body = test::pattern_bytes(8 * MiB, 54);
  server.put("/f", body, "\"v1\"");
  const std::vector<std::string> options = {"--segments", "4", "--connections", "4"};
  for (const test::FileChange& cut : test::file_cuts()) {
    SCOPED_TRACE(cut.name);
    std::filesystem::remove(dest);
    std::filesystem::remove(sidecar_path(dest));
    // Segment 1's answer waits with its first bytes in the part until the cut is made.
    server.set_faults([](const test::HttpRequestInfo& r) {
      test::HttpFault fault;
      if (r.range && r.range->starts_with("bytes=2097152-")) fault.pause_after = kPausedAt;
      return fault;
    });
    std::vector<std::string> argv = {TDM_FETCH, server.url("/f"), dest.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::filesystem::path first_log = dir / (std::string(cut.name) + ".log");
    test::ChildProcess first(argv, first_log);
    const bool paused =
        test::wait_for([&] { return size_of_file(part_path(dest, 1)) == kPausedAt; });
    EXPECT_TRUE(paused) << test::read_file(first_log);
    if (paused) cut.apply(part_path(dest, 1));
    server.release_stalls();
    first.wait();
    EXPECT_NE(test::read_file(first_log).find(
                  "Failed: la parte 1 cambió en el disco durante la descarga"),
              std::string::npos)
        << test::read_file(first_log);

    server.set_faults([](const test::HttpRequestInfo&) { return test::HttpFault{}; });
    ASSERT_EQ(fetch(options), 0) << log();
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
  }
}

// Killed mid-download (SIGKILL: nothing is saved at the end), the file then replaced on the
// server, run again: the new file, never old bytes followed by new ones. The sidecar names the
// version of the bytes on disk from before the first of them was written.
TEST_F(TdmFetch, AKilledRunThenAReplacedFileGivesTheNewFile) {
  struct Case {
    const char* name;
    std::size_t old_size, new_size;
    std::string segments;
    // Killed with this much on disk: parts that hold more than the mebibyte a resume fetches
    // again, so that old bytes would survive into a resumed file.
    std::uint64_t kill_at;
  };
  const Case cases[] = {
      {"four segments, same size", 8 * MiB, 8 * MiB, "4", 5 * MiB},
      {"four segments, other size", 8 * MiB, 8 * MiB + 4096, "4", 5 * MiB},
      {"one stream, same size", 3 * MiB, 3 * MiB, "1", 2 * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root, out;
    const std::filesystem::path target = out / "f.bin";
    const std::string old_body = test::pattern_bytes(c.old_size, 61);
    const std::string new_body = test::pattern_bytes(c.new_size, 62);
    test::write_file(root / "f.bin", old_body);
    // A date well before the answers': one that names a version of its own.
    test::set_file_date(root / "f.bin", ::time(nullptr) - 3600);
    test::NginxPeer nginx(root.path(), {.limit_rate = std::string("512k"), .tls = nullptr});
    const std::vector<std::string> argv = {TDM_FETCH,
                                           nginx.http_url("/f.bin"),
                                           target.string(),
                                           "--segments",
                                           c.segments,
                                           "--connections",
                                           "4"};
    auto record = run_and_kill(argv, target, c.kill_at, c.old_size, out / "first.log");
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_TRUE(record->etag.has_value());
    EXPECT_TRUE(record->last_modified.has_value());
    EXPECT_EQ(record->total, c.old_size);

    test::replace_served_file(root / "f.bin", new_body);
    ASSERT_EQ(test::run_command(argv, out / "second.log"), 0)
        << test::read_file(out / "second.log");
    EXPECT_TRUE(test::same_bytes(test::read_file(target), new_body));
  }
}

// The same from a server that sends no validators at all, the file replaced by one of another
// size: the total kept in the sidecar alone tells the versions apart.
TEST_F(TdmFetch, AKilledRunThenAFileOfAnotherSizeWithoutValidatorsGivesTheNewFile) {
  struct Case {
    const char* name;
    std::size_t old_size, new_size;
    std::string segments;
    std::uint64_t kill_at;
  };
  const Case cases[] = {
      {"one stream, larger", 3'000'000, 5'000'000, "1", 2'000'000},
      {"one stream, smaller", 3'000'000, 2'000'000, "1", 2'000'000},
      {"four segments, larger", 24'000'000, 30'000'000, "4", 12'000'000},
      {"four segments, smaller", 24'000'000, 20'000'000, "4", 12'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir out;
    const std::filesystem::path target = out / "f.bin";
    const std::string old_body = test::pattern_bytes(c.old_size, 65);
    const std::string new_body = test::pattern_bytes(c.new_size, 66);
    test::HttpFaultServer local;
    local.put("/f.bin", old_body);
    // Each answer at 1 MB/s: the kill lands a second or more before the first run could end.
    local.set_faults([](const test::HttpRequestInfo&) {
      test::HttpFault fault;
      fault.rate_bps = 1'000'000;
      return fault;
    });
    const std::vector<std::string> argv = {TDM_FETCH,    local.url("/f.bin"), target.string(),
                                           "--segments", c.segments,          "--connections",
                                           "4"};
    auto record = run_and_kill(argv, target, c.kill_at, c.old_size, out / "first.log");
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_FALSE(record->etag.has_value());
    EXPECT_FALSE(record->last_modified.has_value());
    EXPECT_EQ(record->total, c.old_size);

    local.put("/f.bin", new_body);
    local.set_faults([](const test::HttpRequestInfo&) { return test::HttpFault{}; });
    ASSERT_EQ(test::run_command(argv, out / "second.log"), 0)
        << test::read_file(out / "second.log");
    EXPECT_TRUE(test::same_bytes(test::read_file(target), new_body));
  }
}

}  // namespace
}  // namespace tdm
