#include "downloader/records/persisted_download.h"

namespace tdm {

std::string persisted_download_to_json(const PersistedDownload& record) {
  return dump_pretty(to_json_value(record));
}

Result<PersistedDownload> persisted_download_from_json(std::string_view bytes) {
  return read_json_text<PersistedDownload>(bytes);
}

std::string state_to_json(DownloadState state) {
  std::string out = "\"";
  out += state_word(state);
  out += '"';
  return out;
}

}  // namespace tdm
