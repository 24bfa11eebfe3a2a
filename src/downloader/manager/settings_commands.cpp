/*
 * Brings what the page asks for into an acceptable form before the shared manager holds it.
 * Settings are clamped, then reach the limiter, the manager's copy and the disk, in that order.
 * Numbers out of range are corrected silently, whereas a bad proxy is refused with an error and
 * the old one stays. The proxy is kept only in the manager; nothing here writes it to disk.
 */
#include "downloader/manager/settings_commands.h"

#include <algorithm>
#include <limits>

#include "core/utf8.h"
#include "downloader/records/app_settings.h"
#include "downloader/transfer/speed_limiter.h"

namespace tdm {

Result<ProxyConfig> proxy_from_arg(const ProxyConfigArg& arg) {
  // Tested before the cast below, which would keep only the low 16 bits: 65616 would become port
  // 80.
  if (arg.port > 65535) {
    return make_error("field `port`: invalid value: integer `" + std::to_string(arg.port) +
                      "`, expected u16");
  }
  return ProxyConfig{arg.enabled,  arg.scheme,  arg.host, static_cast<std::uint16_t>(arg.port),
                     arg.username, arg.password};
}

AppSettings clamp_settings(AppSettings settings) {
  settings.max_connections = std::clamp<std::uint64_t>(settings.max_connections, 1, 16);
  settings.max_auto_resume = std::min<std::uint64_t>(settings.max_auto_resume, 16);
  if (settings.interface) {
    std::string_view trimmed = trim(*settings.interface);
    if (trimmed.empty()) {
      settings.interface.reset();
    } else {
      // `trimmed` points into the string being replaced, so a separate string is built from it
      // before the assignment.
      settings.interface = std::string(trimmed);
    }
  }
  return settings;
}

void set_settings(DownloadManager& manager, const AppSettings& requested) {
  AppSettings settings = clamp_settings(requested);
  // The rate is read without a lock by every running stream; it changes first. A limit too large
  // to count in bytes saturates instead of wrapping round to a crawl.
  if (manager.limiter) {
    constexpr std::uint64_t kMaxKbps = std::numeric_limits<std::uint64_t>::max() / 1000;
    manager.limiter->rate_bps.store(settings.max_speed_kbps > kMaxKbps
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : settings.max_speed_kbps * 1000);
  }
  *manager.settings.write() = settings;
  // Saves the clamped local copy, so the settings lock taken above is not held during the disk
  // write.
  save_settings(manager.data_dir, settings);
}

Status set_proxy(DownloadManager& manager, std::optional<ProxyConfig> config) {
  // None and a disabled proxy skip the checks, so incomplete details can be stored while the proxy
  // is off.
  if (config && config->enabled) {
    bool scheme_ok = config->scheme == "http" || config->scheme == "socks5";
    if (!scheme_ok || trim(config->host).empty() || config->port == 0) {
      return make_error("configuración de proxy inválida");
    }
  }
  *manager.proxy.write() = std::move(config);
  return ok_status();
}

OrderedJson proxy_to_json_value(const ProxyConfig& proxy) {
  OrderedJson object = OrderedJson::object();
  object["enabled"] = proxy.enabled;
  object["scheme"] = proxy.scheme;
  object["host"] = proxy.host;
  object["port"] = proxy.port;
  object["username"] = to_json_value(proxy.username);
  object["password"] = to_json_value(proxy.password);
  return object;
}

}  // namespace tdm
