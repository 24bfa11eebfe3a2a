#include "downloader/transfer/http/body_copy.h"

#include <algorithm>

#include "downloader/transfer/http/write_gather.h"

namespace tdm {

BodyCopy copy_body(HttpConnection& connection, int fd, std::optional<std::uint64_t> room,
                   const CancelToken& cancel, SpeedLimiter& limiter, ProgressCounter& counter,
                   std::string_view expected_head) {
  BodyCopy copy;
  bool cut_by_token = false;
  bool full = false;
  bool other_bytes = false;
  WriteGather gather(fd, limiter.clock());
  // The counters follow the bytes that are in the file.
  auto count = [&](Result<std::uint64_t> written) {
    if (!written) {
      copy.end = BodyCopy::End::WriteFailed;
      copy.error = written.error();
      return false;
    }
    counter.credit(*written);
    copy.written += *written;
    return true;
  };
  BodyEnd end = connection.read_body(
      [&](std::string_view chunk) {
        // After a failed write nothing more may go in: the file would have a hole.
        if (copy.end == BodyCopy::End::WriteFailed) return false;
        if (!expected_head.empty()) {
          const std::size_t n = std::min(chunk.size(), expected_head.size());
          other_bytes = chunk.substr(0, n) != expected_head.substr(0, n);
          if (other_bytes) return false;
          expected_head.remove_prefix(n);
        }
        // A chunk that arrives after the token fired is dropped unwritten.
        if (cancel.fired() || !throttle(limiter, chunk.size(), &cancel)) {
          cut_by_token = true;
          return false;
        }
        if (room) {
          full = chunk.size() > *room;
          if (full) chunk = chunk.substr(0, *room);
          *room -= chunk.size();
        }
        return count(gather.add(chunk)) && !full;
      },
      [&] {
        if (copy.end != BodyCopy::End::WriteFailed) count(gather.flush_if_due());
      });
  if (copy.end == BodyCopy::End::WriteFailed) return copy;
  if (other_bytes) {
    copy.end = BodyCopy::End::OtherBytes;
    return copy;
  }
  if (cut_by_token || end.kind == BodyEnd::Kind::Cancelled) {
    copy.end = BodyCopy::End::Cancelled;
    return copy;
  }
  // What arrived before the end (or before a failure) belongs in the file.
  if (!count(gather.flush())) return copy;
  if (cancel.fired()) {
    copy.end = BodyCopy::End::Cancelled;
  } else if (full) {
    copy.end = BodyCopy::End::Full;
  } else if (end.kind == BodyEnd::Kind::Failed) {
    copy.end = BodyCopy::End::BodyFailed;
    copy.error = end.error;
  }
  return copy;
}

}  // namespace tdm
