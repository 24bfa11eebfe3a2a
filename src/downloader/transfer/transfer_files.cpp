/*
 * Wraps the POSIX file calls so that interrupted and partial operations are retried, and adds an
 * atomic subtraction that stops at 0. Failures come back as an invalid descriptor, an empty
 * optional or an error text, except in the void helpers, which drop them.
 */
#include "downloader/transfer/transfer_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tdm {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

UniqueFd open_file(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

std::string errno_text(int error) {
  return std::strerror(error);
}

std::optional<std::uint64_t> size_of_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    if (n == 0) return "no se aceptó ningún byte";
    // A write may accept only part of the data, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void remove_file(const std::filesystem::path& path) {
  ::unlink(path.c_str());
}

void truncate_existing(const std::filesystem::path& path, std::uint64_t size) {
  // Without O_CREAT a missing file stays missing.
  UniqueFd fd = open_file(path, O_WRONLY);
  if (fd) (void)::ftruncate(fd.get(), static_cast<off_t>(size));
}

void sync_file(int fd) {
  (void)::fsync(fd);
}

void sub_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t current = counter.load();
  // A failed exchange reloads `current`, so the floor is worked out again from the new value: 5
  // less 8 stores 0.
  while (!counter.compare_exchange_weak(current, current > n ? current - n : 0)) {
  }
}

}  // namespace tdm
