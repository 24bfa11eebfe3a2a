// One line of the download history and the compact "history.json" list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"
#include "downloader/model/record_types.h"
#include "downloader/records/persisted_download.h"

namespace tdm {

template <>
struct RecordFields<HistoryEntry> {
  using H = HistoryEntry;
  static constexpr auto list = std::make_tuple(
      required_field("id", &H::id), required_field("url", &H::url),
      required_field("filename", &H::filename), required_field("dest_path", &H::dest_path),
      required_field("segments", &H::segments),
      optional_field("max_connections", &H::max_connections),
      optional_field("max_speed_kbps", &H::max_speed_kbps),
      optional_field("interface", &H::interface), optional_field("interfaces", &H::interfaces),
      optional_field("total", &H::total), required_field("created_at", &H::created_at),
      optional_field("completed_at", &H::completed_at), optional_field("sha256", &H::sha256),
      optional_field("expected_sha256", &H::expected_sha256),
      optional_field("hash_valid", &H::hash_valid), required_field("state", &H::state),
      optional_field("error", &H::error), optional_field("src_ips", &H::src_ips),
      optional_field("range_fallback", &H::range_fallback));
};

// Room for one written line (about 580 bytes with a long URL and path), so that a list's text
// is sized once.
inline constexpr std::size_t kHistoryLineRoom = 640;

// Compact JSON array, no white space (the bytes of dump_compact), written straight as text.
std::string history_to_json(const std::vector<HistoryEntry>& list);
Result<std::vector<HistoryEntry>> history_list_from_json(std::string_view text);
// One entry from a parsed JSON value.
Result<HistoryEntry> history_from_json(const Json& value);
HistoryEntry clone_history_entry(const HistoryEntry& entry);
// The line a record file or sidecar contributes to a rebuilt history.
HistoryEntry history_entry_from_record(const PersistedDownload& record);

}  // namespace tdm
