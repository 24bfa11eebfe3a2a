#include "downloader/records/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>

#include "core/file_util.h"
#include "core/path_text.h"
#include "downloader/model/download_entry.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

// Every write of one target uses the same temporary name, so two writers of one target in this
// process (the exit save and a runner, say) must take turns. Striped locks keyed by the target's
// name keep that without a registry that grows, whichever path reaches the target (a download's
// sidecar is written through its held folder, as "/proc/self/fd/N/name"); unrelated targets
// rarely share a stripe.
std::mutex& target_lock(const fs::path& target) {
  static std::array<std::mutex, 64> stripes;
  std::size_t h = std::hash<std::string>{}(target.filename().native());
  return stripes[h % stripes.size()];
}

Status write_temporary(const fs::path& tmp, std::string_view bytes) {
  // O_NOFOLLOW: a link placed at the temporary name would have the bytes written over the file it
  // names.
  UniqueFd fd = open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!fd) return make_error(errno_text(errno));
  Status written = write_all(fd.get(), bytes);
  // close() reports late write errors (e.g. a full disk on some file systems).
  if (::close(fd.release()) != 0 && written) return make_error(errno_text(errno));
  return written;
}

Status flush_to_disk(const fs::path& path, int flags) {
  UniqueFd fd = open_file(path, flags);
  if (!fd || ::fsync(fd.get()) != 0) return make_error(errno_text(errno));
  return ok_status();
}

}  // namespace

fs::path json_tmp_path(const fs::path& target) {
  const std::string name = target.filename().native();
  std::size_t dot = name.rfind('.');
  bool has_extension = dot != std::string::npos && dot != 0 && name != "..";
  fs::path out = target;
  if (has_extension) {
    out.replace_filename(name.substr(0, dot + 1) + "json.tmp");
  } else {
    out += ".json.tmp";
  }
  return out;
}

Status write_atomic_status(const fs::path& target, std::string_view bytes, Flush flush) {
  // A NUL would cut the path short and the write would replace another file.
  if (!check_path_text(target.native())) return make_error(errno_text(EINVAL));
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  const fs::path tmp = json_tmp_path(target);
  std::lock_guard serialise(target_lock(target));
  if (Status written = write_temporary(tmp, bytes); !written) {
    // A full disk leaves an empty or partial temporary file: nothing will ever rename it.
    remove_file(tmp);
    return written;
  }
  Status result = flush_to_disk(tmp, O_WRONLY);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // unlink(2), which leaves a folder standing at the target where it is.
    remove_file(target);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return make_error(errno_text(errno));
  }
  if (flush == Flush::file_and_folder && result) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    result = flush_to_disk(folder, O_RDONLY | O_DIRECTORY);
  }
  return result;
}

bool write_atomic(const fs::path& target, std::string_view bytes, Flush flush) {
  return write_atomic_status(target, bytes, flush).ok();
}

Status save_json_status(const fs::path& target, const PersistedDownload& record, Flush flush) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  return write_atomic_status(target, persisted_download_to_json(record), flush);
}

bool save_json(const fs::path& target, const PersistedDownload& record, Flush flush) {
  return save_json_status(target, record, flush).ok();
}

fs::path sidecar_path(const fs::path& destination) {
  fs::path out = destination;
  out += ".tovrin.json";
  return out;
}

fs::path record_file_path(const fs::path& data_dir, std::string_view id) {
  return data_dir / (std::string(id) + ".json");
}

void delete_persisted(const DownloadEntry& entry, const fs::path& files_at) {
  // A NUL would cut the path short: "file.iso\0.tovrin.json" would remove file.iso.
  for (const fs::path& path : {entry.record_path, sidecar_path(files_at)}) {
    if (check_path_text(path.native())) remove_file(path);
  }
}

}  // namespace tdm
