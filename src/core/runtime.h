// Tasks are threads: each spawned task runs on its own thread and is reached through a handle
// that can ask it to stop (cooperatively, through its abort token) and wait for its end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/cancel_token.h"

namespace tdm {

class TaskHandle {
 public:
  TaskHandle() = default;

  // Fires the task's abort token; the task stops at its next check.
  void abort() const;
  // Waits for the task's end. Safe to call from several threads and more than once.
  void join() const;
  bool wait_for(std::chrono::nanoseconds timeout) const;
  bool finished() const;
  bool valid() const { return state_ != nullptr; }

 private:
  friend TaskHandle spawn(std::function<void(const CancelToken&)> body);
  struct State;
  std::shared_ptr<State> state_;
};

// Starts `body` on a thread of its own. The body receives the task's abort token.
TaskHandle spawn(std::function<void(const CancelToken& abort)> body);

}  // namespace tdm
