#include "downloader/records/exit_save.h"

#include <unistd.h>

#include "core/file_util.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/persistence.h"

namespace tdm {

void save_on_exit(DownloadManager& manager) {
  auto downloads = manager.downloads.lock();
  for (auto& [id, entry] : *downloads) {
    switch (persist_action(*entry)) {
      case PersistAction::remove_both:
        delete_persisted(*entry);
        break;
      case PersistAction::keep_sidecar_only:
        remove_file(entry->record_path);
        break;
      case PersistAction::write_paused: {
        PersistedDownload snapshot = paused_snapshot(*entry);
        save_json(entry->record_path, snapshot);
        save_json(sidecar_path(entry->dest_path), snapshot);
        break;
      }
    }
  }
}

}  // namespace tdm
