// Reading the record files of unfinished downloads from the data folder.
#pragma once

#include <filesystem>
#include <vector>

#include "downloader/records/persisted_download.h"

namespace tdm {

// Every readable record file ("*.json" but "settings.json" and "history.json") in listing
// order; files that cannot be read or parsed are skipped silently.
std::vector<PersistedDownload> load_persisted(const std::filesystem::path& data_dir);

}  // namespace tdm
