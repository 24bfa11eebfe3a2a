#include "downloader/transfer/ftp/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_fd.h"
#include "downloader/transfer/file_end.h"
#include "downloader/transfer/ftp/client.h"
#include "downloader/transfer/ftp/connect.h"
#include "downloader/transfer/ftp/request.h"
#include "downloader/transfer/ftp/tls.h"
#include "downloader/transfer/progress_counter.h"
#include "downloader/transfer/record_first.h"

namespace tdm {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;

// What the server says of a file: enough to tell one version of it from another.
struct FileStamp {
  std::optional<std::uint64_t> size;
  std::optional<std::string> mdtm;
};

FileStamp ask_stamp(FtpClient& client, const std::string& path) {
  FileStamp stamp;
  if (auto size = client.size(path)) stamp.size = *size;
  if (auto mdtm = client.modification_time(path)) stamp.mdtm = *mdtm;
  return stamp;
}

FileStamp remembered_stamp(TransferProgress& progress) {
  return {progress.ftp_size.get(), progress.ftp_mdtm.get()};
}

// Whether the bytes on disk, written under `remembered`, belong to the file the server has now.
// A fact the server does not give cannot be checked; one it gives that was never remembered
// (bytes left by a crash before anything was recorded) cannot vouch for them.
bool is_same_file(const FileStamp& remembered, const FileStamp& now) {
  if (now.size && now.size != remembered.size) return false;
  if (now.mdtm && now.mdtm != remembered.mdtm) return false;
  return true;
}

// The bytes of another version of the file go for good before anything records the new one, so
// that no crash can leave them beside a record that names it.
void discard_contents(const std::filesystem::path& path) {
  UniqueFd file = open_own_file(path, O_WRONLY | O_TRUNC);
  if (file.valid()) sync_file(file.get());
}

// The tail of the file on disk that a run fetches again and compares before it continues after
// it; empty (and the file emptied) when nothing on disk can be continued: the server describes
// another file than the one the bytes came from, or has fewer bytes than the disk, or the bytes
// cannot be read back.
Refetch resumable_tail(const std::filesystem::path& dest_path, const FileStamp& remembered,
                       const FileStamp& now) {
  const std::uint64_t existing = size_of_own_file(dest_path).value_or(0);
  if (existing == 0) return {};
  if (is_same_file(remembered, now) && !(now.size && existing > *now.size)) {
    UniqueFd held = open_own_file(dest_path, O_RDONLY);
    if (held.valid()) {
      Refetch tail = refetch_tail(held.get(), existing);
      if (tail.bytes.size() == existing - tail.from) return tail;
    }
  }
  discard_contents(dest_path);
  return {};
}

// How a failed step ends the run: a pause or cancel that came meanwhile (and may be what made
// the step fail) interrupts it; anything else fails it with the step's message.
template <typename StepResult>
TransferOutcome step_failed(const StepResult& step, std::string_view message,
                            const CancelToken& cancel) {
  if (cancel.fired()) return TransferOutcome::interrupted();
  return TransferOutcome::failed(step.error_with_prefix(message).message);
}

// How one retrieval into the file ended; `OtherBytes` when what it fetched again differs from the
// disk (the file was then emptied and the retrieval ended, so the next one can follow).
struct Received {
  enum class End { Complete, OtherBytes, Stopped };
  End end = End::Complete;
  TransferOutcome outcome = TransferOutcome::done();  // of a retrieval that stopped the run
};

Received stopped(TransferOutcome outcome) {
  return {Received::End::Stopped, std::move(outcome)};
}

// Reads one retrieval into `fd`, a file opened for appending that ends at `end`. The first bytes
// are compared with `expected` (what the disk holds from the restart point on) and not written
// again; the rest is appended.
Received receive(FtpClient& client, std::unique_ptr<FtpStream> stream, int fd, std::uint64_t& end,
                 std::string_view expected, const CancelToken& cancel, SpeedLimiter& limiter,
                 ProgressCounter& counter) {
  // A stalled data connection must not keep a pause or cancel waiting: reads wait for the
  // token too. One that stays silent for a whole step counts as dropped.
  CancelFd cancel_fd(cancel);
  std::vector<char> buffer(kChunkSize);
  // The disk does not hold the server's bytes: none of it is kept.
  auto other_bytes = [&] {
    drop_changed_file(fd, counter, end);
    end = 0;
    return Received{Received::End::OtherBytes};
  };
  for (;;) {
    if (cancel.fired()) {
      Status aborted = client.abort(std::move(stream));
      (void)aborted;
      return stopped(TransferOutcome::interrupted());
    }
    const IoWait read_wait{std::chrono::steady_clock::now() + client.step_timeout(),
                           cancel_fd.fd()};
    IoResult got = stream->read_some(buffer.data(), buffer.size(), read_wait);
    if (got.status == IoStatus::Cancelled) continue;
    if (got.status == IoStatus::Eof) break;
    if (got.status != IoStatus::Ok) {
      stream->close();
      return stopped(TransferOutcome::failed("error de descarga: " + io_failure_text(got)));
    }
    throttle(limiter, got.bytes, &cancel);
    std::string_view chunk(buffer.data(), got.bytes);
    if (!expected.empty()) {
      const std::size_t n = std::min(chunk.size(), expected.size());
      if (chunk.substr(0, n) != expected.substr(0, n)) {
        Received differs = other_bytes();
        Status closed = client.close_early(std::move(stream));
        if (!closed) {
          return stopped(step_failed(closed, "la transferencia no terminó bien: ", cancel));
        }
        return differs;
      }
      expected.remove_prefix(n);
      chunk.remove_prefix(n);
      if (chunk.empty()) continue;
    }
    Status written = write_all(fd, chunk);
    if (!written) {
      stream->close();
      return stopped(
          TransferOutcome::failed(written.error_with_prefix("error de escritura: ").message));
    }
    Result<bool> in_place = ends_at(fd, end + chunk.size());
    if (!in_place) {
      stream->close();
      return stopped(
          TransferOutcome::failed(in_place.error_with_prefix("error de escritura: ").message));
    }
    if (!*in_place) {
      // Every later byte would land at the wrong place.
      stream->close();
      drop_changed_file(fd, counter, end);
      return stopped(TransferOutcome::failed(std::string(kFileChanged)));
    }
    end += chunk.size();
    counter.credit(chunk.size());
  }

  Status finished = client.finish(std::move(stream));
  if (!finished) {
    return stopped(step_failed(finished, "la transferencia no terminó bien: ", cancel));
  }
  // The server's file ended before the bytes on disk did.
  if (!expected.empty()) return other_bytes();
  return {};
}

}  // namespace

TransferOutcome ftp_transfer(FtpClient& client, const FtpRequest& request,
                             const std::filesystem::path& dest_path, const CancelToken& cancel,
                             TransferProgress& progress, SpeedLimiter& limiter) {
  Status binary = client.type_image();
  if (!binary) return step_failed(binary, "no se pudo activar el modo binario: ", cancel);

  // A refused or unreadable SIZE or MDTM only means that fact stays unknown. One cut short by a
  // pause is no answer at all: it must not count as the server's.
  const FileStamp now = ask_stamp(client, request.path);
  if (cancel.fired()) return TransferOutcome::interrupted();
  if (now.size) progress.total.set(*now.size);

  // The last MiB on disk is fetched again and compared: the run continues after the bytes on disk
  // only when the server still has them, and never writes them again.
  Refetch tail = resumable_tail(dest_path, remembered_stamp(progress), now);
  if (tail.from != 0 && !client.restart_at(tail.from)) {
    // A REST cut short by a pause is no refusal: the file on disk stays for the next run.
    if (cancel.fired()) return TransferOutcome::interrupted();
    remove_file(dest_path);
    tail = {};
  }
  std::uint64_t end = tail.from + tail.bytes.size();  // where the file ends
  progress.ftp_size.set(now.size);
  progress.ftp_mdtm.set(now.mdtm);
  progress.seg_progress.set({end});
  ProgressCounter counter(progress);
  counter.reset(end);
  if (auto unrecorded = record_before_first_write(progress)) return *unrecorded;

  // Appended to even from the start, so that a cut under the run shows after the next write.
  UniqueFd file =
      open_own_file(dest_path, O_WRONLY | O_CREAT | O_APPEND | (end != 0 ? 0 : O_TRUNC));
  if (!file.valid()) {
    return TransferOutcome::failed("no se pudo abrir el archivo: " + errno_text(errno));
  }

  auto data = client.retrieve(request.path);
  if (!data && tail.from != 0 && !cancel.fired() && client.last_reply_code() / 100 == 5) {
    // A server may take the REST and refuse the retrieval when the file no longer reaches that
    // far (pyftpdlib: "554 REST position ... > file size"). Without SIZE nothing told it before;
    // the file starts anew, as after a refused REST. The disk stays as it was until the server
    // agrees to send the file from its start.
    data = client.retrieve(request.path);
    if (data) {
      drop_changed_file(file.get(), counter, end);
      end = 0;
      tail = {};
    }
  }
  if (!data) return step_failed(data, "no se pudo iniciar la descarga: ", cancel);
  Received received = receive(client, std::move(data).value(), file.get(), end, tail.bytes, cancel,
                              limiter, counter);
  if (received.end == Received::End::OtherBytes) {
    // The file starts anew, whole, on the same connection.
    data = client.retrieve(request.path);
    if (!data) return step_failed(data, "no se pudo iniciar la descarga: ", cancel);
    received =
        receive(client, std::move(data).value(), file.get(), end, {}, cancel, limiter, counter);
  }
  if (received.end == Received::End::Stopped) return received.outcome;

  sync_file(file.get());
  client.quit();
  return TransferOutcome::done();
}

TransferOutcome download_ftp(const std::string& url, const std::filesystem::path& dest_path,
                             const CancelToken& cancel, TransferProgress& progress,
                             SpeedLimiter& limiter, std::chrono::milliseconds step_timeout) {
  auto request = parse_ftp_request(url);
  if (!request) return TransferOutcome::failed(request.error());

  std::shared_ptr<TlsContext> tls;
  if (request->secure) {
    auto context = TlsContext::create();
    if (!context) return step_failed(context, "no se pudo configurar TLS: ", cancel);
    tls = std::move(context).value();
  }

  // Every wait before the data flows (connection, greeting, each reply) also watches the token,
  // so that a pause or cancel never waits for a silent server.
  CancelFd cancel_fd(cancel);
  auto socket = ftp_connect(request->host, request->port, kFtpConnectTimeout, cancel_fd.fd());
  if (!socket) return step_failed(socket, "", cancel);

  auto client = FtpClient::start(std::move(socket).value(), FtpWaits{step_timeout, cancel_fd.fd()});
  if (!client) {
    return step_failed(
        client,
        "no se pudo conectar a " + request->host + ":" + std::to_string(request->port) + ": ",
        cancel);
  }
  if (tls) {
    Status upgraded = (*client)->upgrade_tls(tls, request->host);
    if (!upgraded) return step_failed(upgraded, "no se pudo negociar FTPS: ", cancel);
  }
  Status logged_in = (*client)->login(request->user, request->password);
  if (!logged_in) return step_failed(logged_in, "login FTP falló: ", cancel);

  // The control connection closes with the client, without a further command.
  return ftp_transfer(**client, *request, dest_path, cancel, progress, limiter);
}

}  // namespace tdm
