// The plain record types: what a download's record file, its sidecar, a history line and the
// settings file hold. Their JSON field lists, reading and writing live with the records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tdm {

// Passive value types that carry settings and download data between memory and the JSON files;
// they hold no locks, so code that shares one must guard it from outside. A history line can be
// built from a download's record, whose fields cover all of the line's except `error`. Optionals
// mark what is not known, as distinct from zero or empty text.
struct IfaceSpeed {
  std::string name;
  std::uint64_t speed_bps = 0;
};

struct PersistedDownload {
  std::string id;
  std::string url;
  std::string filename;
  std::string dest_path;
  std::uint64_t segments = 0;
  std::optional<std::uint64_t> max_connections;
  std::optional<std::uint64_t> max_speed_kbps;
  std::optional<std::string> interface;
  std::optional<std::string> bound_iface;
  std::vector<std::string> interfaces;
  std::optional<std::uint64_t> total;
  std::uint64_t created_at = 0;
  std::string state;
  std::optional<std::uint64_t> completed_at;
  std::optional<std::string> sha256;
  std::optional<std::string> expected_sha256;
  std::optional<bool> hash_valid;
  std::vector<std::string> src_ips;
  std::vector<std::uint64_t> seg_progress;
  std::vector<IfaceSpeed> iface_avg_speeds;
  bool range_fallback = false;
  // Kept with the progress so that a later run can tell whether the bytes on disk belong to the
  // version the server now offers.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  // Separate from `total`, which the start of an FTP run clears before the sizes can be compared.
  std::optional<std::uint64_t> ftp_size;
  std::optional<std::string> ftp_mdtm;

  bool operator==(const PersistedDownload&) const = default;
};

// The equality of PersistedDownload compares `iface_avg_speeds` element by element and needs this
// operator to compile.
inline bool operator==(const IfaceSpeed& a, const IfaceSpeed& b) {
  return a.name == b.name && a.speed_bps == b.speed_bps;
}

struct HistoryEntry {
  std::string id;
  std::string url;
  std::string filename;
  std::string dest_path;
  std::uint64_t segments = 0;
  std::optional<std::uint64_t> max_connections;
  std::optional<std::uint64_t> max_speed_kbps;
  std::optional<std::string> interface;
  std::vector<std::string> interfaces;
  std::optional<std::uint64_t> total;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> completed_at;
  std::optional<std::string> sha256;
  std::optional<std::string> expected_sha256;
  std::optional<bool> hash_valid;
  std::string state;
  std::optional<std::string> error;
  std::vector<std::string> src_ips;
  bool range_fallback = false;

  bool operator==(const HistoryEntry&) const = default;
};

// The initialisers are the defaults used when the settings file cannot be read or parsed.
struct AppSettings {
  std::uint64_t max_connections = 4;
  std::uint64_t max_speed_kbps = 0;
  std::optional<std::string> interface;
  bool resume_on_start = false;
  std::uint64_t max_auto_resume = 3;

  bool operator==(const AppSettings&) const = default;
};

}  // namespace tdm
