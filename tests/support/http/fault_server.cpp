/*
 * Serves a test's resources and redirects over HTTP and spoils the answers as the test asks. An
 * acceptor thread gives each connection its own thread, which reads request heads, logs them and
 * answers one after another until an answer ends the connection. For each request the test's
 * callback picks a fault, which then shapes the status, headers, body range and pace of the
 * answer. One mutex guards the resources, callback, log, connection lists and stall generation,
 * and is not held while sending. Stalled answers wait on a condition variable for a release or for
 * stop(). A second, smaller server listens but never accepts.
 */
#include "support/http/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tdm::test {
namespace {

// Header names are case-insensitive, so they are stored in this form and looked up as "range" or
// "if-range".
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into the argument's characters, so it must not outlive them.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

struct ByteRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
};

// Reads "bytes=5-9" as 5 to 9 and "bytes=5-" as 5 with no end. A suffix range such as "bytes=-5"
// or another unit yields nothing, and the caller then sends the whole body with 200. Of a list,
// only the first range is used, because the number parser stops at the comma.
std::optional<ByteRange> parse_range(const std::string& value) {
  std::string_view text = trim(value);
  if (!text.starts_with("bytes=")) return std::nullopt;
  text.remove_prefix(6);
  auto dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  ByteRange range;
  range.start = std::stoull(std::string(text.substr(0, dash)));
  if (dash + 1 < text.size()) range.end = std::stoull(std::string(text.substr(dash + 1)));
  return range;
}

// A range is served only while an If-Range validator still names the resource: an entity tag
// by strong comparison (a weak one never matches), a date by equality with Last-Modified.
bool if_range_holds(const HttpRequestInfo& request, const std::optional<std::string>& etag,
                    const std::optional<std::string>& last_modified) {
  auto it = request.headers.find("if-range");
  if (it == request.headers.end()) return true;
  const std::string& value = it->second;
  if (value.starts_with("W/")) return false;
  if (value.starts_with("\"")) return etag && *etag == value;
  return last_modified && *last_modified == value;
}

// Codes not listed get a placeholder text; clients go by the number.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// Formats the time in UTC in the form HTTP headers use: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::time_t when) {
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

// Port 0 lets the kernel choose; the port actually bound is read back before the acceptor starts,
// so url() is right as soon as the constructor returns. Throws when the address is not a dotted
// IPv4 one or cannot be bound.
HttpFaultServer::HttpFaultServer(std::string address, std::uint16_t port)
    : address_(std::move(address)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("bad address " + address_);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpFaultServer::~HttpFaultServer() {
  stop();
}

std::string HttpFaultServer::url(std::string_view path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
}

void HttpFaultServer::put(const std::string& path, std::string body,
                          std::optional<std::string> etag,
                          std::optional<std::string> last_modified) {
  std::lock_guard lock(mutex_);
  Resource& resource = resources_[path];
  // Starts from an empty resource, so a redirect set earlier on the same path does not survive.
  resource = Resource{};
  resource.body = std::move(body);
  resource.etag = std::move(etag);
  resource.last_modified = std::move(last_modified);
}

void HttpFaultServer::redirect(const std::string& from, const std::string& to, int status) {
  std::lock_guard lock(mutex_);
  Resource& resource = resources_[from];
  resource = Resource{};
  resource.redirect_to = to;
  resource.redirect_status = status;
}

// The callback runs on connection threads without the mutex held. It may therefore call this
// server's own methods, but it can be entered by several connections at once and has to cope with
// that.
void HttpFaultServer::set_faults(std::function<HttpFault(const HttpRequestInfo&)> decide) {
  std::lock_guard lock(mutex_);
  decide_ = std::move(decide);
}

std::vector<HttpRequestInfo> HttpFaultServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t HttpFaultServer::request_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

void HttpFaultServer::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    // A counter rather than a flag: a release frees those who noted an older value, while a stall
    // that begins afterwards waits for the next release.
    ++stall_generation_;
  }
  stall_cv_.notify_all();
}

// Safe to repeat: the destructor calls it again after an explicit stop, and the exchange lets only
// the first call do the work. Shutting the listening socket down wakes the acceptor from
// accept4(), and joining it first means that no new connection thread can appear while the others
// are collected.
void HttpFaultServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Shut down but not closed: that wakes a thread blocked in recv() or send(), and each thread
    // closes its own descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connections_);
  }
  // No waiter can miss this: `stopping_` was set before the mutex was taken above, so a waiter has
  // either seen it or is already waiting.
  stall_cv_.notify_all();
  // Joined without the mutex, which each connection thread needs once more to take its descriptor
  // off the list.
  for (std::thread& t : threads) t.join();
}

void HttpFaultServer::accept_loop() {
  while (!stopping_) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::lock_guard lock(mutex_);
    // A connection accepted while stop() is under way is dropped instead of getting a thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    const int number = next_connection_++;
    // A finished thread stays in `connections_` until stop() joins it.
    connections_.emplace_back([this, fd, number, peer_ip = std::string(ip)] {
      serve(fd, number, peer_ip);
      {
        std::lock_guard lock(mutex_);
        // Removed before the close, so stop() cannot shut down a number that the kernel has since
        // given to another socket.
        open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
      }
      ::close(fd);
    });
  }
}

// Bytes beyond a request's blank line stay in `buffer` and count as the start of the next request,
// which lets one connection carry several. Returning leaves the closing of `fd` to the thread that
// called.
void HttpFaultServer::serve(int fd, int connection, std::string peer_ip) {
  std::string buffer;
  char chunk[8192];
  while (!stopping_) {
    auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);

    HttpRequestInfo request;
    request.connection = connection;
    request.peer_ip = peer_ip;
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    auto first_space = request_line.find(' ');
    auto second_space = request_line.find(' ', first_space + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from
    // position 4.
    request.path = request_line.substr(first_space + 1, second_space - first_space - 1);
    // A request through an HTTP proxy carries the absolute URL.
    if (request.path.starts_with("http://")) {
      auto slash = request.path.find('/', 7);
      request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
    }
    // `line_end` stands on the CR LF before the header about to be read. The last header has none
    // after it, because the head was cut there, and the npos that results ends the loop.
    while (line_end != std::string::npos) {
      std::size_t next = head.find("\r\n", line_end + 2);
      std::string line = head.substr(
          line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        // A header sent twice keeps its last value.
        request.headers[lower(line.substr(0, colon))] = std::string(trim(line.substr(colon + 1)));
      }
      line_end = next;
    }
    if (auto it = request.headers.find("range"); it != request.headers.end()) {
      request.range = it->second;
    }
    {
      std::lock_guard lock(mutex_);
      // Taken under the same lock as the append, so the index is the request's position in
      // requests() even with several connections.
      request.index = static_cast<int>(log_.size());
      log_.push_back(request);
    }
    if (!answer(fd, request)) return;
  }
}

// Returns whether the connection may carry another request. The cases are tried in order: refusal,
// silence, a forced status or missing path, a redirect, and last the body with its range.
bool HttpFaultServer::answer(int fd, const HttpRequestInfo& request) {
  HttpFault fault;
  Resource resource;
  bool found = false;
  {
    std::function<HttpFault(const HttpRequestInfo&)> decide;
    {
      std::lock_guard lock(mutex_);
      decide = decide_;
    }
    // Called before the lookup and outside the lock, so a callback that changes a resource with
    // put() already affects this answer.
    if (decide) fault = decide(request);
    std::lock_guard lock(mutex_);
    std::string path = request.path.substr(0, request.path.find('?'));
    if (auto it = resources_.find(path); it != resources_.end()) {
      // Copied, so a put() during a slow or paused transfer does not change the bytes being sent.
      resource = it->second;
      found = true;
    }
  }
  if (fault.refuse) return false;
  if (fault.silent) return stall(fd);

  std::string head;
  auto validators = [&] {
    std::string text;
    // A validator from the fault takes precedence over the resource's own. The If-Range check
    // below chooses in the same way, so the condition is tested against what the client is sent.
    if (auto etag = fault.etag ? fault.etag : resource.etag) text += "ETag: " + *etag + "\r\n";
    if (auto lm = fault.last_modified ? fault.last_modified : resource.last_modified) {
      text += "Last-Modified: " + *lm + "\r\n";
    }
    const std::string date = fault.date.value_or(http_date(::time(nullptr)));
    // An empty date in the fault leaves the header out; no date at all means the current time.
    if (!date.empty()) text += "Date: " + date + "\r\n";
    return text;
  };
  auto status_line = [](int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  };

  if (!found || fault.status) {
    const int status = fault.status.value_or(404);
    head = status_line(status) + validators() + "Content-Length: 0\r\n\r\n";
    return send_all(fd, head, 0);
  }
  if (resource.redirect_to) {
    std::string location = *resource.redirect_to;
    // A path is completed with this server's own address; any other target goes out as given.
    if (location.starts_with("/")) location = url(location);
    head = status_line(resource.redirect_status) + "Location: " + location +
           "\r\nContent-Length: 0\r\n\r\n";
    return send_all(fd, head, 0);
  }

  const std::uint64_t size = resource.body.size();
  std::uint64_t from = 0;
  std::uint64_t to = size == 0 ? 0 : size - 1;  // inclusive
  int status = 200;
  std::optional<ByteRange> range;
  if (request.range && !fault.ignore_range && !fault.whole_body_as_206 &&
      (fault.ignore_if_range ||
       if_range_holds(request, fault.etag ? fault.etag : resource.etag,
                      fault.last_modified ? fault.last_modified : resource.last_modified))) {
    range = parse_range(*request.range);
  }
  // `range` stays empty in this case, so the 206 carries the full body and no Content-Range.
  if (request.range && fault.whole_body_as_206) status = 206;
  if (range) {
    // With 100 bytes, "bytes=99-" still gets the last one and "bytes=100-" gets 416. An empty body
    // has no valid start, so any parsed range ends here.
    if (range->start >= size) {
      head = status_line(416) + validators() + "Content-Range: bytes */" + std::to_string(size) +
             "\r\nContent-Length: 0\r\n\r\n";
      return send_all(fd, head, 0);
    }
    status = 206;
    from = range->start;
    if (range->end && !fault.ignore_range_end) to = std::min(*range->end, size - 1);
    if (fault.range_shift != 0) {
      // Moves the range but keeps its length, in signed arithmetic because the shift may lead
      // below zero. Of 100 bytes, 10-19 shifted by 5 becomes 15-24, and shifted by -20 it becomes
      // 0-9. Header and body both follow the moved range.
      const std::int64_t shifted = static_cast<std::int64_t>(from) + fault.range_shift;
      const std::uint64_t length = to - from;
      from = static_cast<std::uint64_t>(std::max<std::int64_t>(0, shifted));
      to = std::min(from + length, size - 1);
    }
  }
  std::string_view body = std::string_view(resource.body);
  body = size == 0 ? std::string_view() : body.substr(from, to - from + 1);

  std::size_t announced = body.size();
  std::size_t send_count = body.size();
  // A cut lowers the announced length too, while an abort or stall leaves it whole. For a
  // 1000-byte body and a limit of 400, the cut announces 400 and sends 400; the abort announces
  // 1000, sends 400 and closes.
  if (fault.cut_after) announced = send_count = std::min(*fault.cut_after, body.size());
  if (fault.abort_after) send_count = std::min(*fault.abort_after, body.size());
  if (fault.stall_after) send_count = std::min(*fault.stall_after, body.size());

  head = status_line(status) + validators() + "Accept-Ranges: bytes\r\n";
  if (status == 206 && range && !fault.omit_content_range) {
    head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
            (fault.unknown_total ? std::string("*") : std::to_string(size)) + "\r\n";
  }
  head += "Content-Length: " + std::to_string(announced) + "\r\n";
  for (const std::string& line : fault.extra_headers) head += line + "\r\n";
  head += "\r\n";
  std::uint64_t generation = 0;
  {
    // Taken before any byte goes out: a release that comes once the client has them counts.
    std::lock_guard lock(mutex_);
    generation = stall_generation_;
  }
  if (!send_all(fd, head, 0)) return false;
  // A pause at or past the last byte to send is ignored; otherwise the rest follows once released.
  if (fault.pause_after && *fault.pause_after < send_count) {
    if (!send_all(fd, body.substr(0, *fault.pause_after), fault.rate_bps)) return false;
    if (!wait_for_release(generation)) return false;
    body.remove_prefix(*fault.pause_after);
    send_count -= *fault.pause_after;
  }
  // Starts a new pacing clock, so the time spent paused is not made up by a burst.
  if (!send_all(fd, body.substr(0, send_count), fault.rate_bps)) return false;
  if (fault.stall_after) return stall(fd);
  if (fault.abort_after) return false;
  return true;
}

// A rate of 0 sends in pieces of up to 256 KiB without waiting. Otherwise a piece is a twentieth
// of a second's worth, at least 1024 bytes: at 100000 bytes per second, 5000 bytes go out and the
// next piece waits until 50 ms after the start. Due times count from the start, so small delays do
// not add up.
bool HttpFaultServer::send_all(int fd, std::string_view bytes, std::uint64_t rate_bps) {
  const std::size_t piece = rate_bps ? std::max<std::size_t>(1024, rate_bps / 20) : 256 * 1024;
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sent_total = 0;
  while (!bytes.empty()) {
    if (stopping_) return false;
    const std::size_t n_wanted = std::min(piece, bytes.size());
    ssize_t n = ::send(fd, bytes.data(), n_wanted, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    sent_total += static_cast<std::uint64_t>(n);
    if (rate_bps) {
      const auto due = started + std::chrono::microseconds(sent_total * 1'000'000 / rate_bps);
      std::this_thread::sleep_until(due);
    }
  }
  return true;
}

// Returns at once if a release has come since `generation` was read, and false only when the
// server is stopping.
bool HttpFaultServer::wait_for_release(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  stall_cv_.wait(lock, [&] { return stopping_ || stall_generation_ != generation; });
  return !stopping_;
}

// Counts only releases that come after this point, and its false result makes the caller close the
// connection even when released.
bool HttpFaultServer::stall(int fd) {
  std::unique_lock lock(mutex_);
  const std::uint64_t generation = stall_generation_;
  stall_cv_.wait(lock, [&] { return stopping_ || stall_generation_ != generation; });
  return false;
}

// Nothing calls accept(): the kernel completes the handshake from the listen queue, so a client
// connects and then waits for an answer that does not come.
SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0) {
    throw std::runtime_error("silent server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
  ::close(fd_);
}

std::string SilentServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/silent";
}

}  // namespace tdm::test
