// TCP connections of the FTP client: the control connection to the URL's host (each resolved
// address tried in turn, with a time limit each) and the plain connect that data connections use.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fd_wait.h"
#include "core/result.h"

namespace tdm {

inline constexpr std::chrono::milliseconds kFtpConnectTimeout{15'000};

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Resolves `host` (a bracketed IPv6 literal is read without its brackets) and connects to the
// first address that answers, at most `per_address` each. Returns a blocking socket.
Result<UniqueFd> ftp_connect(const std::string& host, std::uint16_t port,
                             std::chrono::milliseconds per_address = kFtpConnectTimeout);

// Tries `addresses` in order; the message names `host` and `port` and the last error.
Result<UniqueFd> connect_first(const std::string& host, std::uint16_t port,
                               const std::vector<SocketAddress>& addresses,
                               std::chrono::milliseconds per_address);

// One TCP connection; without a limit when `timeout` is empty. The error is the system's
// description, or "connection timed out".
Result<UniqueFd> connect_tcp(const SocketAddress& address,
                             std::optional<std::chrono::milliseconds> timeout);

// The address at the other end of a connected socket.
std::optional<SocketAddress> peer_address(int fd);

}  // namespace tdm
