// What the page synchronises itself with: every download's view, the proxy, the settings and the
// default folder, read in one go.
#pragma once

#include <string>

#include "downloader/model/download_manager.h"

namespace tdm {

// The snapshot as compact JSON text with its four keys in order: `downloads` (every view, newest
// first), `proxy`, `settings` and `default_dir`. Holds `downloads` while it reads every view, then
// the proxy and the settings, so a download being added is either wholly in it or not at all.
// Each view is written as soon as it is read: a thousand views held at once cost more (in memory
// taken fresh from the system on every call) than writing them does.
std::string get_state(DownloadManager& manager);

}  // namespace tdm
