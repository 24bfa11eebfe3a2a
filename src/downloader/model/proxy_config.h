// The proxy for new HTTP clients; held in memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tdm {

struct ProxyConfig {
  bool enabled = false;
  std::string scheme;  // "http" or "socks5"
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

}  // namespace tdm
