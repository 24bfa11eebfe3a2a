// Gathers the HTTP client's body chunks (libcurl hands them over in pieces of 16 KiB at most)
// into large writes, so a transfer makes few write calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace tdm {

class WriteGather {
 public:
  static constexpr std::size_t kCapacity = 256 * 1024;
  // Bytes never wait longer than this, so progress keeps moving under a slow speed limit.
  static constexpr std::chrono::milliseconds kMaxDelay{200};

  WriteGather(int fd, Clock& clock) : fd_(fd), clock_(clock) {}

  // Each call gives the bytes that reached the file during the call (the counters follow the
  // file, not the buffer), or the system's error text.

  // Takes a chunk.
  Result<std::uint64_t> add(std::string_view chunk);
  // Writes what is waiting.
  Result<std::uint64_t> flush();
  // Writes what is waiting when it has waited long enough (a stalled body keeps nothing back).
  Result<std::uint64_t> flush_if_due();

 private:
  bool due() { return clock_.now() - oldest_ >= kMaxDelay; }

  int fd_;
  Clock& clock_;
  std::vector<char> buffer_;
  MonoTime oldest_{};
};

}  // namespace tdm
