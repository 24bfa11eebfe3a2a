// Putting one live download on disk: its record file and its sidecar.
#pragma once

#include <filesystem>

#include "downloader/model/download_entry.h"
#include "downloader/records/persisted_download.h"

namespace tdm {

// The snapshot written for an unfinished download: state "paused", no completion or digest.
PersistedDownload paused_snapshot(DownloadEntry& entry);

// The snapshot with the download's real state, completion time and digest.
PersistedDownload outcome_snapshot(DownloadEntry& entry);

// `files_at` is where the download's final file is, as the steps on its files reach it (through
// the folder it claimed); the sidecar goes beside it. What is written names `dest_path` and the
// real destination as ever, never `files_at`.

// Keeps the record file in step with the state: unfinished downloads are written (record file,
// then the same content to the sidecar); finished ones get their sidecar and then lose their
// record file; a cancelled one loses both files. Returns false only when a finished download's
// sidecar could not be written: its record file is kept (as for a paused download, so that it is
// listed again after a restart). Other failures are ignored.
bool persist_download(DownloadEntry& entry, const std::filesystem::path& files_at);

// The record file and the sidecar of an unfinished download, as `persist_download` writes them,
// each flushed to disk with its folder: what the engines call before a run's first byte, so that
// data on disk always sits beside the total and validators of its version. Returns whether the
// record file was written (the sidecar, as elsewhere, is best effort).
bool persist_before_first_write(DownloadEntry& entry, const std::filesystem::path& files_at);

// Writes the sidecar alone, with the real state. The record file is not touched.
void write_sidecar(DownloadEntry& entry, const std::filesystem::path& files_at);

// The three above do nothing (false) for a download that is no longer listed.

}  // namespace tdm
