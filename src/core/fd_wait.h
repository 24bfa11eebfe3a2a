// Waiting on descriptors with a deadline and a cancel descriptor, and the outcome of such I/O.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/file_util.h"

namespace tdm {

// What a blocking step may wait for besides its own descriptor: an optional deadline and an
// optional descriptor that becomes readable when the step should give up (a cancel signal).
struct IoWait {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int cancel_fd = -1;

  static IoWait forever() { return {}; }
  static IoWait within(std::chrono::milliseconds limit) {
    return {std::chrono::steady_clock::now() + limit, -1};
  }
};

enum class IoStatus { Ok, Eof, Cancelled, TimedOut, Error };

struct IoResult {
  IoStatus status = IoStatus::Ok;
  std::size_t bytes = 0;
  std::string error;  // the description of Error

  static IoResult ok(std::size_t n) { return {IoStatus::Ok, n, {}}; }
  static IoResult of(IoStatus status) { return {status, 0, {}}; }
  static IoResult failed(std::string text) { return {IoStatus::Error, 0, std::move(text)}; }
};

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT), the cancel descriptor is readable or
// the deadline passes. A wait interrupted by a signal resumes with the remaining time.
IoStatus wait_fd(int fd, short events, const IoWait& wait, std::string* error);

// Whether `fd` has something to read right now (a fired cancel descriptor, say).
bool is_readable_now(int fd);

// Puts a descriptor into (or out of) non-blocking mode; false on failure.
bool set_nonblocking(int fd, bool on);

// The description of an IoResult that did not deliver data, for messages.
std::string io_failure_text(const IoResult& result);

}  // namespace tdm
