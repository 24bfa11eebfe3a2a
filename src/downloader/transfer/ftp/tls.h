// TLS for FTPS with OpenSSL 3: the client configuration, and a stream over one connection that
// can resume the TLS session of another (servers ask data connections to reuse the control
// connection's session).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "core/result.h"
#include "downloader/transfer/ftp/stream.h"

namespace tdm {

// TLS 1.2 or newer, the chain checked against the system's CA store (or the file that
// SSL_CERT_FILE names), a fixed cipher list.
class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> create();
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

using TlsSession = std::shared_ptr<SSL_SESSION>;

class TlsStream final : public FtpStream {
 public:
  // Runs the client handshake on `socket`, with SNI and verification against `server_name`
  // (a host name, or an IP address checked against the certificate's addresses). `resume`, when
  // given, is offered for resumption.
  static Result<std::unique_ptr<TlsStream>> connect(const TlsContext& context, UniqueFd socket,
                                                    const std::string& server_name,
                                                    const TlsSession& resume, const IoWait& wait);
  ~TlsStream() override;

  IoResult read_some(char* buffer, std::size_t size, const IoWait& wait) override;
  IoResult write_all(std::string_view bytes, const IoWait& wait) override;
  void close() override;
  int fd() const override { return socket_.get(); }

  // The session as it stands now (after the server's tickets, when it sent any).
  TlsSession session() const;
  bool session_reused() const;

 private:
  TlsStream(SSL* ssl, UniqueFd socket) : ssl_(ssl), socket_(std::move(socket)) {}
  SSL* ssl_;
  UniqueFd socket_;
};

// OpenSSL's queued errors as one text (emptying the queue).
std::string openssl_error_text();

}  // namespace tdm
