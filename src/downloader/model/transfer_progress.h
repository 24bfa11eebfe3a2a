// The counters the transfer engines write for one download while bytes arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"

namespace tdm {

struct TransferProgress {
  Guarded<std::vector<std::uint64_t>> seg_progress;   // bytes done per segment
  Guarded<std::vector<std::string>> src_ips;          // local addresses used, each once
  Guarded<std::optional<std::string>> etag;           // as received, trimmed
  Guarded<std::optional<std::string>> last_modified;  // as received, trimmed
  std::atomic<std::uint64_t> received{0};             // includes what was on disk at the start
  Guarded<std::optional<std::uint64_t>> total;        // size announced by the server
  Guarded<std::map<std::string, std::uint64_t>> iface_bytes;  // per interface, this run
  std::atomic<bool> range_fallback{false};                    // server ignored ranges
};

}  // namespace tdm
