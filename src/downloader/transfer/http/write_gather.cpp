#include "downloader/transfer/http/write_gather.h"

#include "core/file_util.h"

namespace tdm {

std::string WriteGather::add(std::string_view chunk, std::uint64_t& written) {
  written = 0;
  if (buffer_.empty() && chunk.size() >= kCapacity) {
    // Already large: straight to the file.
    std::string error = write_all(fd_, chunk);
    if (error.empty()) written = chunk.size();
    return error;
  }
  if (buffer_.capacity() < kCapacity) buffer_.reserve(kCapacity);
  if (buffer_.empty()) oldest_ = std::chrono::steady_clock::now();
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  if (buffer_.size() >= kCapacity || std::chrono::steady_clock::now() - oldest_ >= kMaxDelay) {
    return flush(written);
  }
  return {};
}

std::string WriteGather::flush_if_due(std::uint64_t& written) {
  written = 0;
  if (buffer_.empty() || std::chrono::steady_clock::now() - oldest_ < kMaxDelay) return {};
  return flush(written);
}

std::string WriteGather::flush(std::uint64_t& written) {
  written = 0;
  if (buffer_.empty()) return {};
  std::string error = write_all(fd_, std::string_view(buffer_.data(), buffer_.size()));
  if (error.empty()) written = buffer_.size();
  buffer_.clear();
  return error;
}

}  // namespace tdm
