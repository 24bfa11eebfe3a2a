// The HTTP engine against real peers: nginx over HTTP/1.1 and over HTTPS with HTTP/2, and
// through tinyproxy and microsocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "downloader/transfer/http/client_factory.h"
#include "downloader/transfer/http/engine.h"
#include "downloader/transfer/http/segmented.h"
#include "support/http/fault_server.h"
#include "support/http/test_helpers.h"
#include "support/net/round_robin_forwarder.h"
#include "support/peers/peers.h"
#include "support/temp_dir.h"

namespace tdm {
namespace {

using test::describe;

constexpr std::size_t MiB = 1 << 20;

// The connection numbers that carried ranged requests other than the probe, and the protocols.
struct LogSummary {
  std::set<std::string> connections;
  std::set<std::string> protocols;
  std::vector<std::string> ranges;
};

LogSummary summarize(const std::string& log, const std::string& path) {
  LogSummary summary;
  std::istringstream lines(log);
  std::string line;
  // "<connection> <protocol> <status> "<range>" "<request>""
  const std::regex format(R"re(^(\d+) (\S+) (\d+) "([^"]*)" "GET (\S+) [^"]*"$)re");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, format) || m[5] != path || m[4] == "bytes=0-0") continue;
    summary.connections.insert(m[1]);
    summary.protocols.insert(m[2]);
    summary.ranges.push_back(m[4]);
  }
  return summary;
}

// Points the clients built meanwhile at a CA file, as a user would with SSL_CERT_FILE.
class TrustStore {
 public:
  explicit TrustStore(const std::filesystem::path& ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }
  ~TrustStore() { ::unsetenv("SSL_CERT_FILE"); }
};

class NginxPeerTest : public ::testing::Test {
 protected:
  TransferOutcome run(const std::string& url, TransferProgress& progress, std::uint64_t segments,
                      std::uint64_t connections, const CancelToken& cancel) {
    return download_http(sources, url, dest, segments, connections, cancel, progress, *limiter,
                         false);
  }
  // A download during which, once a mebibyte has arrived, `event` happens to the server.
  TransferOutcome run_with_event(const std::string& url, TransferProgress& progress,
                                 std::uint64_t segments, std::uint64_t connections,
                                 const std::function<void()>& event) {
    CancelToken cancel;
    std::thread actor([&] {
      test::wait_for([&] { return progress.received.load() > 1 * MiB; });
      event();
    });
    TransferOutcome outcome = run(url, progress, segments, connections, cancel);
    actor.join();
    return outcome;
  }
  // Ranged answers come slowly, so an event lands while the first segments still come;
  // whole-file answers run free.
  static test::NginxOptions slow_ranges() {
    return {.limit_rate = std::nullopt, .tls = nullptr, .ranged_limit_rate = std::string("512k")};
  }

  test::TempDir root;
  test::TempDir dir;
  std::filesystem::path dest = dir / "big.bin";
  HttpSources sources = test::direct_sources();
  std::shared_ptr<SpeedLimiter> limiter = SpeedLimiter::create(0);
};

TEST_F(NginxPeerTest, SegmentsTravelOnSeparateConnectionsAndFollowRedirects) {
  const std::string body = test::pattern_bytes(8 * MiB, 21);
  test::write_file(root / "big.bin", body);
  test::NginxPeer nginx(root.path());
  CancelToken cancel;
  TransferProgress progress;
  ASSERT_EQ(describe(run(nginx.http_url("/big.bin"), progress, 4, 4, cancel)), "Done");
  EXPECT_EQ(test::read_file(dest), body);
  LogSummary summary = summarize(nginx.access_log(), "/big.bin");
  EXPECT_EQ(summary.ranges.size(), 4u);
  EXPECT_EQ(summary.connections.size(), 4u);
  EXPECT_EQ(summary.protocols, std::set<std::string>{"HTTP/1.1"});
  ASSERT_TRUE(progress.etag.get().has_value());
  EXPECT_EQ(progress.src_ips.get(), std::vector<std::string>{"127.0.0.1"});

  std::filesystem::remove(dest);
  TransferProgress redirected;
  ASSERT_EQ(describe(run(nginx.http_url("/r/3/big.bin"), redirected, 2, 2, cancel)), "Done");
  EXPECT_EQ(test::read_file(dest), body);
}

TEST_F(NginxPeerTest, APausedDownloadResumesAndAReplacedResourceIsFetchedAnew) {
  const std::string first = test::pattern_bytes(8 * MiB, 22);
  test::write_file(root / "big.bin", first);
  // nginx lets each request run one second ahead of its limit: the limit must be low enough
  // that the pauses below land while the segments are still coming.
  test::NginxPeer nginx(root.path(), {.limit_rate = std::string("512k"), .tls = nullptr});
  const std::string url = nginx.http_url("/big.bin");

  // First run: paused part way, as the pause command does it.
  TransferProgress progress;
  {
    CancelToken pause;
    std::thread pauser([&] {
      test::wait_for([&] { return progress.received.load() > 3 * MiB; });
      pause.fire();
    });
    EXPECT_EQ(describe(run(url, progress, 4, 4, pause)), "Interrupted");
    pauser.join();
  }
  std::uint64_t on_disk = 0;
  std::uint64_t sizes[4];
  for (int i = 0; i < 4; ++i) {
    sizes[i] = std::filesystem::file_size(part_path(dest, i));
    on_disk += sizes[i];
  }
  EXPECT_GT(on_disk, 3 * MiB);

  // Second run: resumes every part where it ended, less one mebibyte.
  const std::size_t first_run = summarize(nginx.access_log(), "/big.bin").ranges.size();
  CancelToken cancel;
  progress.received = on_disk;
  ASSERT_EQ(describe(run(url, progress, 4, 4, cancel)), "Done");
  EXPECT_EQ(test::read_file(dest), first);
  std::set<std::string> expected;
  for (std::uint64_t k = 0; k < 4; ++k) {
    if (sizes[k] == 2 * MiB) continue;  // complete: never asked again
    const std::uint64_t from = k * 2 * MiB + (sizes[k] > MiB ? sizes[k] - MiB : 0);
    expected.insert("bytes=" + std::to_string(from) + "-" + std::to_string((k + 1) * 2 * MiB - 1));
  }
  LogSummary summary = summarize(nginx.access_log(), "/big.bin");
  std::set<std::string> second(summary.ranges.begin() + first_run, summary.ranges.end());
  EXPECT_EQ(second, expected);

  // The file on the server is replaced between two runs: its validators change, and what an
  // interrupted run left must not leak into the new file.
  std::filesystem::remove(dest);
  {
    CancelToken pause;
    TransferProgress partial;
    std::thread pauser([&] {
      test::wait_for([&] { return partial.received.load() > 3 * MiB; });
      pause.fire();
    });
    EXPECT_EQ(describe(run(url, partial, 4, 4, pause)), "Interrupted");
    pauser.join();
    const std::string replaced = test::pattern_bytes(8 * MiB + 4096, 23);
    test::write_file(root / "big.bin", replaced);
    // A different modification time as well, so that even a same-size file gets a new tag.
    struct utimbuf times = {::time(nullptr) + 100, ::time(nullptr) + 100};
    ::utime((root / "big.bin").c_str(), &times);
    partial.received = 3 * MiB;
    CancelToken go;
    ASSERT_EQ(describe(run(url, partial, 4, 4, go)), "Done");
    EXPECT_EQ(test::read_file(dest), replaced);
    EXPECT_EQ(partial.total.get(), replaced.size());
  }
}

TEST_F(NginxPeerTest, AFileReplacedDuringASegmentedDownloadIsFetchedWhole) {
  const std::string first = test::pattern_bytes(8 * MiB, 26);
  const std::string second = test::pattern_bytes(8 * MiB + 4096, 27);
  test::write_file(root / "big.bin", first);
  test::NginxPeer nginx(root.path(), slow_ranges());
  TransferProgress progress;
  // Two connections: the last two segments are asked for after the file was replaced.
  TransferOutcome outcome = run_with_event(nginx.http_url("/big.bin"), progress, 4, 2, [&] {
    test::replace_served_file(root / "big.bin", second);
  });
  ASSERT_EQ(describe(outcome), "Done");
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), second));
  EXPECT_EQ(progress.total.get(), second.size());
}

// A file rewritten in place (as `dd conv=notrunc` does) while all eight segments are in flight:
// every answer under way keeps the old version's headers while its bytes change. The run never
// says "Done" with bytes of both.
TEST_F(NginxPeerTest, AFileRewrittenInPlaceUnderEightSegmentsIsNeverDoneMixed) {
  const std::string first = test::pattern_bytes(16 * MiB, 28);
  const std::string second = test::pattern_bytes(16 * MiB, 29);
  const std::filesystem::path served = root / "big.bin";
  test::write_file(served, first);
  test::set_file_date(served, ::time(nullptr) - 3600);
  test::NginxPeer nginx(root.path(), slow_ranges());
  TransferProgress progress;
  const TransferOutcome outcome = run_with_event(nginx.http_url("/big.bin"), progress, 8, 8, [&] {
    const int fd = ::open(served.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
    ::close(fd);
  });
  if (describe(outcome) == "Done") {
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), second));
  } else {
    EXPECT_EQ(describe(outcome), "Failed: el archivo cambió en el servidor durante la descarga");
  }
}

TEST_F(NginxPeerTest, ADownloadOutlivesTheServerDroppingEveryConnection) {
  const std::string body = test::pattern_bytes(8 * MiB, 31);
  test::write_file(root / "big.bin", body);
  test::NginxPeer nginx(root.path(), slow_ranges());
  TransferProgress progress;
  TransferOutcome outcome =
      run_with_event(nginx.http_url("/big.bin"), progress, 4, 4, [&] { nginx.kill_workers(); });
  ASSERT_EQ(describe(outcome), "Done");
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
  EXPECT_FALSE(progress.range_fallback.load());
}

TEST_F(NginxPeerTest, ASingleStreamOutlivesTheServerDroppingItsConnectionThreeTimes) {
  const std::string body = test::pattern_bytes(6 * MiB, 32);
  test::write_file(root / "big.bin", body);
  test::NginxPeer nginx(root.path(), {.limit_rate = std::string("1m"), .tls = nullptr});
  TransferProgress progress;
  CancelToken cancel;
  // Each drop comes once the stream got a mebibyte further than at the last one, well before
  // the end.
  std::vector<std::uint64_t> drops;
  std::thread actor([&] {
    std::uint64_t mark = 0;
    for (int drop = 0; drop < 3; ++drop) {
      test::wait_for([&] { return progress.received.load() > mark + MiB; });
      mark = progress.received.load();
      nginx.kill_workers();
      drops.push_back(mark);
    }
  });
  TransferOutcome outcome = run(nginx.http_url("/big.bin"), progress, 1, 1, cancel);
  actor.join();
  ASSERT_EQ(drops.size(), 3u);
  EXPECT_LT(drops.back(), body.size()) << "the last drop came after the end";
  ASSERT_EQ(describe(outcome), "Done");
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
}

// A request the server drops after the connection was made is a download error, over HTTP/1.1
// (the connection closed without an answer) as over HTTP/2 (the stream reset).
TEST_F(NginxPeerTest, ARequestDroppedAfterConnectingIsADownloadError) {
  test::write_file(root / "f.bin", "data");
  test::TestCa ca;
  test::NginxPeer nginx(root.path(), {.limit_rate = std::nullopt, .tls = &ca});
  TrustStore trust(ca.ca_file);
  sources = test::direct_sources();
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {nginx.http_url("/closed/f.bin"), "error de descarga: Empty reply from server"},
      {nginx.https_url("/closed/f.bin"),
       "error de descarga: HTTP/2 stream 1 was not closed cleanly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TransferProgress progress;
    CancelToken cancel;
    TransferOutcome outcome = run(c.url, progress, 4, 4, cancel);
    EXPECT_TRUE(outcome.message.starts_with(c.expected)) << describe(outcome);
  }
}

TEST_F(NginxPeerTest, ASingleStreamResumedAfterTheFileWasReplacedGetsTheNewFile) {
  const std::string first = test::pattern_bytes(1536 * 1024, 28);
  const std::string second = test::pattern_bytes(1536 * 1024, 29);
  test::write_file(root / "small.bin", first);
  test::NginxPeer nginx(root.path());
  const std::string url = nginx.http_url("/small.bin");
  CancelToken cancel;
  TransferProgress progress;
  ASSERT_EQ(describe(run(url, progress, 4, 4, cancel)), "Done");
  // An interrupted run leaves the head of the file at its final name, then the file changes.
  std::filesystem::resize_file(dest, 1280 * 1024);
  test::replace_served_file(root / "small.bin", second);
  progress.received = 0;  // no part files: nothing counted on disk
  ASSERT_EQ(describe(run(url, progress, 4, 4, cancel)), "Done");
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), second));
}

TEST_F(NginxPeerTest, AUrlPastedWithSpacesAndAccentsReachesTheFile) {
  const std::string body = test::pattern_bytes(3 * MiB, 30);
  test::write_file(root / "a file \xC3\xB1.bin", body);
  test::NginxPeer nginx(root.path());
  CancelToken cancel;
  TransferProgress progress;
  ASSERT_EQ(describe(run(nginx.http_url("/a file \xC3\xB1.bin"), progress, 4, 4, cancel)), "Done");
  EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
}

TEST_F(NginxPeerTest, HttpsWithHttp2KeepsOneConnectionPerSegment) {
  test::TestCa ca;
  std::optional<TrustStore> trust(std::in_place, ca.ca_file);
  sources = test::direct_sources();
  const std::string body = test::pattern_bytes(8 * MiB, 24);
  test::write_file(root / "big.bin", body);
  test::NginxPeer nginx(root.path(), {.limit_rate = std::nullopt, .tls = &ca});
  CancelToken cancel;
  TransferProgress progress;
  ASSERT_EQ(describe(run(nginx.https_url("/big.bin"), progress, 4, 4, cancel)), "Done");
  EXPECT_EQ(test::read_file(dest), body);
  LogSummary summary = summarize(nginx.access_log(), "/big.bin");
  EXPECT_EQ(summary.protocols, std::set<std::string>{"HTTP/2.0"});
  EXPECT_EQ(summary.connections.size(), 4u);

  std::filesystem::remove(dest);
  TransferProgress redirected;
  ASSERT_EQ(describe(run(nginx.https_url("/r/2/big.bin"), redirected, 2, 2, cancel)), "Done");
  EXPECT_EQ(test::read_file(dest), body);

  // Without the test CA the server is not trusted.
  trust.reset();
  sources = test::direct_sources();
  TransferProgress untrusted;
  TransferOutcome outcome = run(nginx.https_url("/big.bin"), untrusted, 2, 2, cancel);
  EXPECT_TRUE(outcome.message.starts_with("no se pudo conectar: ")) << describe(outcome);
}

// busybox httpd ignores If-Range: once the file is replaced by an atomic rename mid-download, the
// segments still to come get the new version's bytes under 206. The download never ends with
// bytes of both versions: it starts over and ends with exactly the new file, whatever its size.
TEST(BusyboxPeerTest, AFileReplacedDuringASegmentedDownloadEndsAsTheNewFile) {
  const std::size_t old_size = 16 * MiB;
  struct Case {
    const char* name;
    std::size_t new_size;
  };
  const Case cases[] = {
      {"same size", old_size},
      {"larger", old_size + 3 * MiB + 4096},
      // Every segment still starts within the new file: none is answered 200.
      {"smaller", old_size - 4096},
  };
  const std::string old_body = test::pattern_bytes(old_size, 71);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string new_body = test::pattern_bytes(c.new_size, 72);
    test::TempDir root, dir;
    const std::filesystem::path dest = dir / "big.bin";
    test::write_file(root / "big.bin", old_body);
    test::BusyboxPeer busybox(root.path());
    // Sixteen segments of a mebibyte, four at a time, at 2 MB/s until the file is replaced: the
    // first four are still coming then, and twelve are yet to be asked for.
    auto limiter = SpeedLimiter::create(2000);
    TransferProgress progress;
    CancelToken cancel;
    std::uint64_t replaced_at = 0;
    std::thread actor([&] {
      test::wait_for([&] { return progress.received.load() >= 256 * 1024; });
      replaced_at = progress.received.load();
      test::replace_served_file(root / "big.bin", new_body);
      limiter->set_rate_kbps(0);
    });
    TransferOutcome outcome = download_http(test::direct_sources(), busybox.http_url("/big.bin"),
                                            dest, 16, 4, cancel, progress, *limiter, false);
    actor.join();
    EXPECT_LT(replaced_at, 4 * MiB) << "the file was replaced after the later segments were asked";
    EXPECT_EQ(describe(outcome), "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), new_body));
    EXPECT_EQ(progress.total.get(), c.new_size);
  }
}

// Two busybox httpd mirrors of one file, copied at different times, behind a balancer that hands
// each connection to the next one: every answer may carry the other mirror's ETag and
// Last-Modified for the same bytes, and busybox answers 206 whatever If-Range names. The download
// ends with the right file, whether it keeps its segments or goes on as one stream, and also when
// the link drops every connection after some megabytes.
TEST(BusyboxPeerTest, MirrorsOfOneFileBehindABalancerGiveTheRightFile) {
  struct Case {
    const char* name;
    std::uint64_t segments;
    std::uint64_t connections;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> drop_after;
  };
  const Case cases[] = {
      {"eight segments", 8, 8, std::nullopt},
      {"sixteen segments over four connections", 16, 4, std::nullopt},
      {"one stream over a link that drops", 1, 1,
       std::pair<std::uint64_t, std::uint64_t>{6'000'000, 10'000'000}},
      {"eight segments over a link that drops", 8, 8,
       std::pair<std::uint64_t, std::uint64_t>{6'000'000, 10'000'000}},
  };
  const std::string body = test::pattern_bytes(24 * MiB, 73);
  test::TempDir first, second;
  test::write_file(first / "big.bin", body);
  test::write_file(second / "big.bin", body);
  struct utimbuf older = {::time(nullptr) - 86400, ::time(nullptr) - 86400};
  ::utime((second / "big.bin").c_str(), &older);
  test::BusyboxPeer a(first.path()), b(second.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RoundRobinForwarder balancer({a.port(), b.port()}, {c.drop_after});
    test::TempDir dir;
    const std::filesystem::path dest = dir / "big.bin";
    TransferProgress progress;
    CancelToken cancel;
    auto limiter = SpeedLimiter::create(0);
    EXPECT_EQ(describe(download_http(test::direct_sources(), balancer.url("/big.bin"), dest,
                                     c.segments, c.connections, cancel, progress, *limiter, false)),
              "Done");
    EXPECT_TRUE(test::same_bytes(test::read_file(dest), body));
    EXPECT_EQ(progress.total.get(), body.size());
    EXPECT_GE(balancer.connections(), 2u) << "both mirrors must have answered";
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(std::filesystem::exists(part_path(dest, i)));
  }
}

class ProxyPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { server.put("/file", body); }
  TransferOutcome fetch(const ProxyConfig& proxy, TransferProgress& progress) {
    auto client = build_client(proxy, std::nullopt);
    if (!client) return TransferOutcome::failed(client.error());
    HttpSources sources{HttpSource{std::nullopt, *client}};
    CancelToken cancel;
    auto limiter = SpeedLimiter::create(0);
    return download_http(sources, server.url("/file"), dir / "file", 4, 4, cancel, progress,
                         *limiter, false);
  }

  std::string body = test::pattern_bytes(3 * MiB, 25);
  test::HttpFaultServer server;
  test::TempDir dir;
};

TEST_F(ProxyPeerTest, TinyproxyCarriesTheRequestsWithBasicCredentials) {
  test::TinyproxyPeer proxy("tdm", "s3cret");
  TransferProgress progress;
  ProxyConfig config{true, "http", "127.0.0.1", proxy.port(), "tdm", "s3cret"};
  ASSERT_EQ(describe(fetch(config, progress)), "Done");
  EXPECT_EQ(test::read_file(dir / "file"), body);
  for (const test::HttpRequestInfo& r : server.requests()) {
    ASSERT_TRUE(r.headers.count("via")) << "request " << r.index << " did not pass the proxy";
    EXPECT_NE(r.headers.at("via").find("tinyproxy"), std::string::npos);
  }

  config.password = "wrong";
  TransferProgress refused;
  // tinyproxy answers a wrong password with 401 (or 407, depending on its version).
  EXPECT_TRUE(fetch(config, refused).message.starts_with("el servidor respondió con HTTP 40"));
}

TEST_F(ProxyPeerTest, MicrosocksCarriesTheRequestsWithAPassword) {
  test::MicrosocksPeer proxy("tdm", "s3cret", "127.0.0.3");
  TransferProgress progress;
  ProxyConfig config{true, "socks5", "127.0.0.1", proxy.port(), "tdm", "s3cret"};
  ASSERT_EQ(describe(fetch(config, progress)), "Done");
  EXPECT_EQ(test::read_file(dir / "file"), body);
  for (const test::HttpRequestInfo& r : server.requests()) EXPECT_EQ(r.peer_ip, "127.0.0.3");

  config.password = "wrong";
  TransferProgress refused;
  TransferOutcome outcome = fetch(config, refused);
  EXPECT_TRUE(outcome.message.starts_with("no se pudo conectar: ")) << describe(outcome);

  config.host = "no such host";
  EXPECT_TRUE(fetch(config, refused).message.starts_with("proxy inválido: "));
}

}  // namespace
}  // namespace tdm
