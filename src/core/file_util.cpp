/*
 * Wraps the POSIX file calls so that callers get owned descriptors, optionals or a Status instead
 * of return codes. Opens, reads and writes repeat after EINTR, and short reads and writes go on
 * from where they stopped. The functions for a download's own files look at the last path
 * component itself, while the general ones follow links. append_file builds on write_all when the
 * kernel cannot copy by itself.
 */
#include "core/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/utf8.h"

namespace tdm {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Emptied after the close, so a second reset or the destructor does not close a number that may
  // by then belong to another file.
  fd_ = -1;
}

UniqueFd open_file(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

UniqueFd open_own_file(const std::filesystem::path& path, int flags) {
  // Without waiting: a FIFO opened for writing would block until a reader came. On a regular file
  // the flag changes nothing.
  UniqueFd fd = open_file(path, flags | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    fd.reset();
    // Set after the reset, because close may change errno and the caller reads the reason there.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  return fd;
}

std::string errno_text(int error) {
  char buf[256];
  // The GNU form returns the text, which may or may not live in buf.
  return strerror_r(error, buf, sizeof buf);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(errno_text(errno));
    }
    // The loop runs only while bytes are left, so a write of 0 would otherwise repeat forever.
    if (n == 0) return make_error(errno_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

std::optional<std::uint64_t> size_of_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // No check of the kind of file here, unlike size_of_own_file: a folder gives the size stat
  // reports for it.
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> size_of_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> size_of_own_file(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd = open_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A folder opens for reading without an error; it is this read that fails and gives none.
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> read_fd_range(int fd, std::uint64_t offset, std::uint64_t count) {
  // Takes memory for the whole count before anything is read, so the count must be one the process
  // can hold.
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // pread leaves the descriptor's own position alone, so sequential reads on it are not
    // disturbed.
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Near the end the result is shorter: 100 bytes asked at offset 950 of a 1000-byte file give 50,
  // and an offset past the end gives an empty string, not none.
  out.resize(got);
  return out;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

void remove_file(const std::filesystem::path& path) {
  ::unlink(path.c_str());
}

void sync_file(int fd) {
  (void)::fsync(fd);
}

namespace {
// Copies in steps of this size so that a fired token is seen within a fraction of a second.
constexpr std::size_t kCopyStep = 64 * 1024 * 1024;
}  // namespace

Result<Appended> append_file(int in, int out, const CancelToken& cancel) {
  bool kernel_copy = true;
  std::vector<char> buffer;
  while (true) {
    if (cancel.fired()) return Appended::Stopped;
    if (kernel_copy) {
      // With null offsets the kernel uses and advances both descriptors' positions, so the read
      // and write loop can take over midway without losing or repeating bytes.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyStep, 0);
      if (n > 0) continue;
      if (n == 0) return Appended::All;
      if (errno == EINTR) continue;
      // These errors mean the kernel cannot copy between this pair; EBADF also comes from an
      // output opened with O_APPEND. A descriptor that is really bad fails again in the loop below
      // and is reported there.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
          errno != EBADF) {
        return make_error(errno_text(errno));
      }
      kernel_copy = false;
      buffer.resize(1024 * 1024);
    }
    for (std::size_t copied = 0; copied < kCopyStep;) {
      ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_error(errno_text(errno));
      }
      if (n == 0) return Appended::All;
      Status written = write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (!written) return Error{written.error()};
      copied += static_cast<std::size_t>(n);
    }
  }
}

bool something_at(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace tdm
