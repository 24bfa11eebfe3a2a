// The inner loop of both HTTP strategies: one response body streamed into an open file, with
// the speed limit, the byte counters and cancellation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel_token.h"
#include "downloader/transfer/http/client.h"
#include "downloader/transfer/progress_counter.h"
#include "downloader/transfer/speed_limiter.h"

namespace tdm {

// How copying a body ended. The strategies decide what each end means for them.
struct BodyCopy {
  enum class End {
    Complete,     // the body ended and everything in it is in the file
    Full,         // the file took all the room it had; the rest of the body was dropped
    Cancelled,    // the token fired; a chunk that came after it was dropped unwritten
    BodyFailed,   // the body broke off (what came before the break is in the file)
    WriteFailed,  // the file refused a write
    OtherBytes,   // the body differs from the bytes it was expected to begin with
    FileChanged,  // something else cut, grew or deleted the file; its bytes were dropped
  };
  End end = End::Complete;
  std::uint64_t written = 0;  // bytes of this body that reached the file
  std::string error;          // the client's or the system's text of a failure
};

// Streams the body of the response pending on `connection` into `fd`, a file opened for
// appending that held `at` bytes when it was opened. Each chunk is paid for with the limiter
// before it is written; `counter` is credited with the bytes as they reach the file. With
// `room`, no more than that many bytes are written: a server that sends more than the range it
// was asked for cannot shift what follows in the file.
//
// After each write the file must end exactly where the bytes written so far do. When it does
// not, something else changed it and every later byte would have landed shifted: the file is cut
// to 0 bytes, `counter` is lowered by all it held and the copy ends `FileChanged`. A body that
// does not begin with `expected_head` ends the copy before the first differing chunk is written.
BodyCopy copy_body(HttpConnection& connection, int fd, std::uint64_t at,
                   std::optional<std::uint64_t> room, const CancelToken& cancel,
                   SpeedLimiter& limiter, ProgressCounter& counter,
                   std::string_view expected_head = {});

}  // namespace tdm
