/*
 * Moves bytes over a non-blocking TCP socket by trying the call first and going to wait_fd only
 * when the kernel would block.
 */
#include "downloader/transfer/ftp/stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace tdm {

PlainStream::PlainStream(UniqueFd socket) : socket_(std::move(socket)) {
  set_nonblocking(socket_.get(), true);
}

IoResult PlainStream::read_some(char* buffer, std::size_t size, const IoWait& wait) {
  for (;;) {
    if (!socket_.valid()) return IoResult::failed("conexión cerrada");
    // `size` must be above 0: recv also returns 0 for an empty buffer, which would pass for the
    // end of the stream.
    ssize_t n = ::recv(socket_.get(), buffer, size, 0);
    if (n > 0) return IoResult::ok(static_cast<std::size_t>(n));
    if (n == 0) return IoResult::of(IoStatus::Eof);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::failed(errno_text(errno));
    std::string error;
    IoStatus status = wait_fd(socket_.get(), POLLIN, wait, &error);
    if (status == IoStatus::Error) return IoResult::failed(error);
    if (status != IoStatus::Ok) return IoResult::of(status);
  }
}

IoResult PlainStream::write_all(std::string_view bytes, const IoWait& wait) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!socket_.valid()) return IoResult::failed("conexión cerrada");
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    // After a short send, say 300 of 1000 bytes, the next pass starts at byte 300.
    ssize_t n = ::send(socket_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::failed(errno_text(errno));
    std::string error;
    IoStatus status = wait_fd(socket_.get(), POLLOUT, wait, &error);
    if (status == IoStatus::Error) return IoResult::failed(error);
    if (status != IoStatus::Ok) return IoResult::of(status);
  }
  return IoResult::ok(done);
}

}  // namespace tdm
