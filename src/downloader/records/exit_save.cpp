#include "downloader/records/exit_save.h"

#include <unistd.h>

#include "core/file_util.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/persistence.h"

namespace tdm {

void save_on_exit(DownloadManager& manager, const OwnedFilesGuard& guard) {
  auto downloads = manager.downloads.lock();
  for (auto& [id, entry] : *downloads) {
    DownloadEntry& e = *entry;
    guard(e, [&e] {
      switch (persist_action(e)) {
        case PersistAction::remove_both:
          delete_persisted(e);
          break;
        case PersistAction::keep_sidecar_only:
          remove_file(e.record_path);
          break;
        case PersistAction::write_paused: {
          PersistedDownload snapshot = paused_snapshot(e);
          save_json(e.record_path, snapshot);
          save_json(sidecar_path(e.dest_path), snapshot);
          break;
        }
      }
    });
  }
}

}  // namespace tdm
