/*
 * Turns proxy settings and an optional local address into an HttpClient, gathering both in one
 * HttpClientOptions and checking them before the client is created, so that a refused proxy gets
 * an error prefix of its own.
 */
#include "downloader/transfer/http/client_factory.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace tdm {
namespace {

constexpr std::string_view kProxyRefused = "proxy inválido: ";
constexpr std::string_view kClientFailed = "no se pudo crear el cliente HTTP: ";

}  // namespace

Result<std::shared_ptr<HttpClient>> build_client(const std::optional<ProxyConfig>& proxy,
                                                 const std::optional<std::string>& source_address) {
  HttpClientOptions options;
  options.connect_timeout_ms = 15000;
  if (proxy && proxy->enabled) {
    // The host goes in exactly as stored: no trimming, brackets or escaping.
    options.proxy_url = proxy->scheme + "://" + proxy->host + ":" + std::to_string(proxy->port);
    // Credentials go in only as a pair; with just one of the two stored, the proxy is used without
    // either.
    if (proxy->username && proxy->password) {
      options.proxy_username = proxy->username;
      options.proxy_password = proxy->password;
    }
  }
  if (source_address) {
    unsigned char buffer[sizeof(in6_addr)];
    // Only numeric addresses pass, so a host name or an interface name such as "eth0" ends here.
    // The parsed bytes are dropped: the client gets the text itself.
    if (inet_pton(AF_INET, source_address->c_str(), buffer) != 1 &&
        inet_pton(AF_INET6, source_address->c_str(), buffer) != 1) {
      return make_error(std::string(kClientFailed) + "invalid source address \"" + *source_address +
                        "\"");
    }
    options.source_address = source_address;
  }
  // OpenSSL's convention for a private trust store; curl does not read the variable itself.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) options.ca_file = ca;

  if (options.proxy_url) {
    Status accepted = HttpClient::check_proxy_url(*options.proxy_url);
    if (!accepted) return accepted.error_with_prefix(kProxyRefused);
  }
  auto client = HttpClient::create(std::move(options));
  if (!client) return client.error_with_prefix(kClientFailed);
  return client;
}

}  // namespace tdm
