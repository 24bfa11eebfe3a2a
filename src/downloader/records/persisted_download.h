// The on-disk record of one download, stored as its record file and as its sidecar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"
#include "downloader/model/download_state.h"
#include "downloader/model/record_types.h"

namespace tdm {

template <>
struct RecordFields<IfaceSpeed> {
  static constexpr auto list = std::make_tuple(required_field("name", &IfaceSpeed::name),
                                               required_field("speed_bps", &IfaceSpeed::speed_bps));
};

// More segments than any download can have: at most 16, or one per interface it was started on,
// and no machine offers thousands of interfaces. Measuring this many part files at start-up is
// still quick; a record beyond it is damaged and skipped.
inline constexpr std::uint64_t kMaxRecordSegments = 4096;

// Rules of a record beyond the JSON types: texts that become paths (the destination and its file
// name) must not hold NUL; the id, which names the record file, must also not hold "/"; the
// segment count must be one a download can have.
Status check_record_path(const std::string& text);
Status check_record_id(const std::string& id);
Status check_record_segments(const std::uint64_t& segments);

template <>
struct RecordFields<PersistedDownload> {
  using P = PersistedDownload;
  static constexpr auto list = std::make_tuple(
      required_field("id", &P::id, check_record_id), required_field("url", &P::url),
      required_field("filename", &P::filename, check_record_path),
      required_field("dest_path", &P::dest_path, check_record_path),
      required_field("segments", &P::segments, check_record_segments),
      optional_field("max_connections", &P::max_connections),
      optional_field("max_speed_kbps", &P::max_speed_kbps),
      optional_field("interface", &P::interface), optional_field("bound_iface", &P::bound_iface),
      optional_field("interfaces", &P::interfaces), optional_field("total", &P::total),
      required_field("created_at", &P::created_at), required_field("state", &P::state),
      optional_field("completed_at", &P::completed_at), optional_field("sha256", &P::sha256),
      optional_field("expected_sha256", &P::expected_sha256),
      optional_field("hash_valid", &P::hash_valid), optional_field("src_ips", &P::src_ips),
      optional_field("seg_progress", &P::seg_progress),
      optional_field("iface_avg_speeds", &P::iface_avg_speeds),
      optional_field("range_fallback", &P::range_fallback), optional_field("etag", &P::etag),
      optional_field("last_modified", &P::last_modified), optional_field("ftp_size", &P::ftp_size),
      optional_field("ftp_mdtm", &P::ftp_mdtm));
};

// Pretty JSON, two-space indentation, no final line break.
std::string persisted_download_to_json(const PersistedDownload& record);
Result<PersistedDownload> persisted_download_from_json(std::string_view bytes);

// The state's word as a JSON string, quotation marks included.
std::string state_to_json(DownloadState state);

}  // namespace tdm
