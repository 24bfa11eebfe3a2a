#include "downloader/transfer/http/body_copy.h"

#include <algorithm>

#include "core/file_util.h"
#include "downloader/transfer/file_end.h"
#include "downloader/transfer/http/write_gather.h"

namespace tdm {

BodyCopy copy_body(HttpConnection& connection, int fd, std::uint64_t at,
                   std::optional<std::uint64_t> room, const CancelToken& cancel,
                   SpeedLimiter& limiter, ProgressCounter& counter,
                   std::string_view expected_head) {
  BodyCopy copy;
  bool cut_by_token = false;
  bool full = false;
  bool other_bytes = false;
  WriteGather gather(fd, limiter.clock());
  auto stopped = [&] {
    return copy.end == BodyCopy::End::WriteFailed || copy.end == BodyCopy::End::FileChanged;
  };
  auto write_failed = [&](const std::string& error) {
    copy.end = BodyCopy::End::WriteFailed;
    copy.error = error;
    return false;
  };
  // The counters follow the bytes that are in the file, and only bytes at their own place count.
  // The file is appended to, so a write lands wherever the file ends: after a cut (or anything
  // else another program did to it) this write and every later one would sit at the wrong place.
  auto count = [&](Result<std::uint64_t> written) {
    if (!written) return write_failed(written.error());
    if (*written == 0) return true;
    Result<bool> in_place = ends_at(fd, at + copy.written + *written);
    if (!in_place) return write_failed(in_place.error());
    if (!*in_place) {
      drop_changed_file(fd, counter, at + copy.written);
      copy.end = BodyCopy::End::FileChanged;
      copy.written = 0;
      return false;
    }
    counter.credit(*written);
    copy.written += *written;
    return true;
  };
  BodyEnd end = connection.read_body(
      [&](std::string_view chunk) {
        // After a failed write nothing more may go in: the file would have a hole.
        if (stopped()) return false;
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
        if (!stopped()) count(gather.flush_if_due());
      });
  if (stopped()) return copy;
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
