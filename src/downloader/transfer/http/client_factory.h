// Building an HTTP client from proxy settings and an optional source address.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "downloader/model/proxy_config.h"
#include "downloader/transfer/http/client.h"

namespace tdm {

// A client with a 15 s connect timeout, the proxy of `proxy` when it is enabled, and every
// connection bound to `source_address` (an IPv4 or IPv6 address text) when one is given.
// Errors: "proxy inválido: {}" and "no se pudo crear el cliente HTTP: {}".
Result<std::shared_ptr<HttpClient>> build_client(const std::optional<ProxyConfig>& proxy,
                                                 const std::optional<std::string>& source_address);

}  // namespace tdm
