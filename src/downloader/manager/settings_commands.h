// The global settings and the proxy, as the page's settings panel changes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json_reader.h"
#include "core/result.h"
#include "downloader/model/download_manager.h"
#include "downloader/model/proxy_config.h"
#include "downloader/model/record_types.h"

namespace tdm {

// The proxy as the page sends it: the port is read as any unsigned number and then held to
// 16 bits by `proxy_from_arg`.
struct ProxyConfigArg {
  bool enabled = false;
  std::string scheme;
  std::string host;
  std::uint64_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

template <>
struct RecordFields<ProxyConfigArg> {
  using P = ProxyConfigArg;
  static constexpr auto list = std::make_tuple(
      required_field("enabled", &P::enabled), required_field("scheme", &P::scheme),
      required_field("host", &P::host), required_field("port", &P::port),
      optional_field("username", &P::username), optional_field("password", &P::password));
};

// The configuration of a read argument, or the reader's description of a port beyond 16 bits.
Result<ProxyConfig> proxy_from_arg(const ProxyConfigArg& arg);

// The settings brought into range: connections 1 to 16, automatic resumes at most 16, the
// interface trimmed (blank becomes none).
AppSettings clamp_settings(AppSettings settings);

// Applies the new speed limit at once, replaces the settings and rewrites "settings.json".
void set_settings(DownloadManager& manager, const AppSettings& requested);

// Replaces the proxy (none clears it). An enabled proxy needs the scheme "http" or "socks5", a
// host that is not blank and a port other than 0: else "configuración de proxy inválida".
Status set_proxy(DownloadManager& manager, std::optional<ProxyConfig> config);

// The six keys in their order, password included.
OrderedJson proxy_to_json_value(const ProxyConfig& proxy);

}  // namespace tdm
