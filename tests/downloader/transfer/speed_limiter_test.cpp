/*
 * Checks the token bucket behind the speed limit, mostly on a ManualClock, which moves only when a
 * test advances it or a throttled caller sleeps on it, so long waits cost no real time.
 * take_tokens works on a bare bucket at a given time and returns the wait owed; throttle goes
 * through a SpeedLimiter, with its rate and clock, and does the waiting.
 */
#include "downloader/transfer/speed_limiter.h"

#include <gtest/gtest.h>

#include <limits>

namespace tdm {
namespace {

using namespace std::chrono_literals;

TEST(TakeTokens, WorkedExampleAt100KBps) {
  auto clock = std::make_shared<ManualClock>();
  SpeedLimiter limiter(100, clock);
  clock->advance(2s);
  auto bucket = limiter.bucket.lock();
  // Two seconds would earn 200000 bytes, but credit is capped at one second's worth: 100000 -
  // 65536 leaves 34464. The second take goes into debt, 34464 - 65536 = -31072, and paying that
  // off at 100000 B/s takes 0.31072 s.
  EXPECT_EQ(take_tokens(*bucket, 100000, 65536, clock->now()), 0ns);
  EXPECT_DOUBLE_EQ(bucket->tokens, 34464.0);
  auto wait = take_tokens(*bucket, 100000, 65536, clock->now());
  EXPECT_DOUBLE_EQ(bucket->tokens, -31072.0);
  EXPECT_NEAR(std::chrono::duration<double>(wait).count(), 0.31072, 1e-6);
}

TEST(TakeTokens, ZeroRateOrZeroBytesLeaveTheBucketAlone) {
  TokenBucket bucket{5.0, MonoTime(1s)};
  EXPECT_EQ(take_tokens(bucket, 0, 100, MonoTime(10s)), 0ns);
  EXPECT_EQ(take_tokens(bucket, 100, 0, MonoTime(10s)), 0ns);
  EXPECT_EQ(bucket.tokens, 5.0);
  EXPECT_EQ(bucket.last_refill, MonoTime(1s));
}

TEST(TakeTokens, ChunkAboveOneSecondAlwaysWaitsAndLoweredRateCutsCredit) {
  TokenBucket bucket{0.0, MonoTime(0s)};
  // However long the idle time, the credit is 1000, so 3000 bytes leave a debt of 2000, which is 2
  // s at this rate.
  auto wait = take_tokens(bucket, 1000, 3000, MonoTime(1000s));
  EXPECT_NEAR(std::chrono::duration<double>(wait).count(), 2.0, 1e-9);
  EXPECT_LT(bucket.tokens, 0.0);

  TokenBucket rich{900000.0, MonoTime(5s)};
  // No time passes here: the new rate alone cuts 900000 down to 10000, and one byte is taken.
  take_tokens(rich, 10000, 1, MonoTime(5s));
  EXPECT_DOUBLE_EQ(rich.tokens, 9999.0);
}

TEST(Throttle, UnlimitedReturnsAtOnceWithoutTouchingTheBucket) {
  auto clock = std::make_shared<ManualClock>();
  SpeedLimiter limiter(0, clock);
  MonoTime before = limiter.bucket.lock()->last_refill;
  clock->advance(5s);
  EXPECT_TRUE(throttle(limiter, 1 << 20));
  EXPECT_TRUE(throttle(limiter, 1 << 20));
  EXPECT_EQ(limiter.bucket.lock()->last_refill, before);
  EXPECT_EQ(clock->total_slept(), 0ns);
}

TEST(Throttle, CancelledWaitEndsEarlyAndTheBytesStayPaid) {
  SpeedLimiter limiter(1);  // real clock: 1000 B/s
  CancelToken cancel;
  cancel.fire();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(throttle(limiter, 60000, &cancel));  // would wait about a minute
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The bytes are charged before the wait, so giving up the wait refunds nothing: at most 1000 of
  // credit against 60000 leaves the bucket near -59000.
  EXPECT_LT(limiter.bucket.lock()->tokens, -50000.0);
}

// Callers on one bucket converge on its rate together; a download with its own limiter keeps
// its own rate whatever the global one is. Time is simulated: each wait moves the clock.
TEST(Throttle, SharedBucketHoldsTheCombinedRate) {
  auto clock = std::make_shared<ManualClock>();
  auto global = SpeedLimiter::create(500, clock);
  auto own = SpeedLimiter::create(100, clock);
  const std::uint64_t chunk = 16384;
  std::uint64_t shared_bytes = 0, own_bytes = 0;
  MonoTime start = clock->now();
  for (int i = 0; i < 4000; ++i) {
    throttle(*global, chunk);  // download A
    throttle(*global, chunk);  // download B
    shared_bytes += 2 * chunk;
    // One chunk here for every ten on the shared bucket asks for about 50000 B/s, half of this
    // limiter's rate, so only an upper bound is checked below.
    if (i % 5 == 0) {
      throttle(*own, chunk);
      own_bytes += chunk;
    }
  }
  double seconds = std::chrono::duration<double>(clock->now() - start).count();
  EXPECT_NEAR(shared_bytes / seconds, 500000.0, 500000.0 * 0.02);
  EXPECT_LE(own_bytes / seconds, 100000.0 * 1.02);
}

TEST(SpeedLimiter, AHugeLimitSaturatesInsteadOfWrappingAround) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t kbps;
    std::uint64_t rate_bps;
  };
  // kMax / 1000 is the largest limit whose product with 1000 still fits in 64 bits; anything above
  // it must give kMax, from the constructor and the setter alike.
  const Case cases[] = {
      {0, 0},
      {100, 100'000},
      {kMax / 1000, kMax / 1000 * 1000},
      {kMax / 1000 + 1, kMax},         // 18446744073709552 KB/s once gave 384 B/s
      {std::uint64_t{1} << 61, kMax},  // and 2^61 gave 0, no limit at all
      {kMax, kMax},
  };
  for (const Case& c : cases) {
    SpeedLimiter limiter(c.kbps);
    EXPECT_EQ(limiter.rate_bps.load(), c.rate_bps) << c.kbps;
    limiter.set_rate_kbps(c.kbps);
    EXPECT_EQ(limiter.rate_bps.load(), c.rate_bps) << c.kbps;
  }
}

}  // namespace
}  // namespace tdm
