// Counter helper of the engines; the file helpers they use live in core/file_util.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/file_util.h"

namespace tdm {

// Lowers `counter` by `n`, stopping at 0.
void sub_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t n);

}  // namespace tdm
