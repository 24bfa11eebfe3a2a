/*
 * Relays TCP connections from one loopback port to a list of backends. The acceptor thread picks
 * the backend and the optional byte limit of each connection, then gives it a pump thread that
 * copies both directions until one side ends, the limit is reached or the forwarder stops. The
 * threads notice the stop flag by polling with a timeout, and the list of pumps is shared under
 * the mutex.
 */
#include "support/net/round_robin_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <stdexcept>

namespace tdm::test {
namespace {

// How often the loops look at the stop flag.
constexpr int kPollMs = 100;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Sends all of `data`; false when the peer is gone.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would by
    // default end the whole test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RoundRobinForwarder::RoundRobinForwarder(std::vector<std::uint16_t> backend_ports,
                                         ForwarderOptions options, std::uint16_t port)
    : backends_(std::move(backend_ports)), options_(options) {
  if (backends_.empty()) throw std::invalid_argument("a balancer needs a backend");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr = loopback(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("the balancer cannot listen");
  }
  // With port 0 the kernel picks the port, so the real one is read back before anyone can ask for
  // it.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the listening socket from its first step.
  acceptor_ = std::thread([this] { accept_loop(); });
}

RoundRobinForwarder::~RoundRobinForwarder() {
  stop();
}

std::string RoundRobinForwarder::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RoundRobinForwarder::stop() {
  // Only the first call does the work, so an explicit stop followed by the destructor is fine.
  if (stopping_.exchange(true)) return;
  // The acceptor ends first: after this join nobody polls the listening socket and no new pump can
  // join the list taken below.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mutex_);
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
}

void RoundRobinForwarder::accept_loop() {
  std::mt19937_64 draw(options_.seed);
  std::size_t turn = 0;
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    std::optional<std::uint64_t> limit;
    if (options_.drop_after) {
      const auto [low, high] = *options_.drop_after;
      // Both ends are included: for [10, 12] the remainder is taken by 3, which gives 10, 11 or
      // 12. The draws happen on this one thread in accept order, so the same seed gives the nth
      // connection the same limit in each run.
      limit = low + draw() % (high - low + 1);
    }
    // With three backends, connections 0, 1, 2, 3 go to backends 0, 1, 2, 0. The turn advances
    // even if the pump then fails to connect.
    const std::uint16_t backend = backends_[turn++ % backends_.size()];
    std::lock_guard lock(mutex_);
    pumps_.emplace_back([this, client, backend, limit] { pump(client, backend, limit); });
  }
}

void RoundRobinForwarder::pump(int client, std::uint16_t backend_port,
                               std::optional<std::uint64_t> limit) {
  const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(backend_port);
  // An unreachable backend shows to the client as a connection that is accepted and then closed;
  // no other backend is tried.
  if (::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(backend);
    ::close(client);
    return;
  }
  std::uint64_t to_client = 0;
  const auto started = std::chrono::steady_clock::now();
  char buffer[64 * 1024];
  bool open = true;
  while (open && !stopping_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
    if (::poll(fds, 2, kPollMs) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = fds[i].fd;
      const int to = i == 0 ? backend : client;
      std::size_t want = sizeof buffer;
      // Reads no more than the limit still allows, so the client never gets a byte beyond it: with
      // a limit of 100000, a full first read of 65536 leaves at most 34464 for the rest.
      if (i == 1 && limit) want = std::min<std::uint64_t>(want, *limit - to_client);
      const ssize_t n = ::recv(from, buffer, want, 0);
      if (n < 0 && errno == EINTR) continue;
      // End of stream or an error on either side ends both directions; a half-closed connection is
      // not kept open.
      open = n > 0 && send_all(to, buffer, static_cast<std::size_t>(n));
      if (i == 1 && n > 0) {
        to_client += static_cast<std::uint64_t>(n);
        if (open) carried_ += static_cast<std::uint64_t>(n);
        if (limit && to_client >= *limit) open = false;  // the link drops here
        if (options_.rate_bps > 0) {
          // The pace is measured from the start of the connection, not per read: at 1000000 bytes
          // per second, byte 500000 is due after 0.5 s. A pump that is behind does not sleep and
          // so catches up.
          std::this_thread::sleep_until(
              started + std::chrono::microseconds(to_client * 1'000'000 / options_.rate_bps));
        }
      }
    }
  }
  ::close(backend);
  ::close(client);
}

}  // namespace tdm::test
