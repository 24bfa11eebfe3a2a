// A small TCP balancer for tests and measurements: it accepts connections on 127.0.0.1 and hands
// each one to the next backend in turn, as haproxy's round robin or an nginx upstream does, so
// that mirrors of one file answer the requests of one download by turns. It can also drop every
// connection after some megabytes, as a poor link does, and counts what it carried, so that a test
// can tell how much the mirrors served.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tdm::test {

struct ForwarderOptions {
  // Each connection is closed once it has carried a number of bytes toward the client drawn
  // from [min, max] (a fixed sequence, the same in every run with the same seed).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> drop_after;
  // Bytes per second each connection carries toward the client at most; 0 = as fast as it can.
  std::uint64_t rate_bps = 0;
  // Picks another fixed sequence of drops.
  std::uint64_t seed = 20240101;
};

class RoundRobinForwarder {
 public:
  explicit RoundRobinForwarder(std::vector<std::uint16_t> backend_ports,
                               ForwarderOptions options = {}, std::uint16_t port = 0);
  ~RoundRobinForwarder();
  RoundRobinForwarder(const RoundRobinForwarder&) = delete;
  RoundRobinForwarder& operator=(const RoundRobinForwarder&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  // Connections accepted so far.
  std::size_t connections() const { return accepted_.load(); }
  // Bytes carried toward the client so far (headers included), from every backend.
  std::uint64_t carried() const { return carried_.load(); }
  void stop();

 private:
  void accept_loop();
  void pump(int client, std::uint16_t backend_port, std::optional<std::uint64_t> limit);

  std::vector<std::uint16_t> backends_;
  ForwarderOptions options_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::uint64_t> carried_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
};

}  // namespace tdm::test
