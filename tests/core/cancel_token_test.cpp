/*
 * Checks cancellation from three sides: callbacks registered on a token, timed waits on it, and a
 * spawned task that is handed a token and has to watch it itself. Copies of a token share one
 * fired state, so a test can fire through one object and observe through another.
 */
#include "core/cancel_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/runtime.h"

namespace tdm {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, FiringOneCopyFiresAllAndRunsCallbacksOnce) {
  CancelToken token;
  CancelToken copy = token;
  std::atomic<int> calls{0};
  copy.on_fire([&] { ++calls; });
  EXPECT_FALSE(token.fired());
  token.fire();
  token.fire();
  EXPECT_TRUE(copy.fired());
  EXPECT_EQ(calls, 1);
  // Registered after the fact: runs at once.
  copy.on_fire([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(CancelToken, WaitForReturnsAsSoonAsFired) {
  CancelToken token;
  EXPECT_FALSE(token.wait_for(1ms));
  std::thread firer([&] {
    // The pause makes it likely that the main thread is already waiting when the token fires, so
    // the wake-up itself is exercised.
    std::this_thread::sleep_for(20ms);
    token.fire();
  });
  // A generous bound: the point is that it does not wait the full minute.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(token.wait_for(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  firer.join();
}

TEST(CancelToken, RemovedCallbackDoesNotRun) {
  CancelToken token;
  bool ran = false;
  {
    // The registration lasts as long as this object, and the inner block ends it before fire().
    CancelCallback scoped(token, [&] { ran = true; });
  }
  token.fire();
  EXPECT_FALSE(ran);
}

TEST(Runtime, AbortIsCooperativeAndJoinWaitsForTheEnd) {
  std::atomic<bool> saw_abort{false};
  TaskHandle task = spawn([&](const CancelToken& abort) {
    // Returns only once abort() is called, so the 10 ms wait below has to time out.
    abort.wait();
    saw_abort = true;
  });
  EXPECT_FALSE(task.wait_for(10ms));
  task.abort();
  task.join();
  EXPECT_TRUE(saw_abort);
  EXPECT_TRUE(task.finished());
  task.join();  // joining twice is fine
}

}  // namespace
}  // namespace tdm
