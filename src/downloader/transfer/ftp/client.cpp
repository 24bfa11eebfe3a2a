/*
 * Speaks the client side of FTP: one control connection for commands, and a new passive data
 * connection for each file. `start` takes over a connected socket and hands out a client only
 * after the server's 220 greeting. TLS, when wanted, has to be set up before `login`, or the
 * password travels in the clear. A command normally reads its reply before the next one is sent;
 * `retrieve` is the exception, since the reply that ends the transfer stays unread until `finish`,
 * `close_early` or `abort` takes it.
 */
#include "downloader/transfer/ftp/client.h"

#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <type_traits>

namespace tdm {
namespace {

bool has_code(const FtpReply& reply, std::initializer_list<int> codes) {
  return std::find(codes.begin(), codes.end(), reply.code) != codes.end();
}

void set_port(SocketAddress& address, std::uint16_t port) {
  // The port field lies in a different structure for each family, and both hold it in network byte
  // order. Any family but IPv6 is treated as IPv4.
  if (address.storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  }
}

// The value of a 213 reply to a question about a file (SIZE, MDTM), read by `parse`.
template <typename Parse>
auto read_file_fact(Result<FtpReply> reply, std::string_view verb, Parse parse)
    -> Result<typename std::invoke_result_t<Parse, const std::string&>::value_type> {
  if (!reply) return make_error(reply.error());
  // A refusal keeps the server's own words, while a 213 whose text does not parse is reported as
  // an invalid answer to `verb`.
  if (reply->code != 213) return make_error(reply->describe());
  auto value = parse(reply->text());
  if (!value) {
    return make_error("respuesta " + std::string(verb) + " no válida: " + reply->describe());
  }
  return *value;
}

}  // namespace

std::optional<std::uint16_t> parse_pasv_port(const std::string& text) {
  // The six numbers may or may not sit in parentheses; take the first run of six.
  for (std::size_t start = 0; start < text.size(); ++start) {
    if (!std::isdigit(static_cast<unsigned char>(text[start]))) continue;
    // Starting inside a number would accept its tail: in "300,1,2,3,4,5,6" the 300 is too large,
    // but "00,1,2,3,4,5" would pass as six numbers. With this test the run found is 1 to 6.
    if (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) continue;
    unsigned values[6];
    std::size_t pos = start;
    int count = 0;
    for (; count < 6; ++count) {
      auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), values[count]);
      if (ec != std::errc() || values[count] > 255) break;
      pos = static_cast<std::size_t>(end - text.data());
      if (count < 5) {
        if (pos >= text.size() || text[pos] != ',') break;
        ++pos;
      }
    }
    if (count == 6) {
      // The last two numbers are the high and low byte of the port: 195,80 gives 195 * 256 + 80 =
      // 50000. The first four, the address, are not used.
      const unsigned port = values[4] * 256 + values[5];
      if (port == 0) return std::nullopt;
      return static_cast<std::uint16_t>(port);
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> parse_epsv_port(const std::string& text) {
  const std::size_t open = text.find('(');
  // Guarantees that the three delimiters and at least one character after them exist, so the
  // indexing below stays inside the text.
  if (open == std::string::npos || open + 4 >= text.size()) return std::nullopt;
  const char delimiter = text[open + 1];
  // The delimiter must be a printable character other than a digit, since a digit could not be
  // told from the port.
  if (delimiter < 33 || delimiter > 126 || std::isdigit(static_cast<unsigned char>(delimiter))) {
    return std::nullopt;
  }
  // "(" d d d port d ")": the network and address fields stay empty.
  if (text[open + 2] != delimiter || text[open + 3] != delimiter) return std::nullopt;
  const char* begin = text.data() + open + 4;
  const char* end = text.data() + text.size();
  unsigned port = 0;
  auto [after, ec] = std::from_chars(begin, end, port);
  if (ec != std::errc() || after == begin || port == 0 || port > 65535) return std::nullopt;
  // In "(|||6446|)" parsing starts at index 4 and stops at the fourth "|", which must be followed
  // by ")". The length is tested first, so a truncated reply is not read past its end.
  if (end - after < 2 || after[0] != delimiter || after[1] != ')') return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::uint64_t> parse_size_reply(const std::string& text) {
  std::size_t end = 0;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  // Text after the digits is ignored, so "1024 bytes" reads as 1024. No leading digit, or a number
  // beyond 64 bits, gives none.
  if (end == 0) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<std::string> parse_mdtm_reply(const std::string& text) {
  auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  constexpr std::size_t kStampDigits = 14;
  if (text.size() < kStampDigits ||
      !std::all_of(text.begin(), text.begin() + kStampDigits, is_digit)) {
    return std::nullopt;
  }
  // After the fourteen digits may come a dot with at least one digit, and nothing else. The stamp
  // is returned as the server wrote it, not converted to a time.
  std::size_t end = kStampDigits;
  if (end < text.size() && text[end] == '.') {
    const std::size_t fraction = end + 1;
    end = fraction;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end == fraction) return std::nullopt;
  }
  if (end != text.size()) return std::nullopt;
  return text;
}

FtpClient::FtpClient(UniqueFd socket, FtpWaits waits)
    : waits_(waits), control_(nullptr), peer_(peer_address(socket.get())) {
  // `peer_` was read from the socket in the initializer list, before the socket is moved away
  // here.
  control_.set_stream(std::make_unique<PlainStream>(std::move(socket)));
}

Result<std::unique_ptr<FtpClient>> FtpClient::start(UniqueFd socket, FtpWaits waits) {
  std::unique_ptr<FtpClient> client(new FtpClient(std::move(socket), waits));
  // A server that accepts and never greets must not hold the download for ever.
  auto greeting = client->control_.read_reply(client->step_wait());
  if (!greeting) return make_error(greeting.error());
  if (greeting->code != 220) return make_error(greeting->describe());
  return client;
}

IoWait FtpClient::step_wait() const {
  // The limit is a point in time, so a command's sending and its reply share one `step_timeout`
  // instead of having one each.
  return {std::chrono::steady_clock::now() + waits_.step_timeout, waits_.cancel_fd};
}

Result<FtpReply> FtpClient::command(std::string_view line) {
  return command(line, step_wait());
}

Result<FtpReply> FtpClient::command(std::string_view line, const IoWait& wait) {
  // Cleared first, so that a failed exchange leaves 0 and not the code of an earlier command.
  last_reply_code_ = 0;
  Status sent = control_.send(line, wait);
  if (!sent) return make_error(sent.error());
  auto reply = control_.read_reply(wait);
  if (reply) last_reply_code_ = reply->code;
  return reply;
}

Status FtpClient::expect(std::string_view line, std::initializer_list<int> codes) {
  auto reply = command(line);
  if (!reply) return make_error(reply.error());
  if (!has_code(*reply, codes)) return make_error(reply->describe());
  return ok_status();
}

Status FtpClient::upgrade_tls(std::shared_ptr<TlsContext> context, const std::string& server_name) {
  Status auth = expect("AUTH TLS", {234});
  if (!auth) return auth;
  // Anything sent in the clear after 234 would be read as part of the handshake.
  if (control_.has_buffered()) return make_error("datos inesperados antes del saludo TLS");
  auto plain = control_.take_stream();
  // The cast holds only while the control stream is still the plain one, so this runs at most once
  // per client. From here until `set_stream`, the control connection has no stream: after a failed
  // handshake the client cannot be used further.
  UniqueFd socket = static_cast<PlainStream&>(*plain).release_socket();
  auto tls = TlsStream::connect(*context, std::move(socket), server_name, nullptr, step_wait());
  if (!tls) return make_error(tls.error());
  // A borrowed pointer: `control_` owns the stream. `retrieve` needs it to get at the session.
  control_tls_ = tls->get();
  control_.set_stream(std::move(tls).value());
  tls_ = std::move(context);
  server_name_ = server_name;
  // The server expects PBSZ before PROT, and PROT P is what makes it encrypt data connections.
  // `tls_`, set above, makes `retrieve` do the same on this side.
  Status pbsz = expect("PBSZ 0", {200});
  if (!pbsz) return pbsz;
  return expect("PROT P", {200});
}

Status FtpClient::login(const std::string& user, const std::string& password) {
  auto reply = command("USER " + user);
  if (!reply) return make_error(reply.error());
  // 230 straight after USER means that the server wants no password; 331 asks for one.
  if (reply->code == 230) return ok_status();
  if (reply->code != 331) return make_error(reply->describe());
  return expect("PASS " + password, {230});
}

Status FtpClient::type_image() {
  // In text mode a server may convert line ends, and then sizes and restart offsets would not
  // match the bytes received.
  return expect("TYPE I", {200});
}

Result<std::uint64_t> FtpClient::size(const std::string& path) {
  return read_file_fact(command("SIZE " + path), "SIZE", parse_size_reply);
}

Result<std::string> FtpClient::modification_time(const std::string& path) {
  return read_file_fact(command("MDTM " + path), "MDTM", parse_mdtm_reply);
}

Status FtpClient::restart_at(std::uint64_t offset) {
  // 350 means that the server holds the offset for the transfer that follows, so this goes before
  // `retrieve`.
  return expect("REST " + std::to_string(offset), {350});
}

Result<std::uint16_t> FtpClient::passive_port() {
  // A 227 reply can only name an IPv4 address; over IPv6 the extended form gives the port alone.
  const bool ipv6 = peer_->storage.ss_family == AF_INET6;
  auto reply = command(ipv6 ? "EPSV" : "PASV");
  if (!reply) return make_error(reply.error());
  if (reply->code != (ipv6 ? 229 : 227)) return make_error(reply->describe());
  auto port = ipv6 ? parse_epsv_port(reply->text()) : parse_pasv_port(reply->text());
  if (!port) {
    return make_error((ipv6 ? "respuesta EPSV no válida: " : "respuesta PASV no válida: ") +
                      reply->describe());
  }
  return *port;
}

Result<std::unique_ptr<FtpStream>> FtpClient::retrieve(const std::string& path) {
  if (!peer_) return make_error("no se conoce la dirección del servidor");
  auto port = passive_port();
  if (!port) return make_error(port.error());
  // The data connection goes to the control connection's server, whatever address the reply
  // names: a server must not be able to point the client at another machine.
  SocketAddress address = *peer_;
  set_port(address, *port);
  // Connected before RETR is sent, because in passive mode the server waits for the client to open
  // the data connection.
  auto socket = connect_tcp(address, waits_.step_timeout, waits_.cancel_fd);
  if (!socket) return socket.error_with_prefix("conexión de datos: ");

  auto retr = command("RETR " + path);
  if (!retr) return make_error(retr.error());
  // 150 announces that the data connection is about to be used, 125 that it is already open.
  // Neither ends the transfer: a further reply follows on the control connection.
  if (retr->code != 150 && retr->code != 125) return make_error(retr->describe());

  if (!tls_) return std::unique_ptr<FtpStream>(std::make_unique<PlainStream>(std::move(*socket)));
  // The handshake offers the control connection's session, as some servers refuse a data
  // connection that does not resume it.
  auto tls = TlsStream::connect(*tls_, std::move(*socket), server_name_, control_tls_->session(),
                                step_wait());
  if (!tls) return tls.error_with_prefix("conexión de datos TLS: ");
  data_session_reused_ = (*tls)->session_reused();
  return std::unique_ptr<FtpStream>(std::move(tls).value());
}

Status FtpClient::abort(std::unique_ptr<FtpStream> data) {
  // One deadline covers the whole exchange, and `cancel_fd` is not passed, so a cancellation
  // already signalled there is not handed to these steps.
  const IoWait wait = IoWait::within(kFtpAbortReplyWait);
  Status sent = control_.send("ABOR", wait);
  // Closed even when ABOR could not be sent; only then is the sending's failure returned.
  if (data) data->close();
  if (!sent) return sent;
  auto reply = control_.read_reply(wait);
  if (!reply) return make_error(reply.error());
  // A transfer cut short is answered twice: 426 for the transfer, then 226 or 225 for ABOR itself.
  // Leaving the second unread would make it pass for the reply to the next command.
  if (reply->code == 426) {
    reply = control_.read_reply(wait);
    if (!reply) return make_error(reply.error());
  }
  if (reply->code != 226 && reply->code != 225) return make_error(reply->describe());
  return ok_status();
}

Status FtpClient::finish(std::unique_ptr<FtpStream> data) {
  if (data) data->close();
  auto reply = control_.read_reply(step_wait());
  if (!reply) return make_error(reply.error());
  // Only a success code confirms that the server sent the whole file; the end of the data stream
  // alone does not tell that.
  if (reply->code != 226 && reply->code != 250) return make_error(reply->describe());
  return ok_status();
}

Status FtpClient::close_early(std::unique_ptr<FtpStream> data) {
  if (data) data->close();
  auto reply = control_.read_reply(step_wait());
  if (!reply) return make_error(reply.error());
  // Closing the data connection early makes the server report a broken transfer (426, 450 or 451),
  // which is expected here. 226 or 250 comes when it had already sent everything.
  if (reply->code != 426 && reply->code != 450 && reply->code != 451 && reply->code != 226 &&
      reply->code != 250) {
    return make_error(reply->describe());
  }
  return ok_status();
}

void FtpClient::quit() {
  // The reply is read but changes nothing, and the wait is bounded, so a silent server cannot hold
  // up the end of the session.
  auto reply = command("QUIT", IoWait::within(kFtpAbortReplyWait));
  (void)reply;
}

}  // namespace tdm
