/*
 * Runs a scripted FTP server on one background thread, which accepts a control connection, answers
 * its commands until it ends, and only then accepts the next. Replies set in the script are looked
 * up before the built-in handling of a verb, so a scripted verb loses its usual effect. A built-in
 * download needs PASV or EPSV first, which opens a listener that one RETR uses up, and it starts
 * at the offset left by REST. The command log is shared with the test's thread under a mutex, and
 * the counters are atomic.
 */
#include "support/ftp/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace tdm::test {
namespace {

// Leaves the port at zero so that the kernel picks a free one, then reads it back with
// getsockname. The caller owns the returned descriptor and must close it.
int listen_on_loopback(bool ipv6, std::uint16_t* port) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return fd;
}

// Per control connection: buffered line reading that also watches the server's stop signal.
class Session {
 public:
  Session(int control, int stop_fd) : control_(control), stop_fd_(stop_fd) {}

  enum class Wait { Line, Closed, Timeout };

  // Returns one line without its CR LF and keeps what follows in `buffer_`, so commands sent
  // together come out one by one: "NOOP\r\nQU" yields "NOOP" and leaves "QU" for later. The
  // timeout applies to each wait for bytes, not to the whole line; -1 waits without limit and 0
  // takes only what has already arrived. Closed stands for the peer's end, a receive error and the
  // server's stop alike.
  Wait next_line(std::string& line, int timeout_ms) {
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Wait::Line;
      }
      pollfd fds[2] = {{control_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout_ms);
      if (n == 0) return Wait::Timeout;
      if (n < 0) continue;
      // Checked before the control socket, so a stop wins over input that is still waiting.
      if (fds[1].revents) return Wait::Closed;
      char buf[4096];
      ssize_t got = ::recv(control_, buf, sizeof buf, 0);
      if (got <= 0) return Wait::Closed;
      buffer_.append(buf, static_cast<std::size_t>(got));
    }
  }

  // Polls without waiting, for loops that are busy with something other than next_line(). The
  // eventfd is never read, so once written it stays readable for every later check.
  bool stopping() const {
    pollfd fd{stop_fd_, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
  }

 private:
  int control_;
  int stop_fd_;
  std::string buffer_;
};

std::string upper(std::string_view text) {
  std::string out;
  // toupper() is undefined for negative values, which a plain char can hold for the bytes of
  // non-ASCII text.
  for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

FtpScriptServer::FtpScriptServer(FtpScript script) : script_(std::move(script)) {
  listen_fd_ = listen_on_loopback(script_.ipv6, &port_);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because run() polls both descriptors from its first step.
  thread_ = std::thread([this] { run(); });
}

FtpScriptServer::~FtpScriptServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  // The thread must be gone before the descriptors it polls are closed.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string FtpScriptServer::authority() const {
  return (script_.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

std::string FtpScriptServer::url(std::string_view path) const {
  return "ftp://" + authority() + std::string(path);
}

std::vector<std::string> FtpScriptServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool FtpScriptServer::received(std::string_view line) const {
  std::lock_guard lock(mutex_);
  // Compares the whole line, arguments and letter case included; the log keeps lines as the client
  // sent them.
  return std::find(commands_.begin(), commands_.end(), line) != commands_.end();
}

std::string FtpScriptServer::command_starting(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  for (const auto& command : commands_) {
    if (command.compare(0, prefix.size(), prefix) == 0) return command;
  }
  return {};
}

void FtpScriptServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int control = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (control < 0) continue;
    ++connections_;
    serve(control);
    ::close(control);
  }
}

void FtpScriptServer::serve(int control) {
  Session session(control, stop_fd_);
  auto send_reply = [&](std::string_view text) {
    // With a fragment of 5, the 12 bytes of "200 Tipo I\r\n" go out as 5, 5 and 2. An empty text
    // skips the loop, which is how a scripted empty reply becomes silence.
    const std::size_t step = script_.reply_fragment ? script_.reply_fragment : text.size();
    for (std::size_t at = 0; at < text.size(); at += step) {
      ::send(control, text.data() + at, std::min(step, text.size() - at), MSG_NOSIGNAL);
      if (script_.reply_fragment) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  send_reply(script_.greeting);

  // Outlives the REST command: the offset waits here until a RETR takes it and sets it back to
  // zero.
  std::uint64_t rest = 0;
  int pasv_fd = -1;
  auto close_pasv = [&] {
    if (pasv_fd >= 0) ::close(pasv_fd);
    pasv_fd = -1;
  };

  std::string line;
  while (session.next_line(line, -1) == Session::Wait::Line) {
    {
      // Logged before any reply goes out, so a test that has seen the reply also finds the
      // command.
      std::lock_guard lock(mutex_);
      commands_.push_back(line);
    }
    // A command without a space leaves npos here, which makes the whole line the verb and the
    // argument empty.
    const auto space = line.find(' ');
    const std::string verb = upper(line.substr(0, space));
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);

    // Skips everything below, state changes included: a scripted PASV opens no listener and a
    // scripted QUIT does not end the session.
    if (auto it = script_.replies.find(verb); it != script_.replies.end()) {
      send_reply(it->second);
      continue;
    }
    if (verb == "USER") {
      if (arg != script_.user) {
        send_reply("530 Usuario no válido\r\n");
      } else {
        send_reply("331 Contraseña, por favor\r\n");
      }
    } else if (verb == "PASS") {
      send_reply(arg == script_.password ? "230 Dentro\r\n" : "530 Login incorrect.\r\n");
    } else if (verb == "TYPE") {
      send_reply("200 Tipo I\r\n");
    } else if (verb == "SIZE") {
      auto file = script_.files.find(arg);
      send_reply(file == script_.files.end()
                     ? "550 No existe\r\n"
                     : "213 " + std::to_string(file->second.size()) + "\r\n");
    } else if (verb == "MDTM") {
      auto time = script_.modified.find(arg);
      send_reply(time == script_.modified.end() ? "550 Could not get file modification time.\r\n"
                                                : "213 " + time->second + "\r\n");
    } else if (verb == "REST") {
      rest = std::stoull(arg);
      send_reply("350 Reinicio en " + arg + "\r\n");
    } else if (verb == "PASV") {
      // A repeated PASV or EPSV replaces the earlier listener, so at most one is open per session.
      close_pasv();
      std::uint16_t port = 0;
      pasv_fd = listen_on_loopback(script_.ipv6, &port);
      const std::string host = script_.ipv6 ? "::1" : "127,0,0,1";
      // The port travels as two decimal bytes, high one first: 50001 is sent as 195,81 because 195
      // * 256 + 81 = 50001.
      send_reply("227 Entering Passive Mode (" + host + "," + std::to_string(port / 256) + "," +
                 std::to_string(port % 256) + ").\r\n");
    } else if (verb == "EPSV") {
      close_pasv();
      std::uint16_t port = 0;
      pasv_fd = listen_on_loopback(script_.ipv6, &port);
      send_reply("229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)\r\n");
    } else if (verb == "RETR") {
      auto file = script_.files.find(arg);
      if (pasv_fd < 0) {
        send_reply("425 Use PASV first.\r\n");
        continue;
      }
      if (file == script_.files.end()) {
        close_pasv();
        send_reply("550 Failed to open file.\r\n");
        continue;
      }
      // Only an offset beyond the end counts; one equal to the size goes on to an empty,
      // successful transfer.
      if (script_.rest_past_end_reply && rest > file->second.size()) {
        close_pasv();
        rest = 0;
        send_reply(*script_.rest_past_end_reply);
        continue;
      }
      send_reply("150 Opening BINARY mode data connection.\r\n");
      pollfd accept_fd{pasv_fd, POLLIN, 0};
      // Bounds the wait for a client that never connects, since the stop signal is not watched
      // here.
      if (::poll(&accept_fd, 1, 5000) <= 0) {
        close_pasv();
        send_reply("425 No data connection.\r\n");
        continue;
      }
      int data = ::accept4(pasv_fd, nullptr, nullptr, SOCK_CLOEXEC);
      close_pasv();
      const std::string& content = file->second;
      // Clamps the offset: with 10 bytes of content and a REST of 20, `at` becomes 10 and the loop
      // ends without sending.
      std::size_t at = std::min<std::uint64_t>(rest, content.size());
      // Counts from the restart offset, not from the start of the file, and is what `stall_after`
      // is measured against.
      std::size_t sent_now = 0;
      rest = 0;
      bool aborted = false;
      bool control_closed = false;
      while (!aborted && !control_closed && !session.stopping()) {
        const bool stalled = sent_now >= script_.stall_after;
        if (at >= content.size()) break;
        // A stalled transfer stops asking for POLLOUT, which would otherwise be reported at once
        // and make the loop spin. The control connection is still watched, so an ABOR gets
        // through.
        pollfd fds[2] = {{control, POLLIN, 0},
                         {data, static_cast<short>(stalled ? 0 : POLLOUT), 0}};
        // The short timeout brings the loop back to its stopping() check even while nothing
        // happens on either socket.
        if (::poll(fds, 2, 100) <= 0) continue;
        if (fds[0].revents) {
          std::string abor;
          // Takes only what is there: half a line stays buffered for the next round. A full line
          // other than ABOR is logged but gets no reply during the transfer.
          auto got = session.next_line(abor, 0);
          if (got == Session::Wait::Closed) control_closed = true;
          if (got == Session::Wait::Line) {
            std::lock_guard lock(mutex_);
            commands_.push_back(abor);
            aborted = upper(abor) == "ABOR";
          }
          continue;
        }
        if (fds[1].revents & (POLLERR | POLLHUP)) break;
        // The last term makes the stall exact: with a chunk of 16384 and a stall after 20000, the
        // writes are at most 16384 and then 3616 bytes.
        std::size_t n =
            std::min({script_.chunk, content.size() - at, script_.stall_after - sent_now});
        ssize_t wrote = ::send(data, content.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote <= 0) {
          // The send does not block, so a full socket buffer means going back to poll, where an
          // ABOR can be noticed.
          if (errno == EAGAIN) continue;
          break;
        }
        at += static_cast<std::size_t>(wrote);
        sent_now += static_cast<std::size_t>(wrote);
        data_sent_ += static_cast<std::uint64_t>(wrote);
      }
      ::close(data);
      if (control_closed) break;
      if (aborted) {
        // Two replies are due: 426 ends the RETR and 226 answers the ABOR itself.
        send_reply("426 Connection closed; transfer aborted.\r\n");
        send_reply("226 Abort successful\r\n");
      } else if (at < content.size()) {
        send_reply("426 Transfer failed\r\n");
      } else if (script_.close_without_final_reply) {
        break;
      } else {
        send_reply("226 Transfer complete.\r\n");
      }
    } else if (verb == "ABOR") {
      send_reply("225 No transfer to ABOR.\r\n");
    } else if (verb == "QUIT") {
      send_reply("221 Adiós.\r\n");
      break;
    } else {
      send_reply("502 Command not implemented.\r\n");
    }
  }
  // Covers a session that ends after PASV or EPSV without a RETR to use the listener.
  close_pasv();
}

}  // namespace tdm::test
