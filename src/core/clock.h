// Monotonic and wall clocks behind one interface, so tests can move time by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/cancel_token.h"

namespace tdm {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() = 0;
  // Unix seconds; 0 when the wall clock is before 1970.
  virtual std::uint64_t unix_seconds() = 0;
  // Sleeps for `duration`, or less when `cancel` (if given) fires first. Returns false when cut
  // short by the token.
  virtual bool sleep_for(std::chrono::nanoseconds duration, const CancelToken* cancel) = 0;
};

class SystemClock final : public Clock {
 public:
  MonoTime now() override;
  std::uint64_t unix_seconds() override;
  bool sleep_for(std::chrono::nanoseconds duration, const CancelToken* cancel) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

// A clock that only moves when told to; sleeping advances it and records the wait.
class ManualClock final : public Clock {
 public:
  MonoTime now() override;
  std::uint64_t unix_seconds() override;
  bool sleep_for(std::chrono::nanoseconds duration, const CancelToken* cancel) override;

  void advance(std::chrono::nanoseconds d);
  std::chrono::nanoseconds total_slept();

 private:
  std::mutex mutex_;
  MonoTime now_{std::chrono::seconds(1000)};
  std::uint64_t unix_ = 1'700'000'000;
  std::chrono::nanoseconds slept_{0};
};

}  // namespace tdm
