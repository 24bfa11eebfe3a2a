// The progress ticker of one run: every 300 ms it turns the engines' byte counters into the
// smoothed overall speed, live speeds per interface and average speeds per interface, and sends
// the download's view to the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/cancel_token.h"
#include "core/clock.h"
#include "downloader/model/download_entry.h"

namespace tdm {

inline constexpr std::chrono::milliseconds kTickInterval{300};

// The private state of one ticker task, split from its loop so that a tick can be driven with
// chosen times.
class ProgressTicker {
 public:
  // `baseline_received` is what the run found on disk: only bytes beyond it count as speed.
  ProgressTicker(MonoTime start, std::uint64_t baseline_received);

  // One tick at `now`: updates the entry's speed fields. Sends nothing.
  void tick(DownloadEntry& entry, MonoTime now);

 private:
  double smoothed_ = 0.0;
  std::uint64_t previous_received_;
  MonoTime previous_time_;
  std::map<std::string, std::uint64_t> previous_counts_;
  std::map<std::string, double> smoothed_ifaces_;
};

// The ticker task: ticks every 300 ms and sends an update through the entry's application handle
// after each tick, until `ticker_token` fires (no update then).
void run_progress_ticker(const std::shared_ptr<DownloadEntry>& entry,
                         const CancelToken& ticker_token, std::uint64_t baseline_received,
                         const std::shared_ptr<Clock>& clock = system_clock());

// Floating-point speed to an unsigned count: truncated, negative or NaN gives 0, saturated above.
std::uint64_t speed_to_u64(double value);

}  // namespace tdm
