/*
 * Charges received bytes to a token bucket and turns any shortfall into a wait. `throttle` holds
 * the bucket's lock only for the arithmetic and sleeps after releasing it, so streams sharing the
 * limiter are spaced out by their common debt, not by the lock.
 */
#include "downloader/transfer/speed_limiter.h"

#include <algorithm>

namespace tdm {

std::chrono::nanoseconds take_tokens(TokenBucket& bucket, std::uint64_t rate, std::uint64_t n,
                                     MonoTime now) {
  if (rate == 0 || n == 0) return std::chrono::nanoseconds::zero();
  double elapsed = 0.0;
  // When the clock has not advanced, `elapsed` stays 0, so a negative interval can't take tokens
  // away.
  if (bucket.last_refill < now) {
    elapsed = std::chrono::duration<double>(now - bucket.last_refill).count();
  }
  bucket.last_refill = now;
  const double rate_f = static_cast<double>(rate);
  const double need = static_cast<double>(n);
  // The cap applies to the sum: a debt is paid back before any credit builds up.
  const double available = std::min(bucket.tokens + elapsed * rate_f, rate_f);
  // May go negative: at 1000 bytes/s with 200 tokens and no time elapsed, 700 bytes leave -500 and
  // a 0.5 s wait.
  bucket.tokens = available - need;
  if (available >= need) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(static_cast<std::int64_t>((need - available) / rate_f * 1e9));
}

SpeedLimiter::SpeedLimiter(std::uint64_t kbps, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)) {
  rate_bps.store(rate_from_kbps(kbps));
  bucket.lock()->last_refill = clock_->now();
}

bool throttle(SpeedLimiter& limiter, std::uint64_t n, const CancelToken* cancel) {
  const std::uint64_t rate = limiter.rate_bps.load();
  if (n == 0 || rate == 0) return true;
  std::chrono::nanoseconds wait;
  {
    auto bucket = limiter.bucket.lock();
    wait = take_tokens(*bucket, rate, n, limiter.clock().now());
  }
  if (wait == std::chrono::nanoseconds::zero()) return !(cancel && cancel->fired());
  return limiter.clock().sleep_for(wait, cancel);
}

}  // namespace tdm
