#include "downloader/records/record_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_util.h"

namespace tdm {
namespace {

// Reads until the buffer is full or the file ends; the number of bytes read, or -1.
ssize_t read_fully(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

std::optional<std::string> read_record_file(const std::filesystem::path& path,
                                            std::uint64_t limit) {
  // Non-blocking, so that opening a pipe returns at once; it is refused just below.
  UniqueFd fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;

  // One buffer of the size the metadata tells. The program replaces its files by renaming, never
  // in place, so the file read is complete; one written meanwhile by someone else reads as
  // whatever prefix fits and fails as JSON.
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t got = read_fully(fd.get(), bytes.data(), bytes.size());
  if (got < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

}  // namespace tdm
