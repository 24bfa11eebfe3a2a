#include "downloader/manager/remove_commands.h"

#include <memory>
#include <optional>
#include <vector>

#include "downloader/manager/ownership.h"

namespace tdm {
namespace {

// Ended, and no runner left: a run just started from a failed or cancelled download still shows
// the old state until it sets running, and must not have its files deleted under it.
bool has_ended(DownloadEntry& entry) {
  DownloadState state = entry.state.get();
  if (state != DownloadState::completed && state != DownloadState::failed &&
      state != DownloadState::cancelled) {
    return false;
  }
  std::optional<TaskHandle> runner = entry.task.get();
  return !runner || !runner->valid() || runner->finished();
}

}  // namespace

Status remove_download(DownloadManager& manager, std::string_view id) {
  std::shared_ptr<DownloadEntry> removed;
  {
    auto downloads = manager.downloads.lock();
    auto it = downloads->find(std::string(id));
    if (it == downloads->end()) return make_error("descarga no encontrada");
    if (!has_ended(*it->second)) return make_error("no se puede eliminar una descarga activa");
    removed = std::move(it->second);
    downloads->erase(it);
  }
  // Out of the map first: nothing reaches the entry by its id while its files go.
  discard_download(manager, *removed);
  return ok_status();
}

std::uint64_t clear_finished(DownloadManager& manager) {
  std::vector<std::shared_ptr<DownloadEntry>> removed;
  {
    auto downloads = manager.downloads.lock();
    for (auto it = downloads->begin(); it != downloads->end();) {
      if (has_ended(*it->second)) {
        removed.push_back(std::move(it->second));
        it = downloads->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& entry : removed) discard_download(manager, *entry);
  return removed.size();
}

void discard_download(DownloadManager& manager, DownloadEntry& entry) {
  release_destination(manager, entry);
}

}  // namespace tdm
