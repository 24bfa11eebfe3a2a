// One line of the download history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tdm {

// A plain value record: a copy is independent of its original, optionals keep "not known" apart
// from zero or empty text, and the defaulted equality compares every field, so two lines that
// differ only in `error` are unequal.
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

}  // namespace tdm
