// A download manager on a temporary home, with a recording application handle, for the tests of
// adding, running, controlling and restoring downloads.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "downloader/manager/ownership.h"
#include "downloader/manager/startup.h"
#include "downloader/model/download_manager.h"
#include "downloader/model/download_state.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/persisted_download.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tdm::test {

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : manager(start_manager(home.path())) {}

  // Stops every run still going, so that no runner outlives the temporary home.
  ~ManagerTest() override {
    std::vector<std::shared_ptr<DownloadEntry>> entries;
    {
      auto downloads = manager->downloads.lock();
      for (const auto& [id, entry] : *downloads) entries.push_back(entry);
    }
    for (const auto& entry : entries) {
      entry->cancel.get().fire();
      std::optional<TaskHandle> task = entry->task.get();
      if (task) {
        task->abort();
        if (!task->wait_for(std::chrono::seconds(60))) ADD_FAILURE() << "runner did not end";
      }
    }
  }

  std::filesystem::path downloads_dir() const { return manager->default_dir; }

  // Lists an entry built by the test as the program lists a new one: owning its destination.
  void list_entry(const std::shared_ptr<DownloadEntry>& e) {
    claim_destination(*manager->reserved_paths.lock(), e->dest_path, e->id);
    manager->downloads.lock()->insert_or_assign(e->id, e);
  }

  std::shared_ptr<DownloadEntry> entry(const std::string& id) {
    auto downloads = manager->downloads.lock();
    auto it = downloads->find(id);
    return it == downloads->end() ? nullptr : it->second;
  }

  std::string state_of(const std::string& id) {
    auto e = entry(id);
    return e ? std::string(state_word(e->state.get())) : "(absent)";
  }

  // Waits until the download's state is `wanted`; fails telling where it stood.
  void expect_state(const std::string& id, const std::string& wanted,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    bool reached = wait_for([&] { return state_of(id) == wanted; }, timeout);
    if (!reached) {
      auto e = entry(id);
      std::string error = e ? e->error.get().value_or("") : "";
      ADD_FAILURE() << "download " << id << " did not become " << wanted << "; it is "
                    << state_of(id) << (error.empty() ? "" : " with error: " + error);
    }
  }

  // Waits until the download's runner has done its closing steps: no runner in the slot and the
  // history line shows the end state. The destination stays reserved while the download is listed.
  void expect_idle(const std::string& id) {
    bool idle = wait_for(
        [&] {
          auto e = entry(id);
          if (!e || e->task.get().has_value()) return false;
          DownloadState state = e->state.get();
          return history_says(id, state_word(state));
        },
        std::chrono::seconds(20));
    if (!idle) {
      auto e = entry(id);
      ADD_FAILURE() << "download " << id << " did not settle; state " << state_of(id)
                    << (e && e->task.get().has_value() ? ", runner still there" : ", no runner")
                    << ", history " << history_state(id);
    }
  }

  std::string history_state(const std::string& id) {
    auto history = manager->history.lock();
    for (const HistoryEntry& line : *history) {
      if (line.id == id) return line.state;
    }
    return "(none)";
  }

  bool history_says(const std::string& id, std::string_view state) {
    auto history = manager->history.lock();
    for (const HistoryEntry& line : *history) {
      if (line.id == id) return line.state == state;
    }
    return false;
  }

  bool reserved(const std::filesystem::path& path) {
    return manager->reserved_paths.lock()->count(destination_key(path)) > 0;
  }

  // Writes a record file as an earlier run of the program would have left it.
  void write_record(const PersistedDownload& record, const std::string& file_name = "") {
    std::filesystem::create_directories(manager->data_dir);
    write_file(manager->data_dir / (file_name.empty() ? record.id + ".json" : file_name),
               persisted_download_to_json(record));
  }

  TempDir home;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<DownloadManager> manager;
};

// A paused record of an HTTP download into the default folder.
inline PersistedDownload paused_record(const std::string& id, const std::string& url,
                                       const std::filesystem::path& dest,
                                       std::uint64_t segments = 1,
                                       std::uint64_t created_at = 1700000000) {
  PersistedDownload r;
  r.id = id;
  r.url = url;
  r.filename = dest.filename().string();
  r.dest_path = dest.string();
  r.segments = segments;
  r.created_at = created_at;
  r.state = "paused";
  r.seg_progress.assign(segments, 0);
  return r;
}

}  // namespace tdm::test
