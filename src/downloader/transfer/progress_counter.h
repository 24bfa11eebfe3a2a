// The byte counters of a download: the one place that writes `received`, the per-segment counters
// of `seg_progress` and the per-interface bytes while data arrives or is thrown away.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A segmented run starts with `held` bytes in each segment's part file, in segment order:
// `seg_progress` lists them and `received` is their sum, whatever was counted before.
void start_segments(TransferProgress& progress, std::vector<std::uint64_t> held);

// A resumed request fetches again the last mebibyte of what its open file holds: those bytes are
// read first and the file is cut back only once the answer is taken, so that an answer that is not
// taken costs nothing on disk.
struct Refetch {
  std::uint64_t from = 0;  // where the request continues: `rewound_start` of what the file holds
  std::string bytes;       // the file's bytes from there to its end (empty when unreadable)
};

// The tail of the file behind `fd`, which holds `have` bytes.
Refetch refetch_tail(int fd, std::uint64_t have);

// Cuts the file behind `fd`, which holds `have` bytes, back to `refetch.from` and lowers `counter`
// to match. False when the file no longer holds `have` bytes (something else cut, grew or deleted
// it since they were counted): then it is emptied and `counter` lowered by all it held, as nothing
// in it can be trusted.
bool cut_back(int fd, std::uint64_t have, const Refetch& refetch, ProgressCounter& counter);

}  // namespace tdm
