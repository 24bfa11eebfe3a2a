/*
 * Feeds a ProgressTicker made-up clock times and checks the speeds it leaves on a download entry.
 * The fixture tests store byte counts in the entry's progress, call tick with a chosen time and
 * read the figures back from the same entry. A tick builds on the bytes and speed of the one
 * before, so ticks must run in time order. The last test covers the conversion of a floating speed
 * to an integer.
 */
#include "downloader/manager/progress_ticker.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/entry_fixture.h"
#include "support/temp_dir.h"

namespace tdm {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

class TickerTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<DownloadEntry> entry = test::make_entry(dir / "data", dir / "dl", "t");
  MonoTime start{std::chrono::seconds(5000)};
  MonoTime at(int tick) const { return start + tick * 300ms; }
};

TEST_F(TickerTest, SmoothsTheOverallSpeedTowardsTheRate) {
  ProgressTicker ticker(start, 0);
  // A step brings 300000 bytes in 0.3 s, a rate of 1000000. Each tick adds 0.3 of that to 0.7 of
  // the old speed: 300000, then 300000 + 210000 = 510000, then 300000 + 357000 = 657000.
  const std::uint64_t expected[] = {300000, 510000, 657000};
  for (int i = 1; i <= 3; ++i) {
    entry->progress->received.store(i * 300000);
    ticker.tick(*entry, at(i));
    EXPECT_NEAR(static_cast<double>(entry->speed_bps.load()), expected[i - 1], 1.0) << i;
  }
}

TEST_F(TickerTest, SpeedDecaysWhenNothingArrives) {
  ProgressTicker ticker(start, 0);
  entry->progress->received.store(300000);
  ticker.tick(*entry, at(1));
  EXPECT_NEAR(static_cast<double>(entry->speed_bps.load()), 300000, 1.0);
  ticker.tick(*entry, at(2));
  EXPECT_NEAR(static_cast<double>(entry->speed_bps.load()), 210000, 1.0);
  ticker.tick(*entry, at(3));
  EXPECT_NEAR(static_cast<double>(entry->speed_bps.load()), 147000, 1.0);
}

// A resumed download: what was on disk when the run began is not speed.
TEST_F(TickerTest, BytesFoundOnDiskDoNotCountAsSpeed) {
  const std::uint64_t on_disk = 50'000'000;
  // Without this baseline the first tick would count 50300000 new bytes instead of 300000.
  ProgressTicker ticker(start, on_disk);
  entry->progress->received.store(on_disk + 300000);
  ticker.tick(*entry, at(1));
  EXPECT_NEAR(static_cast<double>(entry->speed_bps.load()), 300000, 1.0);
}

TEST_F(TickerTest, ShortOrBackwardTicksCountAsFiftyMilliseconds) {
  ProgressTicker ticker(start, 0);
  entry->progress->received.store(1000);
  ticker.tick(*entry, start - 1s);
  // 0.3 * 1000 / 0.05
  EXPECT_NEAR(static_cast<double>(entry->speed_bps.load()), 6000, 1.0);
}

TEST_F(TickerTest, InterfaceSpeedsAndAverages) {
  entry->interfaces = {"eth0", "eth1", "eth0"};
  // Counted by an earlier run: stays in the averages, leaves the live speeds.
  entry->iface_totals.set({{"old0", 600000}});
  // These 0.3 s and the 0.3 s of the tick make the 0.6 s that both averages below divide by.
  entry->active_secs.set(0.3);
  ProgressTicker ticker(start, 0);
  entry->progress->iface_bytes.set({{"eth0", 300000}});
  ticker.tick(*entry, at(1));

  auto live = entry->iface_speeds.get();
  EXPECT_EQ(live.size(), 1u);
  EXPECT_NEAR(static_cast<double>(live["eth0"]), 300000, 1.0);

  auto averages = entry->iface_avg_speeds.get();
  ASSERT_EQ(averages.size(), 3u);
  EXPECT_EQ(averages[0].name, "eth0");
  EXPECT_NEAR(static_cast<double>(averages[0].speed_bps), 500000, 1.0);  // 300000 / 0.6 s
  EXPECT_EQ(averages[1].name, "eth1");
  EXPECT_EQ(averages[1].speed_bps, 0u);
  EXPECT_EQ(averages[2].name, "old0");
  EXPECT_NEAR(static_cast<double>(averages[2].speed_bps), 1000000, 1.0);
  EXPECT_EQ(entry->iface_totals.get().count("eth1"), 0u);
}

TEST(SpeedToU64, TruncatesAndSaturates) {
  EXPECT_EQ(speed_to_u64(12.9), 12u);
  EXPECT_EQ(speed_to_u64(-3.0), 0u);
  // Casting NaN or an out-of-range double to an integer is undefined in C++, so such values need
  // an answer before the cast.
  EXPECT_EQ(speed_to_u64(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(speed_to_u64(1e30), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace tdm
