/*
 * Keeps a transfer's counts in step: the total in `received`, the bytes per segment and, when an
 * interface is named, the bytes per interface. `rewind` and `reset` correct only the first two, so
 * bytes fetched again count again for their interface. For a resume, `refetch_tail` reads the end
 * of what the file holds, and `cut_back` truncates the file to where that tail starts and takes
 * its bytes off the counts.
 */
#include "downloader/transfer/progress_counter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/file_util.h"
#include "downloader/transfer/file_end.h"

namespace tdm {

void add_iface_bytes(TransferProgress& progress, std::string_view interface_name, std::uint64_t n) {
  if (interface_name.empty()) return;
  auto bytes = progress.iface_bytes.lock();
  (*bytes)[std::string(interface_name)] += n;
}

void ProgressCounter::credit(std::uint64_t n) {
  if (n == 0) return;
  progress_.received.fetch_add(n);
  {
    auto counters = progress_.seg_progress.lock();
    if (index_ < counters->size()) (*counters)[index_] += n;
  }
  if (interface_name_) add_iface_bytes(progress_, *interface_name_, n);
}

void ProgressCounter::rewind(std::uint64_t n) {
  std::uint64_t current = progress_.received.load();
  // A failed exchange reloads `current`, so the subtraction uses the newest value; taking 8 from 5
  // stops at 0 instead of wrapping.
  while (!progress_.received.compare_exchange_weak(current, current > n ? current - n : 0)) {
  }
  auto counters = progress_.seg_progress.lock();
  if (index_ < counters->size()) (*counters)[index_] -= std::min((*counters)[index_], n);
}

void ProgressCounter::reset(std::uint64_t kept) {
  // Replaces the whole total, not just this segment's share, so it fits a transfer with one
  // segment.
  progress_.received.store(kept);
  auto counters = progress_.seg_progress.lock();
  if (index_ < counters->size()) (*counters)[index_] = kept;
}

std::uint64_t ProgressCounter::segment_bytes() const {
  auto counters = progress_.seg_progress.lock();
  return index_ < counters->size() ? (*counters)[index_] : 0;
}

void start_segments(TransferProgress& progress, std::vector<std::uint64_t> held) {
  std::uint64_t sum = 0;
  for (std::uint64_t bytes : held) sum += bytes;
  progress.seg_progress.set(std::move(held));
  progress.received.store(sum);
}

Refetch refetch_tail(int fd, std::uint64_t have) {
  Refetch refetch{rewound_start(have), {}};
  if (refetch.from < have) {
    refetch.bytes = read_fd_range(fd, refetch.from, have - refetch.from).value_or(std::string());
  }
  return refetch;
}

bool cut_back(int fd, std::uint64_t have, const Refetch& refetch, ProgressCounter& counter) {
  // When the end cannot be checked or is not at `have`, the file goes to `drop_changed_file`, and
  // false tells the caller that no tail was cut.
  const Result<bool> held = ends_at(fd, have);
  if (!held || !*held) {
    drop_changed_file(fd, counter, have);
    return false;
  }
  if (refetch.from >= have) return true;
  (void)::ftruncate(fd, static_cast<off_t>(refetch.from));
  counter.rewind(have - refetch.from);
  return true;
}

}  // namespace tdm
