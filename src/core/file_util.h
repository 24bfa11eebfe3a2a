// File helpers shared by the records and the engines: owned descriptors, whole-file reads and
// best-effort file-system steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel_token.h"
#include "core/result.h"

namespace tdm {

// Owns one open file descriptor (a file or a socket) and closes it when it goes away.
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
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Opens `path` with open(2) flags (close-on-exec added, new files 0666 less the umask); on
// failure the descriptor is empty and errno says why.
UniqueFd open_file(const std::filesystem::path& path, int flags);

// Opens one of a download's own files (its final file, a part file): never through a link at the
// last component (ELOOP) and only a regular file (a folder gives EISDIR, anything else EINVAL;
// a FIFO is refused without waiting on it). A download never writes through a link it did not
// make, as another user could place one in a shared folder.
UniqueFd open_own_file(const std::filesystem::path& path, int flags);

// The system's description of an errno value.
std::string errno_text(int error);

// Writes all of `bytes`; the error is the system's text (a write that accepts nothing is one).
Status write_all(int fd, std::string_view bytes);

// The size of a file (following links), or none when it cannot be examined.
std::optional<std::uint64_t> size_of_file(const std::filesystem::path& path);

// The size of the open file `fd`, or none when it cannot be examined.
std::optional<std::uint64_t> size_of_open_file(int fd);

// The size of one of a download's own files: none when nothing is there, or when what is there is
// not a regular file (a link is not followed).
std::optional<std::uint64_t> size_of_own_file(const std::filesystem::path& path);

// Whether anything is at `path` itself: a dangling link counts; a check that fails counts as
// nothing there.
bool something_at(const std::filesystem::path& path);

// The file's bytes; none when it cannot be opened or read (a folder included).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Up to `count` bytes of the open file `fd` from `offset`; none when it cannot be read.
std::optional<std::string> read_fd_range(int fd, std::uint64_t offset, std::uint64_t count);

// The same, refusing content that is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// How appending one file to another ended, when it did not fail.
enum class Appended { All, Stopped };

// Appends all of `in` to `out`: in the kernel with copy_file_range, or by read and write where
// the file systems do not allow that. Stops early when the token fires. The error is the
// system's text.
Result<Appended> append_file(int in, int out, const CancelToken& cancel);

// Best effort: failures are ignored.
void remove_file(const std::filesystem::path& path);
void sync_file(int fd);

}  // namespace tdm
