/*
 * Shows a percentage on the desktop icon through libunity functions looked up at run time; each
 * update goes through the one-time lookup first and does nothing if that failed.
 */
#include "app/app_icon_progress.h"

#include <dlfcn.h>

namespace tdm {

bool AppIconProgress::load() {
  // The first outcome is final: after a failure entry_ stays null, and later calls return false
  // without searching again.
  if (tried_) return entry_ != nullptr;
  tried_ = true;
  // Loaded on first use so a start without progress never pays for it; Debian ships only .so.9.
  void* library = nullptr;
  for (const char* name : {"libunity.so.9", "libunity.so.4"}) {
    library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (library) break;
  }
  if (!library) return false;
  using GetEntry = void* (*)(const char* desktop_id);
  auto get_entry =
      reinterpret_cast<GetEntry>(dlsym(library, "unity_launcher_entry_get_for_desktop_id"));
  set_progress_ = reinterpret_cast<decltype(set_progress_)>(
      dlsym(library, "unity_launcher_entry_set_progress"));
  set_progress_visible_ = reinterpret_cast<decltype(set_progress_visible_)>(
      dlsym(library, "unity_launcher_entry_set_progress_visible"));
  // A non-null entry_ therefore guarantees set() both function pointers.
  if (!get_entry || !set_progress_ || !set_progress_visible_) return false;
  entry_ = get_entry(desktop_id_.c_str());
  return entry_ != nullptr;
}

void AppIconProgress::set(std::optional<int> percent) {
  if (!load()) return;
  // 45 is passed as 0.45; none only hides the indicator.
  if (percent) set_progress_(entry_, *percent / 100.0);
  set_progress_visible_(entry_, percent ? 1 : 0);
}

}  // namespace tdm
