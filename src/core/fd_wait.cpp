/*
 * Waits on a descriptor with poll, together with an optional cancel descriptor and deadline, and
 * words the outcome for messages. wait_fd works out the remaining time anew in each round, so a
 * signal or an early wake-up does not stretch the deadline. A deadline already past wins over a
 * ready descriptor, as it is checked before the poll.
 */
#include "core/fd_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tdm {

bool set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

bool is_readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

IoStatus wait_fd(int fd, short events, const IoWait& wait, std::string* error) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wait.cancel_fd, POLLIN, 0}};
    const nfds_t count = wait.cancel_fd >= 0 ? 2 : 1;
    int timeout_ms = -1;
    if (wait.deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms; cut down to 0 it would count as a time-out too
      // early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wait.deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return IoStatus::TimedOut;
      // Capped at 2^30 ms, about 12 days, to fit an int; a longer wait takes another round.
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int n = ::poll(fds, count, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = errno_text(errno);
      return IoStatus::Error;
    }
    if (n == 0) {
      if (wait.deadline && std::chrono::steady_clock::now() >= *wait.deadline) {
        return IoStatus::TimedOut;
      }
      continue;
    }
    // Checked first, so a cancel wins when both descriptors are ready.
    if (count == 2 && (fds[1].revents & POLLIN)) return IoStatus::Cancelled;
    // Errors and hang-ups count as ready: the following read or write reports them.
    if (fds[0].revents) return IoStatus::Ok;
  }
}

std::string io_failure_text(const IoResult& result) {
  switch (result.status) {
    case IoStatus::Eof:
      return "el servidor cerró la conexión";
    case IoStatus::Cancelled:
      return "operación cancelada";
    case IoStatus::TimedOut:
      // Worded as a connection time-out is, so that every time-out of a step reads alike.
      return "connection timed out";
    case IoStatus::Error:
      return result.error;
    case IoStatus::Ok:
      break;
  }
  return {};
}

}  // namespace tdm
