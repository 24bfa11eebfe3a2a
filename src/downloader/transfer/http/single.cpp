#include "downloader/transfer/http/single.h"

#include <fcntl.h>

#include <algorithm>

#include "core/file_util.h"
#include "downloader/transfer/http/headers.h"
#include "downloader/transfer/http/write_gather.h"
#include "downloader/transfer/progress_counter.h"

namespace tdm {
namespace {

constexpr std::uint64_t kRewind = 1'048'576;

void set_single_counter(TransferProgress& progress, std::uint64_t value) {
  auto counters = progress.seg_progress.lock();
  *counters = {value};
}

void lower_single_counter(TransferProgress& progress, std::uint64_t n) {
  auto counters = progress.seg_progress.lock();
  if (!counters->empty()) (*counters)[0] -= std::min((*counters)[0], n);
}

TransferOutcome interrupted(const std::filesystem::path& dest_path, bool early_cancel) {
  if (early_cancel) remove_file(dest_path);
  return TransferOutcome::interrupted();
}

}  // namespace

void add_src_ip(TransferProgress& progress, std::string_view address) {
  if (address.empty()) return;
  auto ips = progress.src_ips.lock();
  if (std::find(ips->begin(), ips->end(), address) == ips->end()) ips->emplace_back(address);
}

void add_iface_bytes(TransferProgress& progress, std::string_view interface_name, std::uint64_t n) {
  if (interface_name.empty()) return;
  auto bytes = progress.iface_bytes.lock();
  (*bytes)[std::string(interface_name)] += n;
}

TransferOutcome copy_body(HttpConnection& response, int fd, const std::filesystem::path& dest_path,
                          const CancelToken& cancel, TransferProgress& progress,
                          SpeedLimiter& limiter, const std::optional<std::string>& interface_name,
                          bool early_cancel) {
  bool cut_by_token = false;
  std::string write_error;
  WriteGather gather(fd);
  // The counters follow the bytes that are in the file.
  auto count = [&](std::uint64_t n) {
    if (n == 0) return;
    progress.received.fetch_add(n);
    {
      auto counters = progress.seg_progress.lock();
      if (!counters->empty()) (*counters)[0] += n;
    }
    if (interface_name) add_iface_bytes(progress, *interface_name, n);
  };
  BodyEnd end = response.read_body(
      [&](std::string_view chunk) {
        // A chunk that arrives after the token fired is dropped unwritten.
        if (cancel.fired() || !throttle(limiter, chunk.size(), &cancel)) {
          cut_by_token = true;
          return false;
        }
        std::uint64_t written = 0;
        write_error = gather.add(chunk, written);
        count(written);
        return write_error.empty();
      },
      [&] {
        if (!write_error.empty()) return;
        std::uint64_t written = 0;
        write_error = gather.flush_if_due(written);
        count(written);
      });
  if (end.kind == BodyEnd::Kind::Ended || end.kind == BodyEnd::Kind::Failed) {
    // What arrived before the end (or before a failure) belongs in the file.
    std::uint64_t written = 0;
    std::string error = gather.flush(written);
    count(written);
    if (!error.empty()) return TransferOutcome::failed("error de escritura: " + error);
  }
  switch (end.kind) {
    case BodyEnd::Kind::Cancelled:
      return interrupted(dest_path, early_cancel);
    case BodyEnd::Kind::Stopped:
      if (cut_by_token) return interrupted(dest_path, early_cancel);
      return TransferOutcome::failed("error de escritura: " + write_error);
    case BodyEnd::Kind::Failed:
      if (cancel.fired()) return interrupted(dest_path, early_cancel);
      return TransferOutcome::failed("error de descarga: " + end.error);
    case BodyEnd::Kind::Ended:
      break;
  }
  if (cancel.fired()) return interrupted(dest_path, early_cancel);
  sync_file(fd);
  return TransferOutcome::done();
}

TransferOutcome download_single(const std::optional<std::string>& interface_name,
                                HttpClient& client, const std::string& url,
                                const std::filesystem::path& dest_path, const CancelToken& cancel,
                                TransferProgress& progress, SpeedLimiter& limiter,
                                bool resume_allowed, bool early_cancel) {
  set_single_counter(progress, 0);
  std::uint64_t existing = resume_allowed ? size_of_file(dest_path).value_or(0) : 0;
  set_single_counter(progress, existing);
  if (interface_name && existing > 0) add_iface_bytes(progress, *interface_name, existing);

  std::unique_ptr<HttpConnection> connection = client.connect();
  if (!connection) return TransferOutcome::failed("no se pudo conectar: curl_easy_init failed");
  auto start_over = [&] {
    remove_file(dest_path);
    existing = 0;
    progress.received.store(0);
    set_single_counter(progress, 0);
  };

  int restarts = 0;
  while (true) {
    if (cancel.fired()) return interrupted(dest_path, early_cancel);

    // Every resumed attempt fetches the last mebibyte again.
    if (resume_allowed && existing > 0) {
      const std::uint64_t start = existing >= kRewind ? existing - kRewind : 0;
      truncate_existing(dest_path, start);
      sub_saturating(progress.received, existing - start);
      lower_single_counter(progress, existing - start);
      existing = start;
    }

    std::optional<std::string> range;
    if (resume_allowed && existing > 0) range = "bytes=" + std::to_string(existing) + "-";
    auto sent = connection->send(url, range, cancel);
    if (!sent) {
      if (connection->cancelled()) return interrupted(dest_path, early_cancel);
      return TransferOutcome::failed("no se pudo conectar: " + sent.error());
    }
    const HttpResponse& response = **sent;
    if (response.local_ip) add_src_ip(progress, *response.local_ip);

    UniqueFd file;
    if (response.status == 206) {
      if (existing > 0) {
        if (auto value = header_text(response, "content-range")) {
          auto offset = parse_content_range(*value);
          if (!offset || *offset != existing) {
            // The server answers from another place: start over from the first byte.
            connection->finish();
            start_over();
            continue;
          }
        }
      }
      progress.received.store(existing);
      file = open_file(dest_path, O_WRONLY | O_APPEND | O_CREAT);
      if (!file) {
        const int error = errno;
        connection->finish();
        return TransferOutcome::failed("no se pudo abrir el archivo: " + errno_text(error));
      }
    } else if (response.status == 416) {
      connection->finish();
      if (cancel.fired()) return TransferOutcome::interrupted();
      if (++restarts >= 2) {
        return TransferOutcome::failed("el archivo local es inválido y no se pudo reanudar");
      }
      start_over();
      continue;
    } else if (response.status == 200) {
      if (existing > 0) {
        progress.received.store(0);
        set_single_counter(progress, 0);
      }
      file = open_file(dest_path, O_WRONLY | O_CREAT | O_TRUNC);
      if (!file) {
        const int error = errno;
        connection->finish();
        return TransferOutcome::failed("no se pudo crear el archivo: " + errno_text(error));
      }
    } else {
      const long status = response.status;
      connection->finish();
      return TransferOutcome::failed("el servidor respondió con HTTP " + std::to_string(status));
    }

    TransferOutcome outcome = copy_body(*connection, file.get(), dest_path, cancel, progress,
                                        limiter, interface_name, early_cancel);
    file.reset();
    if (!outcome.is_done()) return outcome;

    // The file must have the announced size; otherwise the whole transfer is made again.
    auto total = progress.total.lock();
    if (!total->has_value()) return outcome;
    const std::uint64_t size = size_of_file(dest_path).value_or(0);
    if (size == **total) return outcome;
    remove_file(dest_path);
    progress.received.store(0);
    set_single_counter(progress, 0);
    if (++restarts > 2) {
      return TransferOutcome::failed(
          "el archivo no coincide con el tamaño esperado: " + std::to_string(size) +
          " bytes (se esperaban " + std::to_string(**total) + ")");
    }
    existing = 0;
  }
}

}  // namespace tdm
