// How long a transfer connection may deliver nothing before the engines treat it as dropped at
// that point. Shared by the HTTP connections and the FTP data connection, so both give up on a
// silent server after the same time.
#pragma once

#include <chrono>

namespace tdm {

inline constexpr std::chrono::milliseconds kIdleTransferLimit{60'000};

}  // namespace tdm
