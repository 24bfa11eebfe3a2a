#include "downloader/manager/remove_commands.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "downloader/manager/download_helpers.h"
#include "downloader/manager/ownership.h"
#include "downloader/manager/runner.h"

namespace tdm {
namespace {

bool ended_state(DownloadEntry& entry) {
  DownloadState state = entry.state.get();
  return state == DownloadState::completed || state == DownloadState::failed ||
         state == DownloadState::cancelled;
}

// Ended, and no runner left: a run just started from a failed or cancelled download still shows
// the old state until it sets running, and must not have its files deleted under it.
bool has_ended(DownloadEntry& entry) {
  if (!ended_state(entry)) return false;
  std::optional<TaskHandle> runner = entry.task.get();
  return !runner || !runner->valid() || runner->finished();
}

// The page shows a download as ended from the update its runner sends before the closing steps
// (records, history): removing it then waits for those steps rather than refusing.
void wait_for_closing(DownloadEntry& entry, std::chrono::steady_clock::time_point deadline) {
  if (!ended_state(entry)) return;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() > 0) wait_for_closing_run(entry, left);
}

}  // namespace

Status remove_download(DownloadManager& manager, std::string_view id) {
  {
    Result<std::shared_ptr<DownloadEntry>> found = find_download(manager, id);
    if (!found) return make_error(found.error());
    wait_for_closing(**found, std::chrono::steady_clock::now() + kClosingWait);
  }
  std::shared_ptr<DownloadEntry> removed;
  {
    auto downloads = manager.downloads.lock();
    auto it = downloads->find(std::string(id));
    if (it == downloads->end()) return make_error("descarga no encontrada");
    if (!has_ended(*it->second)) return make_error("no se puede eliminar una descarga activa");
    removed = std::move(it->second);
    removed->listed.set(false);
    downloads->erase(it);
  }
  // Out of the map first: nothing reaches the entry by its id while its files go.
  release_destination(manager, *removed);
  return ok_status();
}

std::uint64_t clear_finished(DownloadManager& manager) {
  {
    std::vector<std::shared_ptr<DownloadEntry>> listed;
    {
      // Named, so that the lock holds for the whole walk: a temporary guard in the loop's head
      // would be gone before the first step, and another removal could erase under the walk.
      auto downloads = manager.downloads.lock();
      for (const auto& [id, entry] : *downloads) listed.push_back(entry);
    }
    // One bound for the whole list: the closing runs end side by side.
    const auto deadline = std::chrono::steady_clock::now() + kClosingWait;
    for (const auto& entry : listed) wait_for_closing(*entry, deadline);
  }
  std::vector<std::shared_ptr<DownloadEntry>> removed;
  {
    auto downloads = manager.downloads.lock();
    for (auto it = downloads->begin(); it != downloads->end();) {
      if (has_ended(*it->second)) {
        it->second->listed.set(false);
        removed.push_back(std::move(it->second));
        it = downloads->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& entry : removed) release_destination(manager, *entry);
  return removed.size();
}

}  // namespace tdm
