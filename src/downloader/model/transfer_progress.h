// The counters the transfer engines write for one download while bytes arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"

namespace tdm {

struct TransferProgress {
  Guarded<std::vector<std::uint64_t>> seg_progress;  // bytes done per segment
  Guarded<std::vector<std::string>> src_ips;         // local addresses used, each once
  Guarded<std::optional<std::string>> etag;          // as received, trimmed
  // As received, trimmed; with the weak prefix "W/" when the date names no version exactly (it
  // came less than a minute before its answer's Date, after it, or without one).
  Guarded<std::optional<std::string>> last_modified;
  // What an FTP server said of the file whose bytes are on disk: its SIZE and its MDTM (as
  // received). They outlive the start of a run, which for FTP clears `total`: the next run
  // compares them.
  Guarded<std::optional<std::uint64_t>> ftp_size;
  Guarded<std::optional<std::string>> ftp_mdtm;
  std::atomic<std::uint64_t> received{0};  // includes what was on disk at the start
  // Size announced by the server. An HTTP run starts with the size of the version whose bytes
  // are on disk, which its probe compares and replaces.
  Guarded<std::optional<std::uint64_t>> total;
  Guarded<std::map<std::string, std::uint64_t>> iface_bytes;  // per interface, this run
  std::atomic<bool> range_fallback{false};                    // server ignored ranges
  // This run found validators that change from answer to answer (tags made per answer): they tell
  // no version apart, and only the bytes an answer shares with the disk can.
  std::atomic<bool> validators_untold{false};

  // Set by the owner of the download's record (the runner, tdm-fetch); may be empty. An engine
  // calls it once per run, after it stored what it learned of the resource (total, validators)
  // and before it writes the run's first byte, so that a crash never leaves data on disk beside
  // a record that cannot tell which version of the resource the data came from. Returns false
  // when the record could not be written: the engine then fails the run without writing.
  std::function<bool()> before_first_write;
};

}  // namespace tdm
