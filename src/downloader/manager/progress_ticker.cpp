/*
 * Each tick takes the growth of the entry's byte counters since the previous tick, divides it by
 * the elapsed time and blends the rate into running averages. The results are written back to the
 * entry, where `emit_update` follows each tick. Smoothing and previous counts live in the ticker
 * and end with it, while interface totals and active seconds live in the entry.
 */
#include "downloader/manager/progress_ticker.h"

#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include "downloader/manager/download_view.h"

namespace tdm {
namespace {

constexpr double kWeight = 0.3;  // weight of the newest sample
constexpr double kMinTickSecs = 0.05;

}  // namespace

std::uint64_t speed_to_u64(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  // The maximum rounds up to 2^64 as a double, so the test must be `>=`: casting 2^64 itself would
  // be undefined.
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  if (value >= kMax) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

ProgressTicker::ProgressTicker(MonoTime start, std::uint64_t baseline_received)
    : previous_received_(baseline_received), previous_time_(start) {}

void ProgressTicker::tick(DownloadEntry& entry, MonoTime now) {
  std::uint64_t current = entry.progress->received.load();
  double dt = kMinTickSecs;
  if (now >= previous_time_) {
    // The floor keeps two ticks close together from giving a huge rate: 1 ms apart counts as 50
    // ms.
    dt = std::max(kMinTickSecs, std::chrono::duration<double>(now - previous_time_).count());
  }

  std::uint64_t delta = current > previous_received_ ? current - previous_received_ : 0;
  // From zero, a steady 1,000,000 bytes/s shows as 300,000 after one tick and 510,000 after two.
  smoothed_ = kWeight * (static_cast<double>(delta) / dt) + (1.0 - kWeight) * smoothed_;
  entry.speed_bps.store(speed_to_u64(smoothed_));

  std::map<std::string, std::uint64_t> counts = entry.progress->iface_bytes.get();

  std::map<std::string, std::uint64_t> live;
  for (const auto& [name, bytes] : counts) {
    auto prev = previous_counts_.find(name);
    std::uint64_t before = prev == previous_counts_.end() ? 0 : prev->second;
    double rate = static_cast<double>(bytes > before ? bytes - before : 0) / dt;
    double& smooth = smoothed_ifaces_[name];
    smooth = (1.0 - kWeight) * smooth + kWeight * rate;
    live[name] = speed_to_u64(smooth);
  }
  entry.iface_speeds.set(std::move(live));

  {
    // Both guards stay held until the averages are stored, so totals and seconds belong to the
    // same tick.
    auto totals = entry.iface_totals.lock();
    for (const auto& [name, bytes] : counts) {
      auto prev = previous_counts_.find(name);
      std::uint64_t before = prev == previous_counts_.end() ? 0 : prev->second;
      if (bytes > before) (*totals)[name] += bytes - before;
    }
    auto active_secs = entry.active_secs.lock();
    *active_secs += dt;
    const double secs = *active_secs;

    auto average = [&](const std::string& name) -> std::uint64_t {
      if (!(secs > 0.0)) return 0;
      auto it = totals->find(name);
      return speed_to_u64(it == totals->end() ? 0.0 : static_cast<double>(it->second) / secs);
    };
    std::vector<IfaceSpeed> averages;
    std::unordered_set<std::string> taken;
    // Current interfaces come first, without repeats, then those with only past traffic: current
    // b, a, b and totals a, c give b, a, c.
    for (const std::string& name : current_interfaces(entry)) {
      if (taken.insert(name).second) averages.push_back({name, average(name)});
    }
    for (const auto& [name, total] : *totals) {
      if (taken.count(name) == 0) averages.push_back({name, average(name)});
    }
    entry.iface_avg_speeds.set(std::move(averages));
  }

  // Replaced only now, because both loops above compare against the same previous counts.
  previous_counts_ = std::move(counts);
  previous_received_ = current;
  previous_time_ = now;
}

void run_progress_ticker(const std::shared_ptr<DownloadEntry>& entry,
                         const CancelToken& ticker_token, std::uint64_t baseline_received,
                         const std::shared_ptr<Clock>& clock) {
  ProgressTicker ticker(clock->now(), baseline_received);
  while (!ticker_token.wait_for(kTickInterval)) {
    ticker.tick(*entry, clock->now());
    emit_update(*entry);
  }
}

}  // namespace tdm
