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
  UniqueFd out = open_file(dest_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!out)
    return TransferOutcome::failed("no se pudo crear el archivo final: " + errno_text(errno));
  for (std::uint64_t i = 0; i < n; ++i) {
    if (cancel.fired()) {
      out.reset();
      discard_files(dest_path, n, early_cancel);
      return TransferOutcome::interrupted();
    }
    UniqueFd in = open_file(part_path(dest_path, i), O_RDONLY);
    if (!in) {
      const int error = errno;
      out.reset();
      remove_file(dest_path);
      return TransferOutcome::failed("no se pudo abrir la parte " + std::to_string(i) + ": " +
                                     errno_text(error));
    }
    auto appended = append_file(in.get(), out.get(), cancel);
    if (!appended) {
      out.reset();
      remove_file(dest_path);
      return failure(appended, "error al combinar partes: ");
    }
    if (*appended == Appended::Stopped) {
      out.reset();
      discard_files(dest_path, n, early_cancel);
      return TransferOutcome::interrupted();
    }
  }
  // One flush for the whole file.
  sync_file(out.get());
  out.reset();
  remove_parts(dest_path, n);
  return TransferOutcome::done();
}

}  // namespace tdm
