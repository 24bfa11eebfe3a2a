/*
 * Names, measures and deletes the part files beside a destination. The functions that touch parts
 * go through `part_path`, so the same destination and index give the same file in a later run;
 * callers supply how many parts to look at, as the folder is never searched.
 */
#include "downloader/transfer/part_files.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/file_util.h"
#include "core/utf8.h"

namespace fs = std::filesystem;

namespace tdm {

std::string part_base_name(const fs::path& dest_path) {
  const std::string name = dest_path.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return "download";
  return name;
}

fs::path part_path(const fs::path& dest_path, std::uint64_t index) {
  std::string name = part_base_name(dest_path) + ".part" + std::to_string(index);
  // A destination ending in a slash has no name to replace: "dir/" gives "dir/download.part0" for
  // part 0.
  if (!dest_path.has_filename()) return dest_path / name;
  fs::path out = dest_path;
  out.replace_filename(name);
  return out;
}

std::uint64_t parts_on_disk(const fs::path& dest_path, std::uint64_t segments) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < segments; ++i) {
    sum += size_of_own_file(part_path(dest_path, i)).value_or(0);
  }
  return sum;
}

std::uint64_t held_in_parts(const fs::path& dest_path, std::uint64_t segments,
                            std::uint64_t total) {
  if (segments > 1 && size_of_own_file(part_path(dest_path, 0)) == total) return total;
  // With a total of 100, parts of 70 and 50 bytes sum to 120 and count as 100.
  return std::min(parts_on_disk(dest_path, segments), total);
}

void remove_foreign_entries(const fs::path& dest_path, std::uint64_t count) {
  auto remove_if_foreign = [](const fs::path& path) {
    struct stat st;
    // `lstat` looks at the link itself; `stat` would report its target and let a link to a regular
    // file stay.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      remove_file(path);
    }
  };
  remove_if_foreign(dest_path);
  for (std::uint64_t i = 0; i < count; ++i) remove_if_foreign(part_path(dest_path, i));
}

void remove_parts(const fs::path& dest_path, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) remove_file(part_path(dest_path, i));
}

void discard_files(const fs::path& dest_path, std::uint64_t count, bool also_parts) {
  remove_file(dest_path);
  if (also_parts) remove_parts(dest_path, count);
}

}  // namespace tdm
