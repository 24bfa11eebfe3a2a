/*
 * Runs a body on a detached thread and lets a handle signal it to abort or wait for its end.
 * Thread and handle share one State, so it stays alive for the thread even if the handle goes
 * first. A handle without a state counts as finished.
 */
#include "core/runtime.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tdm {

struct TaskHandle::State {
  CancelToken abort;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

void TaskHandle::abort() const {
  if (state_) state_->abort.fire();
}

void TaskHandle::join() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool TaskHandle::wait_for(std::chrono::nanoseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

TaskHandle spawn(std::function<void(const CancelToken&)> body) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  std::thread([state = handle.state_, body = std::move(body)] {
    body(state->abort);
    {
      // Set under the mutex, so a waiter cannot find done false, miss the notification and then
      // sleep for good.
      std::lock_guard lock(state->mutex);
      state->done = true;
    }
    state->cv.notify_all();
  }).detach();
  return handle;
}

}  // namespace tdm
