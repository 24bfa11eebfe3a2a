// Gathers the HTTP client's body chunks (libcurl hands them over in pieces of 16 KiB at most)
// into large writes, so a transfer makes few write calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tdm {

class WriteGather {
 public:
  static constexpr std::size_t kCapacity = 256 * 1024;
  // Bytes never wait longer than this, so progress keeps moving under a slow speed limit.
  static constexpr std::chrono::milliseconds kMaxDelay{200};

  explicit WriteGather(int fd) : fd_(fd) {}

  // Takes a chunk. `written` is set to the bytes that reached the file during this call (the
  // counters follow the file, not the buffer). Returns the system's error text, or empty.
  std::string add(std::string_view chunk, std::uint64_t& written);
  // Writes what is waiting; same contract as add.
  std::string flush(std::uint64_t& written);
  // Writes what is waiting when it has waited long enough (a stalled body keeps nothing back).
  std::string flush_if_due(std::uint64_t& written);

 private:
  int fd_;
  std::vector<char> buffer_;
  std::chrono::steady_clock::time_point oldest_{};
};

}  // namespace tdm
