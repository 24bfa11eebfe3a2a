/*
 * Turns an ftp or ftps URL into a checked request, testing user, password and path after
 * percent-decoding, when escaped characters have become real ones.
 */
#include "downloader/transfer/ftp/request.h"

#include "core/url.h"
#include "core/url_parser.h"
#include "core/utf8.h"

namespace tdm {
namespace {

// Text that percent_decode cannot decode is kept as written, so a bad escape does not reject the
// URL.
std::string decoded_or_raw(const std::string& text) {
  auto decoded = percent_decode(text);
  return decoded ? *decoded : text;
}

bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

Result<FtpRequest> parse_ftp_request(const std::string& url) {
  auto parsed = parse_url(trim(url));
  if (!parsed) return make_error("URL FTP inválida: " + parsed.error());
  const std::string scheme = ascii_lower(parsed->scheme);
  if (scheme != "ftp" && scheme != "ftps") return make_error("esquema no soportado: " + scheme);
  if (!parsed->host || parsed->host->empty()) return make_error("la URL FTP no tiene host");

  FtpRequest request;
  request.host = *parsed->host;
  request.path = decoded_or_raw(parsed->path);
  // An empty path, or one made only of slashes, names no file; "/pub/a.bin" passes with `first` =
  // 1.
  const std::size_t first = request.path.find_first_not_of('/');
  if (first == std::string::npos) return make_error("la URL FTP no indica un archivo");
  request.user = decoded_or_raw(parsed->username);
  if (request.user.empty()) request.user = "anonymous";
  request.password = decoded_or_raw(parsed->password);
  // Both schemes default to 21, because an ftps connection starts in plain text and is upgraded on
  // the same port.
  request.port = parsed->port.value_or(21);
  request.secure = scheme == "ftps";

  // A decoded line break would end the command early and let the URL send commands of its own.
  if (has_line_break(request.path)) {
    return make_error("URL FTP inválida: la ruta contiene un salto de línea");
  }
  if (has_line_break(request.user)) {
    return make_error("URL FTP inválida: el usuario contiene un salto de línea");
  }
  if (has_line_break(request.password)) {
    return make_error("URL FTP inválida: la contraseña contiene un salto de línea");
  }
  return request;
}

}  // namespace tdm
