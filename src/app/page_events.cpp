#include "app/page_events.h"

#include <glib.h>

#include "app/bridge_script.h"
#include "core/json_reader.h"

namespace tdm {

void PageEventSink::set_deliver(Deliver deliver) {
  deliver_ = std::move(deliver);
  flush();
}

void PageEventSink::emit(const std::string& event, const std::string& payload_json) {
  // The payload is already compact JSON, which is also a valid script expression.
  std::string item = ",[" + dump_compact(OrderedJson(event)) + "," + payload_json + "]";
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    queued_ += item;
    schedule = !flush_scheduled_;
    flush_scheduled_ = true;
  }
  if (schedule) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, kBatchIntervalMs, &PageEventSink::flush_on_main_loop,
                       this, nullptr);
  }
}

std::string PageEventSink::take_batch_script() {
  std::string items;
  {
    std::lock_guard lock(mutex_);
    items.swap(queued_);
    flush_scheduled_ = false;
  }
  if (items.empty()) return {};
  items[0] = '[';  // the leading comma opens the array
  const std::string deliver(kDeliverFunctionName);
  return "window." + deliver + "&&window." + deliver + "(" + items + "]);void 0;";
}

int PageEventSink::flush_on_main_loop(void* self) {
  static_cast<PageEventSink*>(self)->flush();
  return G_SOURCE_REMOVE;
}

void PageEventSink::flush() {
  if (!deliver_) {
    // Keep the queue until the view exists; the next emit or set_deliver flushes it.
    std::lock_guard lock(mutex_);
    flush_scheduled_ = false;
    return;
  }
  std::string script = take_batch_script();
  if (!script.empty()) deliver_(script);
}

}  // namespace tdm
