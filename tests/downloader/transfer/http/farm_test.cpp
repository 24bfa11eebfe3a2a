// The HTTP engine against a farm: two real nodes (busybox httpd, which ignores If-Range, or nginx,
// which answers a stale one with 200) serving one file behind the round-robin balancer, so that
// the requests of one download land on both by turns. Each node's copy has its own date, so its
// own ETag and Last-Modified. A download ends with one whole version, never bytes of two, and it
// completes over a link that drops every connection; the same bytes under two names stay
// segmented, and a paused download keeps what it has.
#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/file_util.h"
#include "downloader/transfer/http/engine.h"
#include "downloader/transfer/part_files.h"
#include "support/http/test_helpers.h"
#include "support/net/round_robin_forwarder.h"
#include "support/peers/peers.h"
#include "support/temp_dir.h"

namespace tdm {
namespace {

using test::describe;

constexpr std::size_t MiB = 1 << 20;
constexpr std::size_t kRegion = 4096;
// Where the newer build differs from the older one, in percent of the file.
constexpr int kChangedAt[] = {10, 50, 90};

std::size_t region_offset(std::size_t size, int percent) {
  return size / 100 * percent / kRegion * kRegion;
}

// The newer build of `older`: the same size, three small regions rewritten.
std::string newer_build(std::string older) {
  for (int percent : kChangedAt) {
    older.replace(region_offset(older.size(), percent), kRegion,
                  test::pattern_bytes(kRegion, 200 + percent));
  }
  return older;
}

// Whether `actual` is one of the two builds whole. Otherwise it says whose bytes each changed
// region holds ("1", "2" or "?"), which shows a file joined from both.
::testing::AssertionResult one_build(const std::string& actual, const std::string& first,
                                     const std::string& second) {
  if (actual == first || actual == second) return ::testing::AssertionSuccess();
  if (actual.size() != first.size()) return test::same_bytes(actual, first);
  auto failure = ::testing::AssertionFailure() << "neither build whole; the changed regions hold";
  std::string outside = actual;
  for (int percent : kChangedAt) {
    const std::size_t at = region_offset(actual.size(), percent);
    const std::string_view region = std::string_view(actual).substr(at, kRegion);
    const char* whose = region == std::string_view(first).substr(at, kRegion)    ? "1"
                        : region == std::string_view(second).substr(at, kRegion) ? "2"
                                                                                 : "?";
    failure << " " << percent << "%:" << whose;
    outside.replace(at, kRegion, first, at, kRegion);
  }
  if (outside != first) failure << "; bytes outside them differ too";
  return failure;
}

enum class Peer { Busybox, Nginx };

// Two nodes serving "f.bin" behind one balancer. The first node's copy is a day older, so both
// name their versions differently even when the bytes are the same.
class Farm {
 public:
  Farm(Peer peer, const std::string& first, const std::string& second,
       const test::ForwarderOptions& link) {
    test::write_file(roots_[0] / "f.bin", first);
    test::write_file(roots_[1] / "f.bin", second);
    struct utimbuf older = {::time(nullptr) - 86400, ::time(nullptr) - 86400};
    ::utime((roots_[0] / "f.bin").c_str(), &older);
    std::vector<std::uint16_t> ports;
    for (const test::TempDir& root : roots_) {
      if (peer == Peer::Busybox) {
        ports.push_back(
            busybox_.emplace_back(std::make_unique<test::BusyboxPeer>(root.path()))->port());
      } else {
        ports.push_back(
            nginx_.emplace_back(std::make_unique<test::NginxPeer>(root.path()))->port());
      }
    }
    balancer_.emplace(ports, link);
  }
  std::string url() const { return balancer_->url("/f.bin"); }
  std::uint64_t carried() const { return balancer_->carried(); }

 private:
  test::TempDir roots_[2];
  std::vector<std::unique_ptr<test::BusyboxPeer>> busybox_;
  std::vector<std::unique_ptr<test::NginxPeer>> nginx_;
  std::optional<test::RoundRobinForwarder> balancer_;
};

// What a download holds on disk between runs: its part files, or the head of a one-stream file.
std::uint64_t held_on_disk(const std::filesystem::path& dest, std::uint64_t segments) {
  return std::max(parts_on_disk(dest, segments), size_of_file(dest).value_or(0));
}

// A link that drops every connection after 2-5 MB.
constexpr test::ForwarderOptions kDropping{
    std::pair<std::uint64_t, std::uint64_t>{2'000'000, 5'000'000}};
// A clean link that holds each connection to 16 MB/s: an answer the engine refuses has carried
// little by the time its connection closes, so what the nodes served is what the run took.
constexpr test::ForwarderOptions kPaced{std::nullopt, 16'000'000};

TEST(FarmTest, ADownloadFromMirrorsTakesOneVersionCompletesAndKeepsWhatItHas) {
  struct Row {
    const char* name;
    Peer peer;
    bool two_builds;  // the second node holds a newer build of the same size
    std::uint64_t segments;
    std::size_t size;
    test::ForwarderOptions link;
    bool paused;  // paused at 40 %, then resumed
    int tries;    // downloads in a row, each over its own sequence of drops
  };
  const Row rows[] = {
      {"two builds, one stream", Peer::Busybox, true, 1, 24 * MiB, kDropping, false, 2},
      {"two builds, eight segments", Peer::Busybox, true, 8, 24 * MiB, kDropping, false, 3},
      {"same bytes, eight segments", Peer::Busybox, false, 8, 24 * MiB, kDropping, false, 1},
      {"same bytes on nginx, one stream", Peer::Nginx, false, 1, 24 * MiB, kDropping, false, 1},
      {"same bytes on nginx, eight segments", Peer::Nginx, false, 8, 24 * MiB, kDropping, false, 1},
      {"paused, eight segments", Peer::Busybox, false, 8, 48 * MiB, kPaced, true, 1},
      {"paused, one stream", Peer::Busybox, false, 1, 48 * MiB, kPaced, true, 1},
      {"paused on nginx, eight segments", Peer::Nginx, false, 8, 48 * MiB, kPaced, true, 1},
      {"paused on nginx, one stream", Peer::Nginx, false, 1, 48 * MiB, kPaced, true, 1},
  };
  for (const Row& row : rows) {
    const std::string first = test::pattern_bytes(row.size, 81);
    const std::string second = row.two_builds ? newer_build(first) : first;
    for (int attempt = 0; attempt < row.tries; ++attempt) {
      SCOPED_TRACE(std::string(row.name) + ", try " + std::to_string(attempt + 1));
      test::ForwarderOptions link = row.link;
      link.seed += attempt;
      Farm farm(row.peer, first, second, link);
      test::TempDir dir;
      const std::filesystem::path dest = dir / "f.bin";
      TransferProgress progress;
      auto limiter = SpeedLimiter::create(0);
      auto run = [&](const CancelToken& cancel) {
        return describe(download_http(test::direct_sources(), farm.url(), dest, row.segments,
                                      row.segments, cancel, progress, *limiter, false));
      };

      std::uint64_t remaining = row.size;
      std::uint64_t carried_before = 0;
      if (row.paused) {
        CancelToken pause;
        std::thread pauser([&] {
          test::wait_for([&] { return progress.received.load() > row.size * 2 / 5; });
          pause.fire();
        });
        const std::string paused = run(pause);
        pauser.join();
        const std::uint64_t on_disk = held_on_disk(dest, row.segments);
        EXPECT_EQ(paused, "Interrupted");
        EXPECT_LT(on_disk, row.size) << "the pause came after the end";
        if (paused != "Interrupted" || on_disk >= row.size) continue;
        // The next run starts as the runner starts it: with the count of the parts on disk.
        remaining = row.size - on_disk;
        progress.received = parts_on_disk(dest, row.segments);
        progress.range_fallback = false;
        carried_before = farm.carried();
      }

      CancelToken cancel;
      const std::string outcome = run(cancel);
      EXPECT_EQ(outcome, "Done");
      if (outcome != "Done") continue;
      const std::string got = test::read_file(dest);
      EXPECT_TRUE(row.two_builds ? one_build(got, first, second) : test::same_bytes(got, first));
      // The same bytes under two names are one version: the segments are kept.
      if (!row.two_builds && row.segments > 1) {
        EXPECT_FALSE(progress.range_fallback.load()) << "went on as one stream";
      }
      if (row.paused) {
        // What the bytes on disk lacked, each segment's refetched mebibyte, and a little for the
        // probes, the headers and the first bytes of answers refused.
        const std::uint64_t bound = remaining + row.segments * MiB + 4 * MiB;
        EXPECT_LE(farm.carried() - carried_before, bound)
            << "after a pause with " << row.size - remaining << " bytes on disk";
      }
    }
  }
}

}  // namespace
}  // namespace tdm
