/*
 * Copies of a token share one state, whose mutex settles whether firing or removal gets a
 * callback. Firing takes the whole list out and runs it unlocked, so a callback may itself use the
 * token without deadlock.
 */
#include "core/cancel_token.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tdm {

struct CancelToken::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> fired{false};
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
  CallbackId next_id = 1;
  // Set while fire() runs callbacks, so that removal can wait for them to finish.
  std::thread::id firing_thread;
  bool firing = false;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::fire() const {
  std::vector<std::pair<CallbackId, std::function<void()>>> to_run;
  {
    std::lock_guard lock(state_->mutex);
    // A second call returns here at once, even while the first is still running callbacks.
    if (state_->fired.exchange(true)) return;
    to_run.swap(state_->callbacks);
    state_->firing = true;
    state_->firing_thread = std::this_thread::get_id();
  }
  // Waiters wake before the callbacks run, so a finished wait does not mean that they are done.
  state_->cv.notify_all();
  for (auto& [id, callback] : to_run) callback();
  {
    std::lock_guard lock(state_->mutex);
    state_->firing = false;
  }
  state_->cv.notify_all();
}

bool CancelToken::fired() const {
  return state_->fired.load();
}

bool CancelToken::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->fired.load(); });
}

void CancelToken::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->fired.load(); });
}

CancelToken::CallbackId CancelToken::on_fire(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    // Tested under the lock that fire() holds for its swap, so a callback is either in the swapped
    // list or run below, never lost.
    if (!state_->fired) {
      CallbackId id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(callback));
      return id;
    }
  }
  callback();
  // Ids start at 1, so 0 matches no entry on removal.
  return 0;
}

void CancelToken::remove_callback(CallbackId id) const {
  std::unique_lock lock(state_->mutex);
  auto& list = state_->callbacks;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == id) {
      list.erase(it);
      return;
    }
  }
  // Already taken by fire(): wait until it has run, unless we are inside that very callback.
  if (state_->firing && state_->firing_thread != std::this_thread::get_id()) {
    // This waits for the whole batch, so the caller must hold no lock that one of those callbacks
    // needs.
    state_->cv.wait(lock, [&] { return !state_->firing; });
  }
}

}  // namespace tdm
