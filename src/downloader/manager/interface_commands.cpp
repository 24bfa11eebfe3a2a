#include "downloader/manager/interface_commands.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/file_util.h"
#include "core/url.h"
#include "core/utf8.h"
#include "downloader/manager/download_helpers.h"
#include "downloader/manager/download_view.h"
#include "downloader/manager/ownership.h"
#include "downloader/manager/runner.h"
#include "downloader/records/history.h"
#include "downloader/records/persistence.h"
#include "downloader/transfer/http/segmented.h"
#include "downloader/transfer/part_files.h"

namespace tdm {
namespace {

const char* const kNotStopped =
    "solo se pueden cambiar las interfaces con la descarga pausada o en error";

// Appends the whole content of `source` to `out`; failures are ignored.
void append_part(const std::filesystem::path& source, int out) {
  UniqueFd in = open_own_file(source, O_RDONLY);
  if (in) (void)append_file(in.get(), out, CancelToken());
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
  return size_of_own_file(path).value_or(0);
}

// Trimmed, blanks and repeats dropped, first occurrence first.
std::vector<std::string> clean_names(const std::vector<std::string>& requested) {
  std::vector<std::string> names;
  for (const std::string& raw : requested) {
    std::string name(trim(raw));
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

OrderedJson interfaces_to_json_value(const std::vector<InterfaceInfo>& interfaces) {
  OrderedJson array = OrderedJson::array();
  for (const InterfaceInfo& info : interfaces) {
    OrderedJson object = OrderedJson::object();
    object["name"] = info.name;
    object["ips"] = to_json_value(info.ips);
    object["mac"] = to_json_value(info.mac);
    array.push_back(std::move(object));
  }
  return array;
}

Status set_download_interfaces(DownloadManager& manager, std::string_view id,
                               const std::vector<std::string>& interfaces,
                               const InterfaceLister& list) {
  Result<std::shared_ptr<DownloadEntry>> found = find_download(manager, id);
  if (!found) return make_error(found.error());
  DownloadEntry& entry = **found;

  DownloadState state = entry.state.get();
  if (state != DownloadState::paused && state != DownloadState::failed) {
    return make_error(kNotStopped);
  }
  if (is_ftp_url(entry.url)) return make_error("las interfaces no se aplican a descargas FTP");

  std::vector<std::string> names = clean_names(interfaces);
  if (!names.empty()) {
    std::vector<InterfaceInfo> present = list();
    std::erase_if(names, [&](const std::string& name) {
      return std::none_of(present.begin(), present.end(),
                          [&](const InterfaceInfo& info) { return info.name == name; });
    });
    if (names.empty())
      return make_error("ninguna de las interfaces solicitadas existe en el sistema");
  }

  // An empty request falls back to the settings' interface, or to none at all.
  std::vector<std::string> bound = names.empty() ? effective_interfaces(manager, {}) : names;

  // The parts are joined, and the new interfaces set, only while no run is in the slot, and no
  // run starts until both are done: a run started meanwhile would have its parts joined and
  // deleted under it. A run that has just stopped is let finish its closing steps first.
  wait_for_closing_run(entry);
  bool stopped = false;
  holding_runner_slot(entry, [&](bool runner_there) {
    const DownloadState now = entry.state.get();
    if (runner_there || (now != DownloadState::paused && now != DownloadState::failed)) return;
    stopped = true;
    std::vector<std::string> previous = current_interfaces(entry);
    if (previous.size() >= 2 && names.size() == 1) {
      with_owned_files(manager, entry, [&entry](const std::filesystem::path& files_at) {
        consolidate_parts(entry, files_at);
      });
    }
    entry.bound_ifaces.set(std::move(bound));
  });
  if (!stopped) return make_error(kNotStopped);

  // A path whose folder now leads elsewhere would have the sidecar written over another's; a
  // folder that is not there keeps the download in the data folder alone.
  persist_where_reachable(manager, entry);
  record_history(manager, entry);
  emit_update(entry);
  return ok_status();
}

void consolidate_parts(DownloadEntry& entry, const std::filesystem::path& files_at) {
  if (parts_on_disk(files_at, entry.segments) == 0) return;

  auto total = entry.progress->total.lock();
  if (!*total || **total == 0) {
    remove_parts(files_at, entry.segments);
    return;
  }
  // The parts the run cut, which for a small resource are fewer than the download's segments.
  const std::uint64_t n = segments_to_cut(**total, entry.segments);
  if (n == 0) return;

  UniqueFd out = open_own_file(files_at, O_WRONLY | O_CREAT | O_TRUNC);
  if (!out) return;
  const std::vector<SegmentJob> jobs = plan_segments(**total, n);
  std::uint64_t appended = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t expected = jobs[i].length();
    const std::filesystem::path part = part_path(files_at, i);
    if (size_or_zero(part) == expected) {
      append_part(part, out.get());
      ++appended;
      continue;
    }
    // The first incomplete part still carries its prefix; nothing after it is contiguous.
    if (size_or_zero(part) != 0) {
      append_part(part, out.get());
      ++appended;
    }
    break;
  }
  sync_file(out.get());
  out.reset();
  for (std::uint64_t i = appended; i < entry.segments; ++i) {
    remove_file(part_path(files_at, i));
  }
}

}  // namespace tdm
