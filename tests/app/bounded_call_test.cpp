#include "app/bounded_call.h"

#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace tdm {
namespace {

using namespace std::chrono_literals;

TEST(RunWithin, AFinishedJobReportsTrue) {
  bool ran = false;
  EXPECT_TRUE(run_within([&] { ran = true; }, 60s));
  EXPECT_TRUE(ran);
}

TEST(RunWithin, AJobThatNeverEndsDoesNotKeepTheCallerWaiting) {
  // The job waits for a release that comes only after the call returned.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> job_done = finished->get_future();
  EXPECT_FALSE(run_within(
      [released, finished] {
        released.wait();
        finished->set_value();
      },
      10ms));
  release->set_value();
  job_done.wait();
}

}  // namespace
}  // namespace tdm
