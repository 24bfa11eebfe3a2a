/*
 * Splits a download into byte ranges for its segments and deletes the destination and part files,
 * naming the parts after the base name the caller passes in.
 */
#include <string>

#include "core/utf8.h"
#include "downloader/transfer/http_segmented.h"
#include "downloader/transfer/transfer_files.h"

namespace tdm {

std::string part_base_name(const std::filesystem::path& dest_path) {
  const std::string name = dest_path.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return "download";
  return name;
}

void remove_parts(const std::filesystem::path& dest_path, const std::string& name,
                  std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) remove_file(part_path(dest_path, name, i));
}

void discard_files(const std::filesystem::path& dest_path, const std::string& name,
                   std::uint64_t count, bool also_parts) {
  remove_file(dest_path);
  if (also_parts) remove_parts(dest_path, name, count);
}

std::vector<SegmentJob> plan_segments(std::uint64_t total, std::uint64_t n) {
  std::vector<SegmentJob> jobs;
  if (n == 0 || total == 0) return jobs;
  const std::uint64_t chunk = total / n;
  jobs.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    SegmentJob job;
    job.index = i;
    job.start = i * chunk;
    // Ends are inclusive, and the last job takes the remainder of the division: 10 bytes in 3 jobs
    // give 0-2, 3-5 and 6-9. This counts on `n` being at most `total`, so that `chunk` is at least
    // 1.
    job.end = i + 1 == n ? total - 1 : (i + 1) * chunk - 1;
    jobs.push_back(job);
  }
  return jobs;
}

}  // namespace tdm
