#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/file_util.h"
#include "downloader/transfer/http/messages.h"
#include "downloader/transfer/http/segmented.h"

namespace tdm {
TransferOutcome merge_parts(const std::filesystem::path& dest_path, std::uint64_t n,
                            const CancelToken& cancel, bool early_cancel) {
  // Every part is opened first: a missing one fails the merge before anything has changed.
  // The others are added to part 0 in order, so the merge never needs room for more than one
  // part beyond the parts themselves.
  std::vector<UniqueFd> parts;
  for (std::uint64_t i = 0; i < n; ++i) {
    parts.push_back(open_own_file(part_path(dest_path, i), i == 0 ? O_WRONLY : O_RDONLY));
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
