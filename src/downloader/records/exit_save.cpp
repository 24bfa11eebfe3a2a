#include "downloader/records/exit_save.h"

#include "downloader/records/persistence.h"

namespace tdm {

void save_on_exit(DownloadManager& manager, const OwnedFilesGuard& guard) {
  auto downloads = manager.downloads.lock();
  for (auto& [id, entry] : *downloads) {
    DownloadEntry& e = *entry;
    // The same files as any settled run leaves: a running download is written as paused.
    guard(e, [&e](const std::filesystem::path& files_at) { persist_download(e, files_at); });
  }
}

}  // namespace tdm
