// Runs a blocking job on a thread of its own and waits for it at most a given time: the window
// uses it for the exit save, so that a lock held elsewhere can delay the program's end but never
// keep a closed window's process alive.
#pragma once

#include <chrono>
#include <functional>

namespace tdm {

// True when `job` finished within `limit`. Otherwise the job goes on in the background (the
// process is about to end) and false comes back at once.
bool run_within(std::function<void()> job, std::chrono::milliseconds limit);

}  // namespace tdm
