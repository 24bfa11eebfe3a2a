/*
 * Turns a host name and port into a connected TCP socket that is back in blocking mode. Name
 * resolution fills a list of addresses in the resolver's order, the list is walked until one
 * attempt succeeds, and each attempt gets its own time limit. Failures travel back as results
 * whose text gains the host and port on the way out.
 */
#include "downloader/transfer/ftp/connect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tdm {

Result<UniqueFd> connect_tcp(const SocketAddress& address,
                             std::optional<std::chrono::milliseconds> timeout, int cancel_fd) {
  UniqueFd socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return make_error(errno_text(errno));
  // Non-blocking mode makes connect return EINPROGRESS at once, so the wait below can be bounded
  // by the deadline and `cancel_fd`.
  if (!set_nonblocking(socket.get(), true)) return make_error(errno_text(errno));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                address.length) != 0) {
    if (errno != EINPROGRESS) return make_error(errno_text(errno));
    IoWait wait;
    if (timeout) wait.deadline = std::chrono::steady_clock::now() + *timeout;
    wait.cancel_fd = cancel_fd;
    std::string error;
    IoStatus status = wait_fd(socket.get(), POLLOUT, wait, &error);
    if (status == IoStatus::Error) return make_error(error);
    if (status != IoStatus::Ok) return make_error(io_failure_text(IoResult::of(status)));
    // A writable socket only means that the attempt has ended; a refused connection wakes the poll
    // too. SO_ERROR tells success (0) from failure.
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) {
      return make_error(errno_text(errno));
    }
    if (so_error != 0) return make_error(errno_text(so_error));
  }
  if (!set_nonblocking(socket.get(), false)) return make_error(errno_text(errno));
  return socket;
}

Result<UniqueFd> connect_first(const std::string& host, std::uint16_t port,
                               const std::vector<SocketAddress>& addresses,
                               std::chrono::milliseconds per_address, int cancel_fd) {
  const std::string where = "no se pudo conectar a " + host + ":" + std::to_string(port);
  if (addresses.empty()) return make_error(where);
  // Each attempt overwrites this, so with two unreachable addresses the message carries the second
  // one's error.
  Result<UniqueFd> last = make_error(where);
  for (const auto& address : addresses) {
    last = connect_tcp(address, per_address, cancel_fd);
    if (last) return last;
    // A cancel ends the whole attempt, not just this address.
    if (cancel_fd >= 0 && is_readable_now(cancel_fd)) break;
  }
  return last.error_with_prefix(where + ": ");
}

Result<UniqueFd> ftp_connect(const std::string& host, std::uint16_t port,
                             std::chrono::milliseconds per_address, int cancel_fd) {
  std::string name = host;
  // "[::1]" becomes "::1", since getaddrinfo does not accept brackets; `host` keeps them for the
  // messages.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the real reason is in errno; the other codes have their own texts.
    const std::string why = rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc);
    return make_error("no se pudo resolver '" + host + "': " + why);
  }
  std::vector<SocketAddress> addresses;
  for (addrinfo* item = found; item; item = item->ai_next) {
    // The copy below must fit in `storage`. If no address is left, connect_first reports the
    // failure.
    if (item->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, item->ai_addr, item->ai_addrlen);
    address.length = item->ai_addrlen;
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  return connect_first(host, port, addresses, per_address, cancel_fd);
}

std::optional<SocketAddress> peer_address(int fd) {
  SocketAddress address;
  // getpeername reads the length as the room available and overwrites it with the address's real
  // size.
  address.length = sizeof address.storage;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) {
    return std::nullopt;
  }
  return address;
}

}  // namespace tdm
