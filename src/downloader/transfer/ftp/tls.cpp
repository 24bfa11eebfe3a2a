/*
 * Runs TLS over non-blocking sockets with OpenSSL. A context holds the protocol, cipher and trust
 * settings, and each connection makes its own SSL object from it. Handshake, reads and writes
 * share one pattern: try the call, let wait_for_ssl sort the failure, then retry or give up. Each
 * try first clears the error queue and errno, because that sorting reads both. A session taken
 * from one stream can be passed to the connect of another, as long as it is taken before the first
 * is closed.
 */
#include "downloader/transfer/ftp/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>

namespace tdm {
namespace {

// This list governs TLS 1.2; OpenSSL configures the TLS 1.3 suites through a separate call, so
// those keep their defaults.
constexpr const char* kCipherList =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A bracketed IPv6 host as the URL writes it, without its brackets.
std::string bare_host(const std::string& host) {
  // "[::1]" becomes "::1", the form that inet_pton and the certificate's address check accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Turns a failed SSL call into a wait (Ok to retry) or a final status.
IoResult wait_for_ssl(SSL* ssl, int fd, int ret, const IoWait& wait) {
  const int err = SSL_get_error(ssl, ret);
  // Saved at once, since the calls below may overwrite errno. The callers set it to 0 beforehand,
  // so a nonzero value comes from the failed operation.
  const int saved_errno = errno;
  std::string error;
  IoStatus status;
  switch (err) {
    // The direction to wait for is OpenSSL's choice, not the caller's: a read may need to send
    // protocol data first, and a write may need to receive some.
    case SSL_ERROR_WANT_READ:
      status = wait_fd(fd, POLLIN, wait, &error);
      break;
    case SSL_ERROR_WANT_WRITE:
      status = wait_fd(fd, POLLOUT, wait, &error);
      break;
    case SSL_ERROR_ZERO_RETURN:
      return IoResult::of(IoStatus::Eof);
    case SSL_ERROR_SYSCALL: {
      std::string text = openssl_error_text();
      if (saved_errno != 0) return IoResult::failed(errno_text(saved_errno));
      return IoResult::failed(text.empty() ? "el servidor cerró la conexión TLS" : text);
    }
    default:
      return IoResult::failed(openssl_error_text());
  }
  if (status == IoStatus::Error) return IoResult::failed(error);
  return IoResult::of(status);
}

}  // namespace

std::string openssl_error_text() {
  std::string out;
  char buf[256];
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so a second call
  // right after this one gives an empty text. Callers that could meet an empty queue supply their
  // own words.
  while (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

Result<std::shared_ptr<TlsContext>> TlsContext::create() {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return make_error(openssl_error_text());
  // From here the context owns `ctx`, so the error returns below free it.
  auto context = std::make_shared<TlsContext>(ctx);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
    return make_error(openssl_error_text());
  }
  // With this mode a certificate chain that does not verify makes the handshake itself fail.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Test peers and private CAs are trusted through SSL_CERT_FILE, as with the HTTP client.
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  // A named file replaces the system's store instead of adding to it; an empty variable counts as
  // unset.
  const int loaded = (ca_file && *ca_file) ? SSL_CTX_load_verify_locations(ctx, ca_file, nullptr)
                                           : SSL_CTX_set_default_verify_paths(ctx);
  if (loaded != 1) {
    std::string text = openssl_error_text();
    return make_error(text.empty() ? "no se pudo leer el almacén de certificados" : text);
  }
  // Many FTPS servers end data connections without close_notify; the final reply on the
  // protected control connection is what tells a complete transfer.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return context;
}

TlsContext::~TlsContext() {
  // Each SSL object holds its own reference to the SSL_CTX, so a stream may outlive this wrapper.
  SSL_CTX_free(ctx_);
}

Result<std::unique_ptr<TlsStream>> TlsStream::connect(const TlsContext& context, UniqueFd socket,
                                                      const std::string& server_name,
                                                      const TlsSession& resume,
                                                      const IoWait& wait) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context.get());
  if (!ssl) return make_error(openssl_error_text());
  set_nonblocking(socket.get(), true);
  // The stream now owns both the SSL object and the socket, so each early return releases them.
  std::unique_ptr<TlsStream> stream(new TlsStream(ssl, std::move(socket)));
  const std::string host = bare_host(server_name);
  bool configured = SSL_set_fd(ssl, stream->fd()) == 1;
  if (is_ip_literal(host)) {
    // No SNI for addresses; the certificate must name the address itself.
    configured =
        configured && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    // The first call sends the name so the server can pick its certificate; the second makes
    // verification compare that name. Without the second, a valid certificate for another host
    // would pass.
    configured = configured && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                 SSL_set1_host(ssl, host.c_str()) == 1;
  }
  // The session must be set before SSL_connect to be offered. SSL_set_session takes its own
  // reference, so the caller's copy stays valid.
  if (configured && resume) configured = SSL_set_session(ssl, resume.get()) == 1;
  if (!configured) return make_error(openssl_error_text());

  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int ret = SSL_connect(ssl);
    if (ret == 1) break;
    IoResult waited = wait_for_ssl(ssl, stream->fd(), ret, wait);
    if (waited.status == IoStatus::Ok) continue;
    // A rejected certificate surfaces as a general SSL failure, so the verify result is asked
    // first to give the user the precise cause.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return make_error(std::string("certificado no válido: ") +
                        X509_verify_cert_error_string(verify));
    }
    if (waited.status == IoStatus::Eof) {
      return make_error("el servidor cerró la conexión durante el saludo TLS");
    }
    return make_error(io_failure_text(waited));
  }
  return stream;
}

TlsStream::~TlsStream() {
  close();
}

IoResult TlsStream::read_some(char* buffer, std::size_t size, const IoWait& wait) {
  for (;;) {
    if (!ssl_) return IoResult::failed("conexión cerrada");
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    // SSL is tried before any poll because it may already hold decrypted bytes; the socket would
    // not show those as readable, and the wait could stall.
    const int ret = SSL_read_ex(ssl_, buffer, size, &got);
    if (ret == 1) return IoResult::ok(got);
    IoResult waited = wait_for_ssl(ssl_, socket_.get(), ret, wait);
    if (waited.status != IoStatus::Ok) return waited;
  }
}

IoResult TlsStream::write_all(std::string_view bytes, const IoWait& wait) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!ssl_) return IoResult::failed("conexión cerrada");
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    // After a wait `done` is unchanged, so the retry passes the same pointer and length, as
    // OpenSSL requires of a repeated write.
    const int ret = SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &written);
    if (ret == 1) {
      done += written;
      continue;
    }
    IoResult waited = wait_for_ssl(ssl_, socket_.get(), ret, wait);
    // An end of stream while bytes are still unsent is a failure here, unlike in read_some.
    if (waited.status == IoStatus::Eof) return IoResult::failed("el servidor cerró la conexión");
    if (waited.status != IoStatus::Ok) return waited;
  }
  return IoResult::ok(done);
}

void TlsStream::close() {
  if (ssl_) {
    // One non-blocking attempt at close_notify; the peer's answer is not awaited.
    ERR_clear_error();
    // This needs the socket still open, so the descriptor is closed last; SSL_free leaves it
    // alone, as SSL_set_fd does not pass on ownership. A second close finds `ssl_` null and does
    // no harm.
    SSL_shutdown(ssl_);
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  socket_.reset();
}

TlsSession TlsStream::session() const {
  if (!ssl_) return nullptr;
  // get1 adds a reference, which the shared_ptr's deleter gives back, so the session outlives the
  // stream.
  SSL_SESSION* session = SSL_get1_session(ssl_);
  if (!session) return nullptr;
  return TlsSession(session, SSL_SESSION_free);
}

bool TlsStream::session_reused() const {
  return ssl_ && SSL_session_reused(ssl_) == 1;
}

}  // namespace tdm
