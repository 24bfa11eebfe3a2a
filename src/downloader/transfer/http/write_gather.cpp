/*
 * Collects body chunks in memory and hands them to `write_all` together, once 256 KiB have
 * gathered or the oldest byte has waited 200 ms. Nothing here writes on destruction, so the last
 * bytes need a closing `flush`.
 */
#include "downloader/transfer/http/write_gather.h"

#include "core/file_util.h"

namespace tdm {

Result<std::uint64_t> WriteGather::add(std::string_view chunk) {
  // Bypassing the buffer is allowed only with nothing waiting, or these bytes would overtake older
  // ones.
  if (buffer_.empty() && chunk.size() >= kCapacity) {
    // Already large: straight to the file.
    Status written = write_all(fd_, chunk);
    if (!written) return Error{written.error()};
    return std::uint64_t{chunk.size()};
  }
  if (buffer_.capacity() < kCapacity) buffer_.reserve(kCapacity);
  if (buffer_.empty()) oldest_ = clock_.now();
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  if (buffer_.size() >= kCapacity || due()) return flush();
  return std::uint64_t{0};
}

Result<std::uint64_t> WriteGather::flush_if_due() {
  if (buffer_.empty() || !due()) return std::uint64_t{0};
  return flush();
}

Result<std::uint64_t> WriteGather::flush() {
  if (buffer_.empty()) return std::uint64_t{0};
  Status written = write_all(fd_, std::string_view(buffer_.data(), buffer_.size()));
  const std::uint64_t size = buffer_.size();
  // Cleared on failure too, so a later flush does not write these bytes again.
  buffer_.clear();
  if (!written) return Error{written.error()};
  return size;
}

}  // namespace tdm
