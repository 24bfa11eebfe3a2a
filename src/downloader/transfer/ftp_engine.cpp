/*
 * Downloads one file over FTP or FTPS into a local path, continuing from what is already on disk.
 * download_ftp parses the URL, connects, upgrades to TLS when asked and logs in; ftp_transfer then
 * settles the starting offset and copies the data stream to the file. The offset agreed with the
 * server decides how the file is opened and where the counters start, so it is fixed before both.
 * Each chunk is paid for with the limiter, written, and only then counted.
 */
#include "downloader/transfer/ftp_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "downloader/transfer/ftp_cancel_fd.h"
#include "downloader/transfer/ftp_client.h"
#include "downloader/transfer/ftp_connect.h"
#include "downloader/transfer/ftp_request.h"
#include "downloader/transfer/ftp_tls.h"

namespace tdm {
namespace {

// The descriptor wrapper of the sockets closes files just as well.
using OwnedFd = FtpSocket;

constexpr std::uint64_t kResumeRewind = 1024 * 1024;  // the last MiB on disk is fetched again
// Upper bound of one read, and so of what is charged to the limiter and written between two checks
// of the token.
constexpr std::size_t kChunkSize = 64 * 1024;

std::uint64_t size_on_disk(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing or unreadable file counts as 0 bytes, which leads to a download from the start.
  return ec ? 0 : size;
}

bool write_all(int fd, const char* data, std::size_t size, int* err) {
  while (size > 0) {
    // write may take only part of the data, so the loop moves on by `n` until nothing is left.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TransferOutcome ftp_transfer(FtpClient& client, const FtpRequest& request,
                             const std::filesystem::path& dest_path, const CancelToken& cancel,
                             TransferProgress& progress, SpeedLimiter& limiter) {
  // Image mode comes first because ASCII mode may convert line endings, and byte offsets would
  // then no longer match the file.
  Status binary = client.type_image();
  if (!binary) {
    return TransferOutcome::failed("no se pudo activar el modo binario: " + binary.error());
  }

  // A refused or unreadable SIZE only means the size stays unknown.
  if (auto size = client.size(request.path)) progress.total.set(*size);

  const std::uint64_t existing = size_on_disk(dest_path);
  // With 3 MiB on disk the offset is 2 MiB and the file is cut to that length, since later writes
  // are appended. With 1 MiB or less the offset is 0 and the download starts over.
  std::uint64_t offset = existing >= kResumeRewind ? existing - kResumeRewind : 0;
  if (offset < existing) {
    OwnedFd file(::open(dest_path.c_str(), O_WRONLY | O_CLOEXEC));
    if (file.valid()) {
      [[maybe_unused]] int rc = ::ftruncate(file.get(), static_cast<off_t>(offset));
    }
  }
  // When the server refuses the offset, the partial file is dropped and the whole file is
  // requested; appending from byte 0 would duplicate data.
  if (offset != 0 && !client.restart_at(offset)) {
    std::error_code ignored;
    std::filesystem::remove(dest_path, ignored);
    offset = 0;
  }
  progress.seg_progress.set({offset});
  progress.received.store(offset);

  const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (offset != 0 ? O_APPEND : O_TRUNC);
  OwnedFd file(::open(dest_path.c_str(), mode, 0666));
  if (!file.valid()) {
    return TransferOutcome::failed("no se pudo abrir el archivo: " + system_error_text(errno));
  }

  // The local file is opened before this, so a bad path fails without starting a transfer on the
  // server.
  auto data = client.retrieve(request.path);
  if (!data) return TransferOutcome::failed("no se pudo iniciar la descarga: " + data.error());
  std::unique_ptr<FtpStream> stream = std::move(data).value();

  // A stalled data connection must not keep a pause or cancel waiting: reads wait for the
  // token too.
  FtpCancelFd cancel_fd(cancel);
  const IoWait read_wait{std::nullopt, cancel_fd.fd()};
  std::vector<char> buffer(kChunkSize);
  for (;;) {
    if (cancel.fired()) {
      Status aborted = client.abort(std::move(stream));
      (void)aborted;
      // The partial file stays on disk, where a later call finds it and resumes.
      return TransferOutcome::interrupted();
    }
    IoResult got = stream->read_some(buffer.data(), buffer.size(), read_wait);
    // The wait was ended by the token; going back to the top leaves the abort to one place.
    if (got.status == IoStatus::Cancelled) continue;
    if (got.status == IoStatus::Eof) break;
    if (got.status != IoStatus::Ok) {
      stream->close();
      return TransferOutcome::failed("error de descarga: " + io_failure_text(got));
    }
    // A token that fires during this wait does not discard the chunk: it is still written and
    // counted, and the next pass sees the token.
    throttle_blocking(limiter, got.bytes, &cancel);
    int err = 0;
    if (!write_all(file.get(), buffer.data(), got.bytes, &err)) {
      stream->close();
      return TransferOutcome::failed("error de escritura: " + system_error_text(err));
    }
    progress.received.fetch_add(got.bytes);
    {
      auto segments = progress.seg_progress.lock();
      // Indexing an empty list would be undefined, so the single segment is created if it is not
      // there.
      if (segments->empty()) segments->push_back(0);
      (*segments)[0] += got.bytes;
    }
  }

  // The end of the data stream alone does not prove a full file, because a dropped TLS data
  // connection also reads as Eof. The server's final reply settles it.
  Status finished = client.finish(std::move(stream));
  if (!finished) {
    return TransferOutcome::failed("la transferencia no terminó bien: " + finished.error());
  }
  [[maybe_unused]] int synced = ::fsync(file.get());
  client.quit();
  return TransferOutcome::done();
}

TransferOutcome download_ftp(const std::string& url, const std::filesystem::path& dest_path,
                             const CancelToken& cancel, TransferProgress& progress,
                             SpeedLimiter& limiter) {
  auto request = parse_ftp_request(url);
  if (!request) return TransferOutcome::failed(request.error());

  std::shared_ptr<TlsContext> tls;
  if (request->secure) {
    // The TLS settings are built before connecting, so a certificate store that cannot be read
    // fails without any network traffic.
    auto context = TlsContext::create();
    if (!context) return TransferOutcome::failed("no se pudo configurar TLS: " + context.error());
    tls = std::move(context).value();
  }

  auto socket = ftp_connect(request->host, request->port);
  if (!socket) return TransferOutcome::failed(socket.error());

  auto client = FtpClient::start(std::move(socket).value());
  if (!client) {
    return TransferOutcome::failed("no se pudo conectar a " + request->host + ":" +
                                   std::to_string(request->port) + ": " + client.error());
  }
  // The upgrade must precede login, or user and password would travel in plain text. The URL's
  // host is passed on as the name for the TLS layer to verify.
  if (tls) {
    Status upgraded = (*client)->upgrade_tls(tls, request->host);
    if (!upgraded) return TransferOutcome::failed("no se pudo negociar FTPS: " + upgraded.error());
  }
  Status logged_in = (*client)->login(request->user, request->password);
  if (!logged_in) return TransferOutcome::failed("login FTP falló: " + logged_in.error());

  // The control connection closes with the client, without a further command.
  return ftp_transfer(**client, *request, dest_path, cancel, progress, limiter);
}

}  // namespace tdm
