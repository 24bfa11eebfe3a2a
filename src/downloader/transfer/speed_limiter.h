// Token-bucket speed limit shared by every stream of the downloads that use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/cancel_token.h"
#include "core/clock.h"
#include "core/guarded.h"

namespace tdm {

struct TokenBucket {
  double tokens = 0.0;  // negative while callers owe bytes
  MonoTime last_refill{};
};

// One bucket step for `n` bytes at `rate` bytes per second, on a bucket the caller has locked.
// Returns how long the caller must wait. Rate 0 or n 0 leaves the bucket untouched.
std::chrono::nanoseconds take_tokens(TokenBucket& bucket, std::uint64_t rate, std::uint64_t n,
                                     MonoTime now);

// Bytes per second for a limit in KB/s of 1000 bytes. A limit too large for 64 bits in bytes
// saturates at the largest rate instead of wrapping around to a crawl, or to 0 (no limit).
constexpr std::uint64_t rate_from_kbps(std::uint64_t kbps) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return kbps > kMax / 1000 ? kMax : kbps * 1000;
}

class SpeedLimiter {
 public:
  explicit SpeedLimiter(std::uint64_t kbps, std::shared_ptr<Clock> clock = system_clock());

  static std::shared_ptr<SpeedLimiter> create(std::uint64_t kbps,
                                              std::shared_ptr<Clock> clock = system_clock()) {
    return std::make_shared<SpeedLimiter>(kbps, std::move(clock));
  }

  // A new limit applies from each caller's next chunk; the bucket is not touched.
  void set_rate_kbps(std::uint64_t kbps) { rate_bps.store(rate_from_kbps(kbps)); }

  std::atomic<std::uint64_t> rate_bps{0};
  Guarded<TokenBucket> bucket;
  // The clock of the streams that share this limiter: their waits for the limit, their retry
  // pauses and their write delays all pass on it, so tests can run them on a hand-moved clock.
  Clock& clock() { return *clock_; }

 private:
  std::shared_ptr<Clock> clock_;
};

// Pays for `n` bytes already received; waits when the stream is ahead of the limit. The wait
// ends early (returning false) when `cancel` fires; the bytes stay paid.
bool throttle(SpeedLimiter& limiter, std::uint64_t n, const CancelToken* cancel = nullptr);

}  // namespace tdm
