#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/file_util.h"
#include "downloader/transfer/http/messages.h"
#include "downloader/transfer/http/segmented.h"
#include "downloader/transfer/progress_counter.h"

namespace tdm {
namespace {

// Part 0, which holds every part by now, takes the destination's name in one step after one flush
// for the whole file: a run cut off before this point leaves no final file, only a part 0 longer
// than its segment, which the next run takes up.
TransferOutcome give_final_name(const std::filesystem::path& dest_path, int merged) {
  sync_file(merged);
  if (::rename(part_path(dest_path, 0).c_str(), dest_path.c_str()) != 0) {
    return TransferOutcome::failed("no se pudo crear el archivo final: " + errno_text(errno));
  }
  return TransferOutcome::done();
}

}  // namespace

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
  return give_final_name(dest_path, merged);
}

std::optional<TransferOutcome> take_up_earlier_join(const std::filesystem::path& dest_path,
                                                    const std::vector<SegmentJob>& jobs,
                                                    const CancelToken& cancel,
                                                    TransferProgress& progress, bool early_cancel) {
  if (jobs.size() < 2) return std::nullopt;
  const std::uint64_t own = jobs.front().length();
  const std::uint64_t total = jobs.back().end + 1;
  const std::filesystem::path head = part_path(dest_path, 0);
  const std::uint64_t held = size_of_own_file(head).value_or(0);
  if (held <= own) return std::nullopt;
  // One that cannot be opened is left to the run, which does not trust a part that long.
  UniqueFd merged = open_own_file(head, O_WRONLY);
  if (!merged) return std::nullopt;

  if (held == total) {
    std::vector<std::uint64_t> whole;
    for (const SegmentJob& job : jobs) whole.push_back(job.length());
    start_segments(progress, std::move(whole));
    if (cancel.fired()) {
      merged.reset();
      discard_files(dest_path, jobs.size(), early_cancel);
      return TransferOutcome::interrupted();
    }
    // The leftovers go first: beside a final file they would be taken for another download's.
    for (std::uint64_t i = 1; i < jobs.size(); ++i) remove_file(part_path(dest_path, i));
    return give_final_name(dest_path, merged.get());
  }
  // Cut off midway, or grown past the whole file by a join repeated onto it: what follows its
  // own segment is joined again from the parts (fetched again where they are gone).
  if (::ftruncate(merged.get(), static_cast<off_t>(own)) != 0) return std::nullopt;
  // The bytes it holds now are those its segment was counted with when it was complete.
  auto counters = progress.seg_progress.lock();
  if (!counters->empty()) counters->front() = own;
  return std::nullopt;
}

}  // namespace tdm
