#include "downloader/records/exit_save.h"

#include "downloader/records/persistence.h"

namespace tdm {

void save_on_exit(DownloadManager& manager, const OwnedFilesGuard& guard) {
  auto downloads = manager.downloads.lock();
  for (auto& [id, entry] : *downloads) {
    DownloadEntry& e = *entry;
    // The same files as any settled run leaves: a running download is written as paused. Where
    // its folder cannot be reached, the data folder alone keeps it: the folder is never made
    // again, so that one moved away can be moved back.
    const bool written = guard(
        e, [&e](const std::filesystem::path& files_at) { (void)persist_download(e, files_at); });
    if (!written) persist_record(e);
  }
}

}  // namespace tdm
