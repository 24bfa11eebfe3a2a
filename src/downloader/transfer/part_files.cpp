#include "downloader/transfer/part_files.h"

#include <sys/stat.h>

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
  if (!dest_path.has_filename()) return dest_path / name;
  fs::path out = dest_path;
  out.replace_filename(name);
  return out;
}

std::uint64_t parts_on_disk(const fs::path& dest_path, std::uint64_t segments) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < segments; ++i) {
    struct stat st;
    if (::stat(part_path(dest_path, i).c_str(), &st) == 0) {
      sum += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return sum;
}

void remove_parts(const fs::path& dest_path, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) remove_file(part_path(dest_path, i));
}

void discard_files(const fs::path& dest_path, std::uint64_t count, bool also_parts) {
  remove_file(dest_path);
  if (also_parts) remove_parts(dest_path, count);
}

}  // namespace tdm
