// The page's request for a new download: the `meta` argument of "start_download", also built
// from a history line by "redownload".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_reader.h"

namespace tdm {

struct NewDownloadMeta {
  std::string url;
  std::optional<std::string> filename;
  std::optional<std::string> dest_dir;
  std::uint64_t segments = 8;
  std::optional<std::uint64_t> connections;
  std::optional<std::uint64_t> max_speed_kbps;
  std::optional<std::string> interface;
  std::vector<std::string> interfaces;
  std::optional<std::string> expected_sha256;
};

// `url` is required; `segments` and `interfaces` keep their defaults when absent and refuse null.
template <>
struct RecordFields<NewDownloadMeta> {
  using M = NewDownloadMeta;
  static constexpr auto list = std::make_tuple(
      required_field("url", &M::url), optional_field("filename", &M::filename),
      optional_field("dest_dir", &M::dest_dir), optional_field("segments", &M::segments),
      optional_field("connections", &M::connections),
      optional_field("max_speed_kbps", &M::max_speed_kbps),
      optional_field("interface", &M::interface), optional_field("interfaces", &M::interfaces),
      optional_field("expected_sha256", &M::expected_sha256));
};

}  // namespace tdm
