// The FTP control channel as a line protocol: send one command, read one reply (RFC 959,
// multi-line replies included) through an 8 KiB buffer. It knows nothing of what commands mean.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "downloader/transfer/ftp/stream.h"

namespace tdm {

struct FtpReply {
  int code = 0;
  std::vector<std::string> lines;  // as received, without line ends

  // The reply's text without its codes, lines joined by a space.
  std::string text() const;
  // "{code} {text}": how an unexpected reply appears in messages.
  std::string describe() const;
  bool is_preliminary() const { return code >= 100 && code < 200; }
};

class FtpControl {
 public:
  explicit FtpControl(std::unique_ptr<FtpStream> stream) : stream_(std::move(stream)) {}

  // Sends "command\r\n". A command that holds a line break is refused: it would be two commands.
  Status send(std::string_view command, const IoWait& wait = IoWait::forever());
  Result<FtpReply> read_reply(const IoWait& wait = IoWait::forever());

  // Bytes that arrived after the last reply read and wait in the buffer.
  bool has_buffered() const { return begin_ < end_; }

  FtpStream& stream() { return *stream_; }
  std::unique_ptr<FtpStream> take_stream() { return std::move(stream_); }
  void set_stream(std::unique_ptr<FtpStream> stream) { stream_ = std::move(stream); }

 private:
  Result<std::string> read_line(const IoWait& wait, std::size_t budget);

  std::unique_ptr<FtpStream> stream_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tdm
