#include "downloader/transfer/http/client_factory.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <variant>

namespace tdm {

Result<std::shared_ptr<HttpClient>> build_client(const std::optional<ProxyConfig>& proxy,
                                                 const std::optional<std::string>& source_address) {
  HttpClientOptions options;
  options.connect_timeout_ms = 15000;
  if (proxy && proxy->enabled) {
    // The host goes in exactly as stored: no trimming, brackets or escaping.
    options.proxy_url = proxy->scheme + "://" + proxy->host + ":" + std::to_string(proxy->port);
    if (proxy->username && proxy->password) {
      options.proxy_username = proxy->username;
      options.proxy_password = proxy->password;
    }
  }
  if (source_address) {
    unsigned char buffer[sizeof(in6_addr)];
    if (inet_pton(AF_INET, source_address->c_str(), buffer) != 1 &&
        inet_pton(AF_INET6, source_address->c_str(), buffer) != 1) {
      return make_error("no se pudo crear el cliente HTTP: invalid source address \"" +
                        *source_address + "\"");
    }
    options.source_address = source_address;
  }
  // OpenSSL's convention for a private trust store; curl does not read the variable itself.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) options.ca_file = ca;

  auto built = HttpClient::create(std::move(options));
  if (auto* error = std::get_if<HttpClient::BuildError>(&built)) {
    return make_error((error->proxy ? "proxy inválido: " : "no se pudo crear el cliente HTTP: ") +
                      error->text);
  }
  return std::get<std::shared_ptr<HttpClient>>(std::move(built));
}

}  // namespace tdm
