#include "downloader/manager/rehash_reveal.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/file_util.h"
#include "core/utf8.h"
#include "downloader/manager/download_helpers.h"
#include "downloader/manager/download_view.h"
#include "downloader/manager/ownership.h"
#include "downloader/records/history.h"
#include "downloader/records/persistence.h"
#include "downloader/transfer/file_digest.h"

extern char** environ;

namespace fs = std::filesystem;

namespace tdm {

Result<RehashResult> rehash_download(DownloadManager& manager, std::string_view id) {
  Result<std::shared_ptr<DownloadEntry>> found = find_download(manager, id);
  if (!found) return make_error(found.error());
  DownloadEntry& entry = **found;

  const DownloadState state = entry.state.get();
  if (state == DownloadState::queued || state == DownloadState::running) {
    return make_error("la descarga está activa; espera a que termine");
  }
  // Through a re-pointed folder the file hashed would be another's, and its verdict the
  // download's: the file is read in the folder the download claimed, and only while its path
  // leads there.
  Result<ClaimedFiles> files = files_for_run(manager, entry);
  if (!files) return make_error(files.error());
  Result<std::string> digest = sha256_of_own_file(files->dest);
  if (!digest) return make_error(digest.error());

  // Hashing takes a while and the download may be removed meanwhile. The results are stored
  // while the map is held and only when the entry is still listed, so a removal either comes
  // after them (and deletes what they wrote) or before (and nothing is written or sent).
  auto downloads = manager.downloads.lock();
  auto listed = downloads->find(entry.id);
  if (listed == downloads->end() || listed->second.get() != &entry) {
    return make_error("descarga no encontrada");
  }
  const std::optional<std::string> before = entry.sha256.get();
  std::optional<bool> verdict;
  if (entry.expected_sha256) {
    verdict = *digest == ascii_lower(trim(*entry.expected_sha256));
  }
  entry.sha256.set(*digest);
  entry.hash_valid.set(verdict);
  // Only a failed download that had been hashed before and now matches becomes completed.
  if (state == DownloadState::failed && before && verdict == true) {
    entry.state.set(DownloadState::completed);
    entry.error.set(std::nullopt);
  }
  with_owned_files(manager, entry,
                   [&entry](const fs::path& files_at) { write_sidecar(entry, files_at); });
  record_history(manager, entry);
  emit_update(entry);
  return RehashResult{*digest, verdict, !before || *before != *digest};
}

Status reveal_in_finder(DownloadManager& manager, std::string_view id, const std::string& program) {
  Result<std::shared_ptr<DownloadEntry>> found = find_download(manager, id);
  if (!found) return make_error(found.error());
  // Through a re-pointed folder link the folder shown would not be the one that holds the
  // download's files, and a folder that is not there cannot be shown: refused in the words of
  // every other step on them.
  Result<ClaimedFiles> files = files_for_run(manager, **found);
  if (!files) return make_error(files.error());
  const fs::path& dest = (*found)->dest_path;
  fs::path folder = dest.has_parent_path() ? dest.parent_path() : dest;
  // Absolute, so a folder whose name starts with "-" is never read as an option.
  std::error_code ignored;
  fs::path absolute = fs::absolute(folder, ignored);
  if (!absolute.empty()) folder = absolute;

  std::string folder_text = folder.native();
  char* argv[] = {const_cast<char*>(program.c_str()), folder_text.data(), nullptr};
  pid_t pid = 0;
  int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) return make_error("no se pudo abrir la carpeta: " + errno_text(error));
  // Not awaited by the command; a thread of its own collects the exit so no zombie stays.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok_status();
}

std::vector<std::string> take_auto_resume_notice(DownloadManager& manager) {
  std::vector<std::string> names;
  manager.auto_resume_notice.lock()->swap(names);
  return names;
}

}  // namespace tdm
