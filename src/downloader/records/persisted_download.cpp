/*
 * Gives a download record its text form: checks on single fields, and the conversion of whole
 * records to JSON and back. The header's field list names the three checks beside the fields they
 * guard, so both directions go through that one list.
 */
#include "downloader/records/persisted_download.h"

#include "core/path_text.h"

namespace tdm {

Status check_record_path(const std::string& text) {
  return check_path_text(text);
}

Status check_record_id(const std::string& id) {
  if (id.find('/') != std::string::npos) return make_error("an id holding `/` names no file");
  return check_path_text(id);
}

Status check_record_segments(const std::uint64_t& segments) {
  // The limit itself passes: 4096 segments are accepted, 4097 are refused.
  if (segments > kMaxRecordSegments) {
    return make_error("more than " + std::to_string(kMaxRecordSegments) + " segments");
  }
  return ok_status();
}

std::string persisted_download_to_json(const PersistedDownload& record) {
  return dump_pretty(to_json_value(record));
}

Result<PersistedDownload> persisted_download_from_json(std::string_view bytes) {
  return read_json_text<PersistedDownload>(bytes);
}

std::string state_to_json(DownloadState state) {
  // The word goes between the quotation marks unescaped, so `state_word` must not yield a
  // quotation mark or a backslash.
  std::string out = "\"";
  out += state_word(state);
  out += '"';
  return out;
}

}  // namespace tdm
