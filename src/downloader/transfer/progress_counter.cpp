#include "downloader/transfer/progress_counter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/file_util.h"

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
  while (!progress_.received.compare_exchange_weak(current, current > n ? current - n : 0)) {
  }
  auto counters = progress_.seg_progress.lock();
  if (index_ < counters->size()) (*counters)[index_] -= std::min((*counters)[index_], n);
}

void ProgressCounter::reset(std::uint64_t kept) {
  progress_.received.store(kept);
  auto counters = progress_.seg_progress.lock();
  if (index_ < counters->size()) (*counters)[index_] = kept;
}

std::uint64_t ProgressCounter::segment_bytes() const {
  auto counters = progress_.seg_progress.lock();
  return index_ < counters->size() ? (*counters)[index_] : 0;
}

std::string cut_back_for_refetch(const std::filesystem::path& path, std::uint64_t& have,
                                 ProgressCounter& counter) {
  const std::uint64_t start = rewound_start(have);
  if (start == have) return {};
  // One open file for the read and the cut, never through a link: the bytes kept aside are those
  // of the file that is cut.
  std::string cut(have - start, '\0');
  std::size_t got = 0;
  if (UniqueFd file = open_own_file(path, O_RDWR)) {
    while (got < cut.size()) {
      ssize_t n =
          ::pread(file.get(), cut.data() + got, cut.size() - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    (void)::ftruncate(file.get(), static_cast<off_t>(start));
  }
  cut.resize(got);
  counter.rewind(have - start);
  have = start;
  return cut;
}

}  // namespace tdm
