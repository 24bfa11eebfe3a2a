/*
 * Walks a folder tree with an explicit stack and gathers the records of completed downloads from
 * the sidecars in it. Each folder is resolved to its real path before it is read, and the set of
 * paths already seen keeps links from causing repeats or endless loops. Folders and files that
 * cannot be read are passed over.
 */
#include "downloader/records/sidecar_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "core/file_util.h"
#include "core/utf8.h"
#include "downloader/records/record_file_read.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

constexpr std::string_view kSidecarSuffix = ".tovrin.json";

void consider_file(const fs::path& path, const std::string& name,
                   std::vector<FoundSidecar>& found) {
  if (!utf8_lossy(name).ends_with(kSidecarSuffix)) return;
  auto text = read_record_file(path);
  if (!text) return;
  Result<PersistedDownload> record = persisted_download_from_json(*text);
  // A sidecar is written for paused and failed downloads too, so the name alone does not tell that
  // the file is complete.
  if (record && record->state == "completed") found.push_back({path, std::move(record).value()});
}

}  // namespace

std::vector<FoundSidecar> find_sidecars(const fs::path& root) {
  std::vector<FoundSidecar> found;
  std::vector<fs::path> stack{root};
  std::set<std::string> visited;
  while (!stack.empty()) {
    std::error_code ec;
    // Walked by its real path, so a folder reached through a link and again directly is read
    // once, and what is found in it is named as it really lies.
    fs::path folder = fs::canonical(stack.back(), ec);
    stack.pop_back();
    // If /a/b links to /a, it resolves to /a again, the insertion reports a duplicate and the walk
    // does not descend a second time.
    if (ec || !visited.insert(folder.native()).second) continue;

    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      fs::path path = folder / name;
      struct stat st;
      // `stat` follows links, so a linked folder is walked as well. A failed `stat` falls to the
      // other branch, where the entry is kept only if it can be read as a sidecar.
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        stack.push_back(path);
      } else {
        consider_file(path, name, found);
      }
    }
    ::closedir(dir);
  }
  return found;
}

std::vector<PersistedDownload> scan_sidecars(const fs::path& root) {
  std::vector<PersistedDownload> records;
  for (FoundSidecar& sidecar : find_sidecars(root)) records.push_back(std::move(sidecar.record));
  return records;
}

}  // namespace tdm
