// The byte counters of a download: the one place that writes `received`, the per-segment counters
// of `seg_progress` and the per-interface bytes while data arrives or is thrown away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/model/transfer_progress.h"

namespace tdm {

// A resumed transfer fetches the last mebibyte it had again, so a tail written just before an
// interruption is never trusted.
constexpr std::uint64_t kResumeRewind = 1'048'576;

// Where a resumed transfer continues from when `have` bytes are on disk.
constexpr std::uint64_t rewound_start(std::uint64_t have) {
  return have >= kResumeRewind ? have - kResumeRewind : 0;
}

// Credits `n` bytes to an interface; an empty name is ignored.
void add_iface_bytes(TransferProgress& progress, std::string_view interface_name, std::uint64_t n);

// The counters of one stream of a download: segment `index` of `seg_progress` (0 for a single
// stream) and, when given, the interface whose connection carries it.
class ProgressCounter {
 public:
  explicit ProgressCounter(TransferProgress& progress, std::uint64_t index = 0,
                           std::optional<std::string> interface_name = std::nullopt)
      : progress_(progress), index_(index), interface_name_(std::move(interface_name)) {}

  // `n` more bytes reached the file.
  void credit(std::uint64_t n);
  // `n` bytes were cut off the end of the file (or thrown away); no counter goes below 0.
  void rewind(std::uint64_t n);
  // The stream starts again with `kept` bytes in its file.
  void reset(std::uint64_t kept);
  // The bytes counted into this stream's segment so far.
  std::uint64_t segment_bytes() const;

 private:
  TransferProgress& progress_;
  std::uint64_t index_;
  std::optional<std::string> interface_name_;
};

// Before a resumed request: cuts the file at `path`, which holds `have` bytes, back to
// `rewound_start(have)`, lowers `counter` to match and sets `have` to where the request continues.
// Returns the bytes cut off: the answer fetches them again, and where its version is in doubt they
// tell whether it is the same (empty when they cannot be read).
std::string cut_back_for_refetch(const std::filesystem::path& path, std::uint64_t& have,
                                 ProgressCounter& counter);

}  // namespace tdm
