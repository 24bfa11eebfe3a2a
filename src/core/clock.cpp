/*
 * Serves real time and hand-moved time behind one interface: the system clock reads and waits for
 * real, while the manual one keeps its readings under a mutex and turns a sleep into an addition
 * that returns at once.
 */
#include "core/clock.h"

#include <thread>

namespace tdm {

MonoTime SystemClock::now() {
  return std::chrono::steady_clock::now();
}

std::uint64_t SystemClock::unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A wall clock five seconds before 1970 counts -5, which the cast alone would turn into a huge
  // number.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

bool SystemClock::sleep_for(std::chrono::nanoseconds duration, const CancelToken* cancel) {
  if (duration <= std::chrono::nanoseconds::zero()) return !(cancel && cancel->fired());
  if (cancel) return !cancel->wait_for(duration);
  // sleep_for resumes after signals until the whole time has passed.
  std::this_thread::sleep_for(duration);
  return true;
}

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

MonoTime ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

std::uint64_t ManualClock::unix_seconds() {
  std::lock_guard lock(mutex_);
  return unix_;
}

bool ManualClock::sleep_for(std::chrono::nanoseconds duration, const CancelToken* cancel) {
  if (cancel && cancel->fired()) return false;
  std::lock_guard lock(mutex_);
  if (duration > std::chrono::nanoseconds::zero()) {
    // Wall-clock seconds stay put: after advance(3 s) and a 5 s sleep, now() is 8 s on and
    // total_slept() is 5 s.
    now_ += duration;
    slept_ += duration;
  }
  return true;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

std::chrono::nanoseconds ManualClock::total_slept() {
  std::lock_guard lock(mutex_);
  return slept_;
}

}  // namespace tdm
