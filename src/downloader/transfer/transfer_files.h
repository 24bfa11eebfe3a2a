// Small file and counter helpers of the HTTP engine: raw descriptors, sizes, best-effort removal.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tdm {

// Owns one open file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Opens `path` with open(2) flags; on failure the descriptor is empty and errno says why.
UniqueFd open_file(const std::filesystem::path& path, int flags);

// The system's text for an errno value.
std::string errno_text(int error);

// The size of a regular file, or none when it cannot be read.
std::optional<std::uint64_t> size_of_file(const std::filesystem::path& path);

// Writes all of `bytes`; returns the system's error text, or an empty text on success.
std::string write_all(int fd, std::string_view bytes);

// Best effort: failures are ignored.
void remove_file(const std::filesystem::path& path);
void truncate_existing(const std::filesystem::path& path, std::uint64_t size);
void sync_file(int fd);

// Lowers `counter` by `n`, stopping at 0.
void sub_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t n);

}  // namespace tdm
