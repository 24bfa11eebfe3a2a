// The HTTP engine against a farm: two real nodes (busybox httpd, which ignores If-Range, or nginx,
// which answers a stale one with 200) serving one file behind the round-robin balancer, so that
// the requests of one download land on both by turns. Each node's copy has its own date, so its
// own ETag and Last-Modified. A download ends with one whole version, never bytes of two, and it
// completes over a link that drops every connection; the same bytes under two names stay
// segmented, and a paused download keeps what it has.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
#include "support/http/fault_server.h"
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
// Each lies in the first fifth of one of eight segments, so that a run stopped at 40 % already
// holds it.
constexpr int kChangedAt[] = {3, 53, 90};

std::size_t region_offset(std::size_t size, int percent) {
  return size / 100 * percent / kRegion * kRegion;
}

// Another build of `older`: the same size, three small regions rewritten (`variant` picks their
// bytes).
std::string newer_build(std::string older, int variant = 0) {
  for (int percent : kChangedAt) {
    older.replace(region_offset(older.size(), percent), kRegion,
                  test::pattern_bytes(kRegion, 200 + 100 * variant + percent));
  }
  return older;
}

// Whether `actual` is one of `builds` whole. Otherwise it says whose bytes each changed region
// holds (the build's number from 1, or "?"), which shows a file joined from several.
::testing::AssertionResult one_build(const std::string& actual,
                                     const std::vector<std::string>& builds) {
  for (const std::string& build : builds) {
    if (actual == build) return ::testing::AssertionSuccess();
  }
  if (actual.size() != builds.front().size()) return test::same_bytes(actual, builds.front());
  auto failure = ::testing::AssertionFailure() << "no build whole; the changed regions hold";
  for (int percent : kChangedAt) {
    const std::size_t at = region_offset(actual.size(), percent);
    const std::string_view region = std::string_view(actual).substr(at, kRegion);
    std::string whose = "?";
    for (std::size_t i = 0; i < builds.size(); ++i) {
      if (region == std::string_view(builds[i]).substr(at, kRegion)) {
        whose = std::to_string(i + 1);
        break;
      }
    }
    failure << " " << percent << "%:" << whose;
  }
  return failure;
}

enum class Peer {
  Busybox,
  Nginx,
  NginxDatesOnly,  // nginx without ETag: Last-Modified is all a node tells
  TagPerAnswer,    // a server that makes a new ETag for every answer (and ignores If-Range)
};

// One node per build serving "f.bin" behind one balancer. With `dated`, each node's copy is a day
// older than the next one's, so all name their versions differently even when the bytes are the
// same; otherwise every copy keeps the time it was written at, a date of "now".
class Farm {
 public:
  Farm(Peer peer, const std::vector<std::string>& builds, const test::ForwarderOptions& link,
       bool dated = true)
      : roots_(builds.size()) {
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < builds.size(); ++i) {
      test::write_file(roots_[i].path() / "f.bin", builds[i]);
      if (dated) date(i, ::time(nullptr) - 86400 * static_cast<long>(builds.size() - 1 - i));
      switch (peer) {
        case Peer::Busybox:
          ports.push_back(
              busybox_.emplace_back(std::make_unique<test::BusyboxPeer>(roots_[i].path()))->port());
          break;
        case Peer::Nginx:
        case Peer::NginxDatesOnly: {
          test::NginxOptions options;
          options.etag = peer == Peer::Nginx;
          ports.push_back(
              nginx_.emplace_back(std::make_unique<test::NginxPeer>(roots_[i].path(), options))
                  ->port());
          break;
        }
        case Peer::TagPerAnswer: {
          test::HttpFaultServer& node =
              *made_.emplace_back(std::make_unique<test::HttpFaultServer>());
          node.put("/f.bin", builds[i], "\"t\"");
          node.set_faults([i](const test::HttpRequestInfo& r) {
            test::HttpFault fault;
            fault.ignore_if_range = true;
            fault.etag = "\"n" + std::to_string(i) + "-" + std::to_string(r.index) + "\"";
            return fault;
          });
          ports.push_back(node.port());
          break;
        }
      }
    }
    balancer_.emplace(ports, link);
  }
  std::string url() const { return balancer_->url("/f.bin"); }
  std::uint64_t carried() const { return balancer_->carried(); }

  // Every node moves to `build`, each copy with a date of its own, as an upgrade of the mirrors
  // puts it in place: a new file renamed over the old one.
  void upgrade(const std::string& build) {
    for (std::size_t i = 0; i < roots_.size(); ++i) {
      const std::filesystem::path next = roots_[i].path() / "f.bin.next";
      test::write_file(next, build);
      test::set_file_date(next, ::time(nullptr) - 3600 * static_cast<long>(i + 1));
      std::filesystem::rename(next, roots_[i].path() / "f.bin");
    }
  }
  // Every copy's date moves to "now" every few tenths of a second until the farm goes.
  void keep_touching() {
    toucher_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (std::size_t i = 0; i < roots_.size(); ++i) date(i, ::time(nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
  }

 private:
  void date(std::size_t node, std::time_t when) {
    test::set_file_date(roots_[node].path() / "f.bin", when);
  }

  std::vector<test::TempDir> roots_;
  std::vector<std::unique_ptr<test::BusyboxPeer>> busybox_;
  std::vector<std::unique_ptr<test::NginxPeer>> nginx_;
  std::vector<std::unique_ptr<test::HttpFaultServer>> made_;
  std::optional<test::RoundRobinForwarder> balancer_;
  std::jthread toucher_;
};

// What a download holds on disk between runs: its part files, or the head of a one-stream file.
std::uint64_t held_on_disk(const std::filesystem::path& dest, std::uint64_t segments) {
  return std::max(parts_on_disk(dest, segments), size_of_file(dest).value_or(0));
}

// One download of a farm's file into a folder of its own. Its runs share one progress, as the
// runs of one listed download do.
class FarmDownload {
 public:
  FarmDownload(const Farm& farm, std::uint64_t segments, std::size_t size)
      : farm_(farm), segments_(segments), size_(size) {}

  std::string run(const CancelToken& cancel) {
    return describe(download_http(test::direct_sources(), farm_.url(), dest, segments_, segments_,
                                  cancel, progress, *limiter_, false));
  }
  void wait_for_two_fifths() {
    test::wait_for([&] { return progress.received.load() > size_ * 2 / 5; });
  }
  // A run paused once two fifths of the file are on disk. The next run starts as the runner
  // starts it: with the count of the parts on disk.
  std::string run_paused() {
    CancelToken pause;
    std::thread pauser([&] {
      wait_for_two_fifths();
      pause.fire();
    });
    const std::string outcome = run(pause);
    pauser.join();
    progress.received = parts_on_disk(dest, segments_);
    progress.range_fallback = false;
    return outcome;
  }

  test::TempDir dir;
  const std::filesystem::path dest = dir / "f.bin";
  TransferProgress progress;

 private:
  const Farm& farm_;
  std::uint64_t segments_;
  std::size_t size_;
  std::shared_ptr<SpeedLimiter> limiter_ = SpeedLimiter::create(0);
};

// A link that drops every connection after 2-5 MB.
constexpr test::ForwarderOptions kDropping{
    std::pair<std::uint64_t, std::uint64_t>{2'000'000, 5'000'000}};
// A clean link that holds each connection to 16 MB/s: an answer the engine refuses has carried
// little by the time its connection closes, so what the nodes served is what the run took.
constexpr test::ForwarderOptions kPaced{std::nullopt, 16'000'000};
// A link that drops every connection after 2-5 MB and holds each one to 4 MB/s: a run long
// enough for the mirrors to change under it.
constexpr test::ForwarderOptions kDroppingSlow{
    std::pair<std::uint64_t, std::uint64_t>{2'000'000, 5'000'000}, 4'000'000};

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
      Farm farm(row.peer, {first, second}, link);
      FarmDownload download(farm, row.segments, row.size);
      const std::filesystem::path& dest = download.dest;
      TransferProgress& progress = download.progress;

      std::uint64_t remaining = row.size;
      std::uint64_t carried_before = 0;
      if (row.paused) {
        const std::string paused = download.run_paused();
        const std::uint64_t on_disk = held_on_disk(dest, row.segments);
        EXPECT_EQ(paused, "Interrupted");
        EXPECT_LT(on_disk, row.size) << "the pause came after the end";
        if (paused != "Interrupted" || on_disk >= row.size) continue;
        remaining = row.size - on_disk;
        carried_before = farm.carried();
      }

      CancelToken cancel;
      const std::string outcome = download.run(cancel);
      EXPECT_EQ(outcome, "Done");
      if (outcome != "Done") continue;
      const std::string got = test::read_file(dest);
      EXPECT_TRUE(row.two_builds ? one_build(got, {first, second}) : test::same_bytes(got, first));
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

// The version of a download is the exact validator of the answers its bytes came from. Mirrors
// upgraded while it was stopped, or mirrors that hold several builds of one size, never join two
// builds in one file: a validator that stops coming back means the file changed, and the run
// starts over under the validator of its first answer. Servers whose validators name no version
// (a date of "now", a new tag on every answer) still give the whole file.
TEST(FarmTest, OnlyBytesOfOneExactVersionEndUpInTheFile) {
  enum class Builds {
    Same,             // every node holds the same bytes
    UpgradedStopped,  // the same bytes, then a newer build on every node while stopped at 40 %
    UpgradedRunning,  // the same, but the upgrade comes during the run at 40 %
    ThreeSparse,      // three builds of one size that differ in a few regions
    ThreeDifferent,   // three builds of one size that differ everywhere
  };
  struct Row {
    const char* name;
    Peer peer;
    Builds builds;
    std::uint64_t segments;
    std::size_t size;
    test::ForwarderOptions link;
    bool dated;  // each node's copy has a date of its own; else all are dated "now" and touched
    int tries;
  };
  const Row rows[] = {
      {"upgraded while stopped, one stream", Peer::Busybox, Builds::UpgradedStopped, 1, 48 * MiB,
       kPaced, true, 1},
      {"upgraded while stopped, eight segments", Peer::Busybox, Builds::UpgradedStopped, 8,
       48 * MiB, kPaced, true, 1},
      {"upgraded during the run, eight segments", Peer::Busybox, Builds::UpgradedRunning, 8,
       48 * MiB, kDroppingSlow, true, 1},
      {"three builds a few regions apart, eight segments", Peer::Busybox, Builds::ThreeSparse, 8,
       24 * MiB, kDropping, true, 3},
      {"three builds different everywhere, eight segments", Peer::Busybox, Builds::ThreeDifferent,
       8, 24 * MiB, kDropping, true, 3},
      {"dates of now, eight segments", Peer::NginxDatesOnly, Builds::Same, 8, 24 * MiB, kDropping,
       false, 1},
      {"a new tag on every answer, eight segments", Peer::TagPerAnswer, Builds::Same, 8, 24 * MiB,
       kDropping, true, 1},
  };
  for (const Row& row : rows) {
    const std::string first = test::pattern_bytes(row.size, 81);
    std::vector<std::string> builds;
    switch (row.builds) {
      case Builds::Same:
      case Builds::UpgradedStopped:
      case Builds::UpgradedRunning:
        builds = {first, first};
        break;
      // Two mirrors of each build, each copy with its own date: every node names its own version.
      case Builds::ThreeSparse:
        builds = {first, newer_build(first, 1), newer_build(first, 2),
                  first, newer_build(first, 1), newer_build(first, 2)};
        break;
      case Builds::ThreeDifferent:
        builds = {first, test::pattern_bytes(row.size, 82), test::pattern_bytes(row.size, 83),
                  first, test::pattern_bytes(row.size, 82), test::pattern_bytes(row.size, 83)};
        break;
    }
    const std::string upgraded = newer_build(first);
    for (int attempt = 0; attempt < row.tries; ++attempt) {
      SCOPED_TRACE(std::string(row.name) + ", try " + std::to_string(attempt + 1));
      test::ForwarderOptions link = row.link;
      link.seed += attempt;
      Farm farm(row.peer, builds, link, row.dated);
      if (!row.dated) farm.keep_touching();
      FarmDownload download(farm, row.segments, row.size);
      if (row.builds == Builds::UpgradedStopped) {
        ASSERT_EQ(download.run_paused(), "Interrupted");
        ASSERT_LT(held_on_disk(download.dest, row.segments), row.size)
            << "the pause came after the end";
        farm.upgrade(upgraded);
      }
      std::thread upgrader;
      if (row.builds == Builds::UpgradedRunning) {
        upgrader = std::thread([&] {
          download.wait_for_two_fifths();
          farm.upgrade(upgraded);
        });
      }
      CancelToken cancel;
      const std::string outcome = download.run(cancel);
      if (upgrader.joinable()) upgrader.join();
      EXPECT_EQ(outcome, "Done");
      if (outcome != "Done") continue;
      const std::string got = test::read_file(download.dest);
      if (row.builds == Builds::UpgradedStopped || row.builds == Builds::UpgradedRunning) {
        EXPECT_TRUE(one_build(got, {upgraded, first}));
        EXPECT_TRUE(test::same_bytes(got, upgraded)) << "not the build the mirrors hold now";
      } else {
        EXPECT_TRUE(one_build(got, builds));
      }
    }
  }
}

}  // namespace
}  // namespace tdm
