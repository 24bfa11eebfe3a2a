// Byte counters of the engines.
#pragma once

#include <atomic>
#include <cstdint>

namespace tdm {

// Lowers `counter` by `n`, stopping at 0.
void sub_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t n);

}  // namespace tdm
