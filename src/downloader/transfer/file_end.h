// The check each engine makes after every write to a file it appends to: the file must end where
// the bytes written so far do. Another program that cut, grew or deleted it meanwhile would leave
// every later byte at the wrong place, and later bytes that fill a cut up again would leave a file
// of the right size with the wrong bytes, which no check at the end could tell.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "core/file_util.h"
#include "core/result.h"
#include "downloader/transfer/progress_counter.h"

namespace tdm {

// How a run that found its file changed fails.
inline constexpr std::string_view kFileChanged =
    "el archivo cambió en el disco durante la descarga";

// Whether the file behind `fd` still ends at `end`, or the system's error text. A file that was
// deleted no longer takes our bytes anywhere anyone will read them.
inline Result<bool> ends_at(int fd, std::uint64_t end) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error{errno_text(errno)};
  return info.st_nlink > 0 && static_cast<std::uint64_t>(info.st_size) == end;
}

// None of a changed file can be trusted: it goes back to empty, so that the next run fetches it
// whole, and `counter` loses the `counted` bytes it held for it.
inline void drop_changed_file(int fd, ProgressCounter& counter, std::uint64_t counted) {
  (void)::ftruncate(fd, 0);
  counter.rewind(counted);
}

}  // namespace tdm
