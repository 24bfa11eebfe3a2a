// Progress on the application's icon in the desktop's launcher or dock, through libunity when
// the desktop has it. Without the library nothing is shown and nothing fails.
#pragma once

#include <optional>
#include <string>

namespace tdm {

class AppIconProgress {
 public:
  explicit AppIconProgress(std::string desktop_id) : desktop_id_(std::move(desktop_id)) {}

  // Main thread. A whole percentage 0..100, or none to remove the indicator.
  void set(std::optional<int> percent);

 private:
  bool load();

  std::string desktop_id_;
  bool tried_ = false;
  void* entry_ = nullptr;
  void (*set_progress_)(void* entry, double progress) = nullptr;
  void (*set_progress_visible_)(void* entry, int visible) = nullptr;
};

}  // namespace tdm
