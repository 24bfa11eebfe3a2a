#pragma once

#include <chrono>

namespace tdm {

// A transfer connection that delivers no byte for this long is treated as dropped.
inline constexpr std::chrono::seconds kIdleTransferLimit{60};

}  // namespace tdm
