#include "downloader/transfer/progress_counter.h"

namespace tdm {

void sub_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t current = counter.load();
  while (!counter.compare_exchange_weak(current, current > n ? current - n : 0)) {
  }
}

}  // namespace tdm
