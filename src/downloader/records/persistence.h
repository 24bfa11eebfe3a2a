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

// Whether the download's file is finished (completed, or complete but with a digest that did not
// match): its sidecar, not a record file, tells its story, and nothing fetches it again.
bool has_finished_file(const DownloadEntry& entry);

// Keeps the record file in step with the state: unfinished downloads are written (record file,
// then the same content to the sidecar); finished ones get their sidecar and then lose their
// record file (the folder flushed in between, so that a crash leaves at least one of them); a
// cancelled one loses both files. Fails only when a finished download's sidecar could not be
// written, with the system's reason: its record file is then kept, saying it is finished (its
// state, completion time, digest and verdict), so that it comes back as such after a restart.
// Other failures are ignored.
Status persist_download(DownloadEntry& entry, const std::filesystem::path& files_at);

// What the data folder keeps for a download whose folder cannot be reached (moved, deleted, on a
// disk that is out): the record of an unfinished one, the kept record of a finished one while it
// has one, nothing for a cancelled one. Nothing is written in, or made at, the download's folder.
void persist_record(DownloadEntry& entry);

// The record file and the sidecar of an unfinished download, as `persist_download` writes them,
// each flushed to disk with its folder: what the engines call before a run's first byte, so that
// data on disk always sits beside the total and validators of its version. Returns whether the
// record file was written (the sidecar, as elsewhere, is best effort).
bool persist_before_first_write(DownloadEntry& entry, const std::filesystem::path& files_at);

// Writes the sidecar with the real state; for a finished download whose record file was kept,
// that record then goes, as `persist_download` does.
void write_sidecar(DownloadEntry& entry, const std::filesystem::path& files_at);

// These do nothing (and succeed) for a download that is no longer listed.

}  // namespace tdm
