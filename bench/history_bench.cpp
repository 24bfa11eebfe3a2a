// The start-up read of a large "history.json", for timing.
//   history-bench write DATA_DIR [N]   writes a history of N entries (default 100 000)
//   history-bench read DATA_DIR        loads it as start-up does, twice; prints entries, size
//                                      and the times
// Writing and reading are separate runs so that /usr/bin/time around the read measures the read.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "downloader/records/history.h"

namespace fs = std::filesystem;

namespace {

tdm::HistoryEntry sample_entry(std::size_t i) {
  tdm::HistoryEntry h;
  char id[40];
  std::snprintf(id, sizeof id, "7f9c1f1e-3b1a-4c53-9a64-%012zx", i);
  h.id = id;
  h.url = "https://downloads.example.org/releases/v1." + std::to_string(i) + "/image-amd64.iso";
  h.filename = "image-amd64-" + std::to_string(i) + ".iso";
  h.dest_path = "/home/usuario/Descargas/" + h.filename;
  h.segments = 8;
  h.max_connections = 4;
  h.interfaces = {"eth0"};
  h.total = 4'700'000'000ull + i;
  h.created_at = 1'700'000'000 + i;
  h.completed_at = 1'700'000'100 + i;
  h.sha256 = std::string(64, 'a' + static_cast<char>(i % 6));
  h.hash_valid = true;
  h.state = "completed";
  h.src_ips = {"192.168.1.20"};
  return h;
}

int usage() {
  std::fprintf(stderr, "usage: history-bench write DATA_DIR [N] | history-bench read DATA_DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  const fs::path data = argv[2];
  if (mode == "write") {
    const std::size_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100'000;
    std::vector<tdm::HistoryEntry> list;
    list.reserve(count);
    for (std::size_t i = 0; i < count; ++i) list.push_back(sample_entry(i));
    tdm::write_history_file(data, list);
    return 0;
  }
  if (mode != "read") return usage();
  const auto bytes = fs::file_size(data / "history.json");
  // The first read is the start-up's, in a fresh process; the second reuses the memory the
  // first freed (kept by malloc), which shows the reader's own cost apart from the system's
  // first touch of that memory.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  double seconds[2];
  std::size_t entries = 0;
  for (double& spent : seconds) {
    const auto start = std::chrono::steady_clock::now();
    // No sidecar folder: a file that does not read would show as a (fast, empty) rebuild.
    std::vector<tdm::HistoryEntry> loaded = tdm::load_history(data, data / "no-downloads");
    spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    entries = loaded.size();
  }
  std::printf("%zu entries  %.1f MB  %.3f s  (again in the same process: %.3f s)\n", entries,
              static_cast<double>(bytes) / 1e6, seconds[0], seconds[1]);
  return entries == 0 ? 1 : 0;
}
