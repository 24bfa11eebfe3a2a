// A small HTTP/1.1 server for engine tests: serves resources with byte ranges (honouring
// If-Range), ETag and Last-Modified, and misbehaves on request as a test tells it (per request,
// through a function that sees each request and returns the faults to apply).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tdm::test {

struct HttpRequestInfo {
  int index = 0;       // 0 for the server's first request
  int connection = 0;  // the connection's number, from 0
  std::string path;
  std::optional<std::string> range;            // the Range header as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string peer_ip;
};

// What to do with one request; the default is a correct answer.
struct HttpFault {
  std::optional<int> status;        // answer this status with an empty body
  bool ignore_range = false;        // answer 200 with the whole body
  std::int64_t range_shift = 0;     // answer 206 from this many bytes away from the asked start
  bool omit_content_range = false;  // answer 206 without a Content-Range header
  bool unknown_total = false;       // answer 206 with "Content-Range: bytes a-b/*"
  bool whole_body_as_206 = false;   // answer a ranged request 206 with the whole body, no range
  bool ignore_range_end = false;    // answer 206 up to the resource's end, whatever was asked
  bool ignore_if_range = false;     // serve the range whatever If-Range names (busybox httpd does)
  std::optional<std::size_t> cut_after;    // a clean body of only this many bytes
  std::optional<std::size_t> abort_after;  // announce the full length, close after this many bytes
  std::optional<std::size_t> stall_after;  // send this many bytes, then hang until released
  std::optional<std::size_t>
      pause_after;                  // send this many bytes, wait until released, then the rest
  bool silent = false;              // read the request, never answer until released
  bool refuse = false;              // close the connection without an answer
  std::uint64_t rate_bps = 0;       // slow body, 0 = as fast as possible
  std::optional<std::string> etag;  // replaces the resource's ETag in this answer
  std::optional<std::string> last_modified;  // replaces its Last-Modified in this answer
  // Replaces the Date header ("" leaves it out); by default the time of the answer, as real
  // servers send it.
  std::optional<std::string> date;
  std::vector<std::string> extra_headers;  // raw lines added at the end of the header block
};

class HttpFaultServer {
 public:
  // Listens on `address` (an IPv4 address) and `port`, or a free port when it is 0.
  explicit HttpFaultServer(std::string address = "127.0.0.1", std::uint16_t port = 0);
  ~HttpFaultServer();
  HttpFaultServer(const HttpFaultServer&) = delete;
  HttpFaultServer& operator=(const HttpFaultServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;

  // Serves `body` at `path` (replacing what was there), with optional validators.
  void put(const std::string& path, std::string body, std::optional<std::string> etag = {},
           std::optional<std::string> last_modified = {});
  // Answers `from` with a redirect to `to` (a path or an absolute URL).
  void redirect(const std::string& from, const std::string& to, int status = 302);
  // Chooses the faults of each request; called on the connection's thread.
  void set_faults(std::function<HttpFault(const HttpRequestInfo&)> decide);

  std::vector<HttpRequestInfo> requests() const;
  std::size_t request_count() const;
  // Lets every stalled answer end (its connection is closed) and every paused one go on.
  void release_stalls();
  void stop();

 private:
  struct Resource {
    std::string body;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> redirect_to;
    int redirect_status = 302;
  };

  void accept_loop();
  void serve(int fd, int connection, std::string peer_ip);
  // Returns false when the connection must close.
  bool answer(int fd, const HttpRequestInfo& request);
  bool send_all(int fd, std::string_view bytes, std::uint64_t rate_bps);
  bool stall(int fd);
  // Waits until the stalls of `generation` are released; false when the server stops.
  bool wait_for_release(std::uint64_t generation);

  std::string address_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable stall_cv_;
  std::uint64_t stall_generation_ = 0;
  std::map<std::string, Resource> resources_;
  std::function<HttpFault(const HttpRequestInfo&)> decide_;
  std::vector<HttpRequestInfo> log_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
  int next_connection_ = 0;
};

// `when` in the preferred HTTP date form ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::time_t when);

// Accepts connections on 127.0.0.1 and never answers: a server that hangs before its headers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tdm::test
