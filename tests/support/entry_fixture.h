// Builds live download entries for tests, as a constructor of the program would.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "downloader/model/download_entry.h"
#include "downloader/model/download_manager.h"
#include "downloader/records/atomic_file.h"

namespace tdm::test {

inline std::shared_ptr<DownloadEntry> make_entry(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& dest_dir,
                                                 const std::string& id,
                                                 const std::string& filename = "file.bin") {
  auto entry = std::make_shared<DownloadEntry>();
  entry->id = id;
  entry->url = "https://example.test/" + filename;
  entry->filename = filename;
  entry->dest_path = dest_dir / filename;
  entry->record_path = record_file_path(data_dir, id);
  // Matches the four zeroed counters set below. A test that changes the number of segments must
  // resize `seg_progress` too, or the bytes of a segment without a slot count only in `received`.
  entry->segments = 4;
  entry->connections = 4;
  entry->created_at = 1700000000;
  entry->progress->seg_progress.set({0, 0, 0, 0});
  return entry;
}

// Both folders lie under `home`, so a temporary home keeps a test away from the user's own files.
// Pass this `data_dir` to make_entry when the entry's record should belong to this manager.
inline std::shared_ptr<DownloadManager> make_manager(const std::filesystem::path& home) {
  auto manager = std::make_shared<DownloadManager>();
  manager->home_dir = home;
  manager->default_dir = home / "Downloads";
  manager->data_dir = home / ".tovrin-downloads";
  return manager;
}

}  // namespace tdm::test
