// tdm-commands: the program without its window. It starts like the program, then reads one
// command a line on standard input and answers on standard output, one JSON object a line:
//
//   in:  {"id": N, "cmd": "get_state", "args": {...}}
//   out: {"id": N, "ok": VALUE} | {"id": N, "err": TEXT} | {"event": NAME, "payload": {...}}
//
// A line is read as strictly as a message of the window's bridge (a key given twice, invalid
// UTF-8 or nesting deeper than 512 levels is refused with an error line). Commands run
// concurrently, as in the window, so replies may come out of order. At the end of the input it
// waits for the replies of the commands already started; at the end of the input or on SIGTERM (or
// SIGINT) it saves like a closing window (exit requested, then exit) and exits with status 0.
// Anything else the process prints on standard output goes to standard error, so the answer lines
// stay whole.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_util.h"
#include "core/json_reader.h"
#include "downloader/manager/command_table.h"
#include "downloader/manager/startup.h"
#include "downloader/model/event_sink.h"

namespace {

using tdm::Json;
using tdm::OrderedJson;

// One writer for replies and events, so lines never interleave.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // Writes `parts` and a line break as one line. The parts go out as they are, gathered by the
  // kernel: a reply of get_state is large, and copying it into a line first cost more than the
  // reply took to build.
  void write_line(std::initializer_list<std::string_view> parts) {
    std::vector<iovec> pieces;
    pieces.reserve(parts.size() + 1);
    for (std::string_view part : parts) {
      if (!part.empty()) pieces.push_back({const_cast<char*>(part.data()), part.size()});
    }
    static const char kNewline = '\n';
    pieces.push_back({const_cast<char*>(&kNewline), 1});
    std::lock_guard lock(mutex_);
    write_all_pieces(pieces);
  }

 private:
  // Failures are dropped, as a closed reader cannot be told anything.
  void write_all_pieces(std::vector<iovec>& pieces) {
    std::size_t first = 0;
    while (first < pieces.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
      ssize_t n = writev(fd_, &pieces[first], count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      auto done = static_cast<std::size_t>(n);
      while (first < pieces.size() && done >= pieces[first].iov_len) {
        done -= pieces[first].iov_len;
        ++first;
      }
      if (first < pieces.size()) {
        pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + done;
        pieces[first].iov_len -= done;
      }
    }
  }

  std::mutex mutex_;
  int fd_;
};

class LineSink final : public tdm::EventSink {
 public:
  explicit LineSink(LineWriter& writer) : writer_(writer) {}
  void emit(const std::string& event, const std::string& payload_json) override {
    // The payload is already compact JSON: it goes in as it is.
    writer_.write_line(
        {"{\"event\":", tdm::dump_compact(OrderedJson(event)), ",\"payload\":", payload_json, "}"});
  }

 private:
  LineWriter& writer_;
};

// Replies still owed for commands already started; its descriptor becomes readable whenever the
// count drops to zero, so the reading loop can wait for it and for a signal at once.
class PendingReplies {
 public:
  PendingReplies() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) {
      std::uint64_t one = 1;
      (void)!write(wake_fd_, &one, sizeof one);
    }
  }
  bool none() {
    std::lock_guard lock(mutex_);
    return count_ == 0;
  }
  int wake_fd() const { return wake_fd_; }

 private:
  std::mutex mutex_;
  long count_ = 0;
  int wake_fd_;
};

void write_error(LineWriter& writer, const std::string& id_json, const std::string& text) {
  writer.write_line({"{\"id\":", id_json, ",\"err\":", tdm::dump_compact(OrderedJson(text)), "}"});
}

void handle_line(std::string_view line, tdm::CommandTable& table, LineWriter& writer,
                 PendingReplies& pending) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  // The window's bridge reads its messages with this parser too: the same rules (and nesting
  // limit) hold for a line here.
  tdm::Result<Json> parsed = tdm::parse_json_strict(line);
  if (!parsed) {
    write_error(writer, "null", "invalid request line: " + parsed.error());
    return;
  }
  const Json& request = *parsed;
  if (!request.is_object()) {
    write_error(writer, "null", "invalid request line: expected an object");
    return;
  }
  auto id = request.find("id");
  std::string id_json = id != request.end() ? id->dump() : "null";
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    write_error(writer, id_json, "invalid request line: `cmd` must be a string");
    return;
  }
  std::string name = cmd->get<std::string>();
  auto args_value = request.find("args");
  std::string args = args_value != request.end() ? args_value->dump() : "{}";

  pending.add();
  bool handled = table.route_command(
      name, args, [&writer, &pending, id_json](tdm::Result<std::string> result) {
        if (result) {
          writer.write_line({"{\"id\":", id_json, ",\"ok\":", *result, "}"});
        } else {
          write_error(writer, id_json, result.error());
        }
        pending.done();
      });
  if (!handled) {
    pending.done();
    write_error(writer, id_json, tdm::command_not_found_text(name));
  }
}

}  // namespace

int main() {
  // Signals are taken through a descriptor, by the reading loop; no thread sees them otherwise.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

  // The answer lines get a descriptor of their own; whatever else writes to standard output
  // (a started helper program, a library) lands on standard error.
  int out_fd = dup(STDOUT_FILENO);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  LineWriter writer(out_fd);

  auto sink = std::make_shared<LineSink>(writer);
  tdm::CommandTable table(tdm::start_manager(tdm::home_folder()), sink);
  table.on_setup();

  PendingReplies pending;
  std::string buffer;
  char chunk[65536];
  bool end_of_input = false;
  while (!end_of_input) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (poll(fds, signal_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (signal_fd >= 0 && (fds[1].revents & POLLIN)) {
      // Like a window closed while work is under way: nothing is awaited.
      table.on_exit_event();
      table.on_exit_event();
      _exit(0);
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      end_of_input = true;
    } else {
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      handle_line(std::string_view(buffer).substr(start, nl - start), table, writer, pending);
    }
    buffer.erase(0, start);
  }
  if (!buffer.empty()) handle_line(buffer, table, writer, pending);

  while (!pending.none()) {
    pollfd fds[2] = {{pending.wake_fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (poll(fds, signal_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
    if (signal_fd >= 0 && (fds[1].revents & POLLIN)) break;
    std::uint64_t drained;
    (void)!read(pending.wake_fd(), &drained, sizeof drained);
  }
  table.on_exit_event();
  table.on_exit_event();
  // Runners still going end with the process, as in the window; their part files stay.
  _exit(0);
}
