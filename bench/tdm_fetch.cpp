// tdm-fetch: one download through the program's engines, for measuring and trying them by hand.
//
//   tdm-fetch URL DEST [--segments N] [--connections M] [--limit-kbps K] [--interface NAME]...
//   tdm-fetch --merge DEST N      (merges existing part files DEST.part0..N-1, timed)
//
// Like the program's runner it counts what is already on disk before it starts and keeps the
// download's record in DEST's sidecar (written before the first byte and at the end), so a
// second run, also after a crash, sees the first run's validators and total and keeps its part
// layout (an unfinished download resumes with the earlier run's segments, whatever --segments
// says). Counts must be whole numbers from 1 to 256. SIGINT or SIGTERM stop it cleanly. The last
// line of standard output is the outcome: "Done", "Interrupted" or "Failed: <message>"; the exit
// status is 0 only for Done. Timings go to standard error as "key: value" lines.
#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/claimed_folder.h"
#include "core/file_util.h"
#include "core/utf8.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/persisted_download.h"
#include "downloader/transfer/ftp/engine.h"
#include "downloader/transfer/http/client_factory.h"
#include "downloader/transfer/http/engine.h"
#include "downloader/transfer/http/segmented.h"
#include "downloader/transfer/network_interfaces.h"
#include "downloader/transfer/speed_limiter.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string url;
  std::filesystem::path dest;
  std::uint64_t segments = 8;
  std::uint64_t connections = 4;
  std::uint64_t limit_kbps = 0;
  std::vector<std::string> interfaces;
};

// Part counts and connection counts beyond this are typing mistakes, not downloads.
constexpr std::uint64_t kMaxCount = 256;

int usage() {
  std::fprintf(stderr,
               "usage: tdm-fetch URL DEST [--segments N] [--connections M] [--limit-kbps K] "
               "[--interface NAME]...\n       tdm-fetch --merge DEST N\n");
  return 2;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A whole number from `min` to `max`, in decimal digits only (no sign, no spaces).
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t min,
                                          std::uint64_t max) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

bool is_ftp(const std::string& url) {
  const std::string lower = tdm::ascii_lower(url);
  return lower.starts_with("ftp://") || lower.starts_with("ftps://");
}

// A fired token on SIGINT or SIGTERM, from a thread that waits for them (a signal handler may
// not take the token's lock).
void stop_on_signals(const tdm::CancelToken& cancel) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, cancel] {
    int signal = 0;
    sigwait(&set, &signal);
    cancel.fire();
  }).detach();
}

// The sources of a pinned download, chosen as the runner chooses them.
tdm::HttpSources pinned_sources(const std::vector<std::string>& names) {
  tdm::HttpSources sources;
  const std::vector<tdm::InterfaceInfo> interfaces = tdm::enumerate_interfaces();
  for (const std::string& wanted : names) {
    for (const tdm::InterfaceInfo& info : interfaces) {
      if (info.name != wanted) continue;
      std::optional<std::string> address;
      for (const std::string& ip : info.ips) {
        in_addr v4;
        if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
          address = ip;
          break;
        }
      }
      if (!address) address = info.ips.front();
      auto client = tdm::build_client(std::nullopt, address);
      if (client) sources.push_back(tdm::HttpSource{info.name, *client});
    }
  }
  return sources;
}

// The folder of `dest`, made when missing and held open: every step on the download's files goes
// through it, as the program's runner does, so a link on the way that moves while this runs leads
// none of them elsewhere.
tdm::Result<std::shared_ptr<tdm::ClaimedFolder>> open_folder(const std::filesystem::path& dest) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(dest, ec).parent_path();
  std::filesystem::create_directories(folder, ec);
  folder = std::filesystem::canonical(folder, ec);
  if (ec) return tdm::make_error("no se pudo abrir la carpeta de destino: " + ec.message());
  return tdm::ClaimedFolder::open(folder);
}

int merge_only(const std::filesystem::path& dest, std::uint64_t n) {
  tdm::CancelToken cancel;
  auto folder = open_folder(dest);
  if (!folder) {
    std::printf("Failed: %s\n", folder.error().c_str());
    return 1;
  }
  const auto start = Clock::now();
  tdm::TransferOutcome outcome =
      tdm::merge_parts((*folder)->file(dest.filename()), n, cancel, false);
  std::fprintf(stderr, "merge-seconds: %.3f\n", seconds_since(start));
  std::printf("%s\n", outcome.is_done() ? "Done" : ("Failed: " + outcome.message).c_str());
  return outcome.is_done() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A number that cannot be meant is refused, not read as something else.
  auto number = [](const std::string& option, const std::string& text, std::uint64_t min,
                   std::uint64_t max) {
    auto value = parse_number(text, min, max);
    if (!value) {
      std::fprintf(stderr, "%s takes a whole number from %llu to %llu, not \"%s\"\n",
                   option.c_str(), static_cast<unsigned long long>(min),
                   static_cast<unsigned long long>(max), text.c_str());
      std::exit(usage());
    }
    return *value;
  };
  if (args.size() == 3 && args[0] == "--merge") {
    return merge_only(args[1], number("--merge", args[2], 1, kMaxCount));
  }
  Options options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "%s needs a value\n", args[i].c_str());
        std::exit(usage());
      }
      return args[++i];
    };
    if (args[i] == "--segments") {
      options.segments = number(args[i], value(), 1, kMaxCount);
    } else if (args[i] == "--connections") {
      options.connections = number(args[i], value(), 1, kMaxCount);
    } else if (args[i] == "--limit-kbps") {
      options.limit_kbps = number(args[i], value(), 0, std::numeric_limits<std::uint64_t>::max());
    } else if (args[i] == "--interface") {
      options.interfaces.push_back(value());
    } else if (args[i].starts_with("--")) {
      return usage();
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) return usage();
  options.url = positional[0];
  options.dest = positional[1];

  tdm::CancelToken cancel;
  stop_on_signals(cancel);
  auto limiter = tdm::SpeedLimiter::create(options.limit_kbps);
  tdm::TransferProgress progress;
  auto folder = open_folder(options.dest);
  if (!folder) {
    std::printf("Failed: %s\n", folder.error().c_str());
    return 1;
  }
  // The download's files through the held folder; `options.dest` stays what is shown and recorded.
  const std::filesystem::path files_at = (*folder)->file(options.dest.filename());
  const std::filesystem::path sidecar = tdm::sidecar_path(files_at);
  const std::string filename = tdm::part_base_name(options.dest);

  // What an earlier run learnt about the resource.
  tdm::PersistedDownload record;
  if (std::FILE* f = std::fopen(sidecar.c_str(), "rb")) {
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    if (auto loaded = tdm::persisted_download_from_json(text)) record = *loaded;
  }
  progress.etag.set(record.etag);
  progress.last_modified.set(record.last_modified);
  if (!is_ftp(options.url)) progress.total.set(record.total);
  progress.ftp_size.set(record.ftp_size);
  progress.ftp_mdtm.set(record.ftp_mdtm);
  // The part counters are those of a run that ended (a killed run leaves "running" and counters
  // older than its parts): the engine trusts no part whose size differs from its counter.
  if (record.state == "paused" || record.state == "failed") {
    progress.seg_progress.set(record.seg_progress);
  }
  // A resumed download keeps the part layout of the run that cut its parts: parts merged under
  // another layout would make a wrong file, and those beyond it would be left behind.
  if (!record.id.empty() && record.state != "completed" && record.segments >= 1 &&
      record.segments <= kMaxCount && record.segments != options.segments) {
    std::fprintf(stderr, "resuming with the %llu segments of the earlier run\n",
                 static_cast<unsigned long long>(record.segments));
    options.segments = record.segments;
  }

  // A link found at one of the download's file names is never written through: it goes, and that
  // file starts anew. What is on disk then counts as received, as the runner counts it.
  tdm::remove_foreign_entries(files_at, is_ftp(options.url) ? 0 : options.segments);
  progress.received = is_ftp(options.url) ? tdm::size_of_own_file(files_at).value_or(0)
                                          : tdm::parts_on_disk(files_at, options.segments);

  // The record for the next run, in the sidecar: before the first byte (flushed with its folder,
  // so that data left by a crash is never resumed under another version's validators) and at
  // the end.
  auto save_record = [&](std::string state, tdm::Flush flush) {
    record.url = options.url;
    record.filename = filename;
    record.dest_path = tdm::path_text(options.dest);
    record.segments = options.segments;
    record.max_connections = options.connections;
    if (record.id.empty()) record.id = "tdm-fetch";
    record.total = progress.total.get();
    record.state = std::move(state);
    record.src_ips = progress.src_ips.get();
    record.seg_progress = progress.seg_progress.get();
    record.range_fallback = progress.range_fallback.load();
    record.etag = progress.etag.get();
    record.last_modified = progress.last_modified.get();
    record.ftp_size = progress.ftp_size.get();
    record.ftp_mdtm = progress.ftp_mdtm.get();
    record.interfaces = options.interfaces;
    return tdm::save_json(sidecar, record, flush);
  };
  progress.before_first_write = [&] { return save_record("running", tdm::Flush::file_and_folder); };

  // The moment the last byte arrives, apart from the merge and the final flush.
  std::atomic<bool> finished{false};
  std::atomic<double> last_byte{-1.0};
  const auto start = Clock::now();
  std::thread watcher([&] {
    while (!finished.load()) {
      auto total = progress.total.get();
      if (total && *total > 0 && progress.received.load() >= *total && last_byte.load() < 0) {
        last_byte = seconds_since(start);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  tdm::TransferOutcome outcome;
  if (is_ftp(options.url)) {
    outcome = tdm::download_ftp(options.url, files_at, cancel, progress, *limiter);
  } else {
    tdm::HttpSources sources;
    if (!options.interfaces.empty()) sources = pinned_sources(options.interfaces);
    if (sources.empty()) {
      auto client = tdm::build_client(std::nullopt, std::nullopt);
      if (!client) {
        std::printf("Failed: %s\n", client.error().c_str());
        return 1;
      }
      sources.push_back(tdm::HttpSource{std::nullopt, *client});
    }
    outcome = tdm::download_http(sources, options.url, files_at, options.segments,
                                 options.connections, cancel, progress, *limiter, false);
  }
  const double wall = seconds_since(start);
  finished = true;
  watcher.join();
  if (outcome.is_done() && last_byte.load() < 0) last_byte = wall;

  save_record(outcome.is_done()          ? "completed"
              : outcome.is_interrupted() ? "paused"
                                         : "failed",
              tdm::Flush::file);

  std::fprintf(stderr, "wall-seconds: %.3f\nlast-byte-seconds: %.3f\nreceived: %llu\n", wall,
               last_byte.load(), static_cast<unsigned long long>(progress.received.load()));
  // Whether the file came as one stream instead of the segments asked for.
  std::fprintf(stderr, "one-stream: %s\n", progress.range_fallback.load() ? "yes" : "no");
  for (const auto& [name, bytes] : progress.iface_bytes.get()) {
    std::fprintf(stderr, "interface %s: %llu bytes\n", name.c_str(),
                 static_cast<unsigned long long>(bytes));
  }
  switch (outcome.kind) {
    case tdm::TransferOutcome::Kind::Done:
      std::printf("Done\n");
      return 0;
    case tdm::TransferOutcome::Kind::Interrupted:
      std::printf("Interrupted\n");
      return 1;
    case tdm::TransferOutcome::Kind::Failed:
      std::printf("Failed: %s\n", outcome.message.c_str());
      return 1;
  }
  return 1;
}
