/*
 * Checks that events emitted from any thread reach the deliver callback as JavaScript run through
 * the GLib main context, batched and in order, and that events emitted before a callback is set
 * are kept for it.
 */
#include "app/page_events.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <thread>
#include <vector>

namespace tdm {
namespace {

// Runs the default main context until `scripts` holds `count` deliveries.
void run_main_loop_until(const std::vector<std::string>& scripts, std::size_t count) {
  while (scripts.size() < count) g_main_context_iteration(nullptr, TRUE);
}

TEST(PageEvents, EventsFromWorkerThreadsArriveInOrderInOneScript) {
  PageEventSink sink;
  std::vector<std::string> scripts;
  sink.set_deliver([&](const std::string& script) { scripts.push_back(script); });

  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) sink.emit("download-updated", "{\"n\":" + std::to_string(i) + "}");
  });
  // Joining before the main loop runs puts all three events in the queue first, which is why
  // exactly one script is expected.
  worker.join();
  run_main_loop_until(scripts, 1);
  // Drains whatever is still pending, so a surplus second script would show in the count.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0],
            "window.__tdmDeliverEvents&&window.__tdmDeliverEvents([[\"download-updated\",{\"n\":0}"
            "],[\"download-updated\",{\"n\":1}],[\"download-updated\",{\"n\":2}]]);void 0;");

  sink.emit("download-updated", "{\"n\":3}");
  run_main_loop_until(scripts, 2);
  EXPECT_NE(scripts[1].find("[[\"download-updated\",{\"n\":3}]]"), std::string::npos);
}

TEST(PageEvents, EventsBeforeTheViewExistsWaitForIt) {
  PageEventSink sink;
  sink.emit("download-updated", "{\"n\":0}");
  // Gives any scheduled delivery its chance to run with no callback set; the event must survive
  // that.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::vector<std::string> scripts;
  sink.set_deliver([&](const std::string& script) { scripts.push_back(script); });
  // No loop iteration comes in between, so setting the callback must itself deliver the waiting
  // event.
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find("{\"n\":0}"), std::string::npos);
}

}  // namespace
}  // namespace tdm
