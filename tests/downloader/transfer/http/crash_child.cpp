// Child process of the crash-safety test: one segmented download of URL into DEST, resumed from
// whatever an earlier (killed) child left on disk. Like the program, it keeps the resource's
// validators in a record (DEST's sidecar) written before the first byte. Exits 0 only when the
// download is done.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/file_util.h"
#include "downloader/records/atomic_file.h"
#include "downloader/transfer/http/client_factory.h"
#include "downloader/transfer/http/engine.h"
#include "downloader/transfer/http/segmented.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: http_crash_child URL DEST SEGMENTS CONNECTIONS\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::filesystem::path dest = argv[2];
  const std::uint64_t segments = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t connections = std::strtoull(argv[4], nullptr, 10);

  auto client = tdm::build_client(std::nullopt, std::nullopt);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  tdm::TransferProgress progress;
  const std::filesystem::path sidecar = tdm::sidecar_path(dest);
  tdm::PersistedDownload record;
  if (auto text = tdm::read_whole_file(sidecar)) {
    if (auto loaded = tdm::persisted_download_from_json(*text)) record = *loaded;
  }
  progress.etag.set(record.etag);
  progress.last_modified.set(record.last_modified);
  progress.total.set(record.total);
  progress.before_first_write = [&] {
    record.id = "crash-child";
    record.url = url;
    record.dest_path = dest.string();
    record.segments = segments;
    record.state = "paused";
    record.total = progress.total.get();
    record.etag = progress.etag.get();
    record.last_modified = progress.last_modified.get();
    return tdm::save_json(sidecar, record, tdm::Flush::file_and_folder);
  };
  // As the runner does: what the part files hold counts as received.
  std::uint64_t on_disk = 0;
  for (std::uint64_t i = 0; i < segments; ++i) {
    std::error_code ec;
    auto size = std::filesystem::file_size(tdm::part_path(dest, i), ec);
    if (!ec) on_disk += size;
  }
  progress.received = on_disk;
  tdm::CancelToken cancel;
  auto limiter = tdm::SpeedLimiter::create(0);
  tdm::HttpSources sources{tdm::HttpSource{std::nullopt, *client}};
  tdm::TransferOutcome outcome = tdm::download_http(sources, url, dest, segments, connections,
                                                    cancel, progress, *limiter, false);
  if (outcome.is_done()) return 0;
  std::fprintf(stderr, "%s\n", outcome.message.c_str());
  return 1;
}
