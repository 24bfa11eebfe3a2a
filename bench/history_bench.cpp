// The start-up read of a large "history.json" and the answer of get_history, for timing.
//   history-bench write DATA_DIR [N]   writes a history of N entries (default 100 000)
//   history-bench read DATA_DIR        loads it as start-up does, twice; prints entries, size
//                                      and the times
//   history-bench answer DATA_DIR      loads it, then writes get_history's answer three times;
//                                      prints its size and the best time
// Writing and reading are separate runs so that /usr/bin/time around the read measures the read.
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "downloader/manager/history_commands.h"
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

// get_history's answer as the command writes it, for a history loaded as start-up does.
int time_answer(const fs::path& data) {
  tdm::DownloadManager manager;
  manager.data_dir = data;
  *manager.history.lock() = tdm::load_history(data, data / "no-downloads");
  // CPU time beside wall time: on a busy machine the wall time mostly shows the others' load.
  auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  double best = 0, best_cpu = 0;
  std::size_t bytes = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_now();
    std::string answer = tdm::get_history_json(manager);
    const double cpu = cpu_now() - cpu_start;
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (run == 0 || spent < best) best = spent;
    if (run == 0 || cpu < best_cpu) best_cpu = cpu;
    bytes = answer.size();
  }
  std::printf("%zu entries  answer %.1f MB  %.3f s  (CPU %.3f s; best of 3)\n",
              manager.history.lock()->size(), static_cast<double>(bytes) / 1e6, best, best_cpu);
  return bytes <= 2 ? 1 : 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: history-bench write DATA_DIR [N] | history-bench read|answer DATA_DIR\n");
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
  if (mode == "answer") return time_answer(data);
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
