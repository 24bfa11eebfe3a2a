#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/file_util.h"
#include "downloader/transfer/http/messages.h"
#include "downloader/transfer/http/segmented.h"

namespace tdm {
namespace {

// Copies in steps of this size so that a fired token is seen within a fraction of a second.
constexpr std::size_t kCopyStep = 64 * 1024 * 1024;

// How appending a part ended, when it did not fail.
enum class Appended { All, Stopped };

// Appends all of `in` to `out`: in the kernel with copy_file_range, or by read and write where
// the file systems do not allow that. Stops early when the token fires. The error is the
// system's text.
Result<Appended> append_file(int in, int out, const CancelToken& cancel) {
  bool kernel_copy = true;
  std::vector<char> buffer;
  while (true) {
    if (cancel.fired()) return Appended::Stopped;
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyStep, 0);
      if (n > 0) continue;
      if (n == 0) return Appended::All;
      if (errno == EINTR) continue;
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

}  // namespace

TransferOutcome merge_parts(const std::filesystem::path& dest_path, std::uint64_t n,
                            const CancelToken& cancel, bool early_cancel) {
  // Every part is opened first: a missing one fails the merge before anything has changed.
  // The others are added to part 0 in order, so the merge never needs room for more than one
  // part beyond the parts themselves.
  std::vector<UniqueFd> parts;
  for (std::uint64_t i = 0; i < n; ++i) {
    parts.push_back(open_file(part_path(dest_path, i), i == 0 ? O_WRONLY : O_RDONLY));
    if (!parts.back()) {
      const int error = errno;
      remove_file(dest_path);
      return TransferOutcome::failed("no se pudo abrir la parte " + std::to_string(i) + ": " +
                                     errno_text(error));
    }
  }
  std::error_code ec;
  if (std::filesystem::is_directory(dest_path, ec)) {
    return TransferOutcome::failed("no se pudo crear el archivo final: " + errno_text(EISDIR));
  }
  // Not O_APPEND: copy_file_range refuses such a file, and writing at its end is the same here.
  const int merged = parts[0].get();
  const off_t own_size = ::lseek(merged, 0, SEEK_END);
  // On a stop or a failure part 0 goes back to its own segment, which the next run can trust;
  // the parts already added to it are gone and are fetched again.
  auto stop = [&] {
    (void)::ftruncate(merged, own_size);
    parts.clear();
    discard_files(dest_path, n, early_cancel);
    return TransferOutcome::interrupted();
  };
  for (std::uint64_t i = 1; i < n; ++i) {
    if (cancel.fired()) return stop();
    auto appended = append_file(parts[i].get(), merged, cancel);
    if (!appended) {
      (void)::ftruncate(merged, own_size);
      remove_file(dest_path);
      return failure(appended, "error al combinar partes: ");
    }
    if (*appended == Appended::Stopped) return stop();
    // In the merged file now: its room is given back at once.
    parts[i].reset();
    remove_file(part_path(dest_path, i));
  }
  if (cancel.fired()) return stop();
  // One flush for the whole file, then it takes its final name in one step: a run cut off
  // before this point leaves no final file, only a part 0 too long for its segment, which the
  // next run does not trust.
  sync_file(merged);
  parts.clear();
  if (::rename(part_path(dest_path, 0).c_str(), dest_path.c_str()) != 0) {
    return TransferOutcome::failed("no se pudo crear el archivo final: " + errno_text(errno));
  }
  return TransferOutcome::done();
}

}  // namespace tdm
