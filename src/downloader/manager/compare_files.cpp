#include "downloader/manager/compare_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/file_util.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "downloader/manager/ownership.h"
#include "downloader/transfer/file_digest.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

// The metadata of one side, or the text that ends the command.
Result<struct stat> read_metadata(const std::string& path, std::string_view side) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return make_error("no se pudo leer " + std::string(side) + ": " + errno_text(errno));
  }
  return st;
}

// The listed download whose file the path names, as the download shows its path; null when none.
std::shared_ptr<DownloadEntry> download_at(DownloadManager& manager, const std::string& path) {
  auto downloads = manager.downloads.lock();
  for (const auto& [id, entry] : *downloads) {
    if (path_text(entry->dest_path) == path) return entry;
  }
  return nullptr;
}

// One side of the comparison: the path read, and the download's folder held while it is read.
struct Side {
  std::string read_at;
  std::optional<ClaimedFiles> files;
};

Result<Side> side_of(DownloadManager& manager, std::string_view given) {
  Side side{std::string(trim(given)), std::nullopt};
  std::shared_ptr<DownloadEntry> entry = download_at(manager, side.read_at);
  if (!entry) return side;
  Result<ClaimedFiles> files = files_for_run(manager, *entry);
  if (!files) return make_error(files.error());
  side.read_at = files->dest.native();
  side.files = std::move(*files);
  return side;
}

}  // namespace

Result<CompareResult> compare_files_of(DownloadManager& manager, std::string_view a,
                                       std::string_view b, const FileHasher& hasher) {
  Result<Side> a_side = side_of(manager, a);
  if (!a_side) return make_error(a_side.error());
  Result<Side> b_side = side_of(manager, b);
  if (!b_side) return make_error(b_side.error());
  Result<CompareResult> result = compare_files(a_side->read_at, b_side->read_at, hasher);
  if (!result) return result;
  result->a_path = std::string(trim(a));
  result->b_path = std::string(trim(b));
  return result;
}

Result<CompareResult> compare_files(std::string_view a, std::string_view b,
                                    const FileHasher& hasher) {
  CompareResult result;
  result.a_path = std::string(trim(a));
  result.b_path = std::string(trim(b));
  // A path is a C string to the system: a NUL would silently cut it to another file.
  if (result.a_path.find('\0') != std::string::npos) {
    return make_error("la ruta A contiene un carácter nulo");
  }
  if (result.b_path.find('\0') != std::string::npos) {
    return make_error("la ruta B contiene un carácter nulo");
  }

  Result<struct stat> a_meta = read_metadata(result.a_path, "A");
  if (!a_meta) return make_error(a_meta.error());
  Result<struct stat> b_meta = read_metadata(result.b_path, "B");
  if (!b_meta) return make_error(b_meta.error());
  if (!S_ISREG(a_meta->st_mode)) return make_error("A no es un archivo");
  if (!S_ISREG(b_meta->st_mode)) return make_error("B no es un archivo");
  result.a_size = static_cast<std::uint64_t>(a_meta->st_size);
  result.b_size = static_cast<std::uint64_t>(b_meta->st_size);

  FileHasher digest = hasher ? hasher : FileHasher(sha256_file);
  // Both files are read at once: the call takes about as long as the larger one.
  std::optional<std::string> a_digest;
  TaskHandle a_job = spawn([&](const CancelToken&) { a_digest = digest(result.a_path); });
  result.b_sha256 = digest(result.b_path);
  a_job.join();
  result.a_sha256 = std::move(a_digest);
  result.identical = result.a_sha256 && result.b_sha256 && *result.a_sha256 == *result.b_sha256;
  return result;
}

}  // namespace tdm
