// Child process of the crash-safety test: one segmented download of URL into DEST, resumed from
// whatever an earlier (killed) child left on disk. Exits 0 only when the download is done.
#include <cstdio>
#include <cstdlib>
#include <string>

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
