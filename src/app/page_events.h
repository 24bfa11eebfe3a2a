// The application handle through which the download manager's events reach the page. Any thread
// may emit; the events queue up and the main loop hands everything queued to the page in one
// script at most once a frame, so a hundred running downloads (some 300 events a second) cost
// about sixty calls a second instead of one call per event.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "downloader/model/event_sink.h"

namespace tdm {

class PageEventSink : public EventSink {
 public:
  // The page cannot show changes faster than it paints.
  static constexpr unsigned kBatchIntervalMs = 16;

  // Runs on the main thread with a script that delivers one batch to the page's listeners.
  using Deliver = std::function<void(const std::string& script)>;

  // Set on the main thread once the page's view exists; events emitted before wait for it.
  void set_deliver(Deliver deliver);

  // Any thread. Events keep their order.
  void emit(const std::string& event, const std::string& payload_json) override;

  // Main thread: the batch script of everything queued (empty when nothing is), clearing it.
  std::string take_batch_script();

 private:
  static int flush_on_main_loop(void* self);
  void flush();

  std::mutex mutex_;
  std::string queued_;  // ",[event,payload]" items, built on the emitting threads
  bool flush_scheduled_ = false;
  Deliver deliver_;  // main thread only
};

}  // namespace tdm
