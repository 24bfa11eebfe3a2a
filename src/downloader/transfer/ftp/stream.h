// A byte stream of an FTP connection (control or data), plain TCP or TLS. Every stream runs its
// socket in non-blocking mode and waits with poll, so a wait can end on a deadline or a cancel.
#pragma once

#include <memory>
#include <string_view>

#include "core/fd_wait.h"

namespace tdm {

class FtpStream {
 public:
  virtual ~FtpStream() = default;

  // Reads at least one byte (Ok), or reports the end of the stream (Eof) or why not.
  virtual IoResult read_some(char* buffer, std::size_t size, const IoWait& wait) = 0;
  // Writes every byte or reports why not.
  virtual IoResult write_all(std::string_view bytes, const IoWait& wait) = 0;
  // Ends the stream (for TLS with a best-effort close_notify) and closes the socket.
  virtual void close() = 0;
  virtual int fd() const = 0;
};

// Plain TCP.
class PlainStream final : public FtpStream {
 public:
  explicit PlainStream(UniqueFd socket);
  IoResult read_some(char* buffer, std::size_t size, const IoWait& wait) override;
  IoResult write_all(std::string_view bytes, const IoWait& wait) override;
  void close() override { socket_.reset(); }
  int fd() const override { return socket_.get(); }
  // Hands the socket over (for the TLS upgrade of a control connection).
  UniqueFd release_socket() { return std::move(socket_); }

 private:
  UniqueFd socket_;
};

}  // namespace tdm
