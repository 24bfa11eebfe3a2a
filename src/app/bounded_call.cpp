/*
 * Runs the job on a detached thread while the caller sleeps on a condition variable until the job
 * ends or the limit passes.
 */
#include "app/bounded_call.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tdm {

bool run_within(std::function<void()> job, std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
  };
  // Shared with the thread, which may outlive this call.
  auto done = std::make_shared<Done>();
  std::thread([done, job = std::move(job)] {
    job();
    std::lock_guard lock(done->mutex);
    done->finished = true;
    done->changed.notify_all();
  }).detach();
  std::unique_lock lock(done->mutex);
  // The predicate is tested before sleeping, so a job that has already finished returns true at
  // once.
  return done->changed.wait_for(lock, limit, [&] { return done->finished; });
}

}  // namespace tdm
