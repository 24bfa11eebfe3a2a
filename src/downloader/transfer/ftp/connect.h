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
#include "downloader/transfer/idle_limit.h"

namespace tdm {

inline constexpr std::chrono::milliseconds kFtpConnectTimeout{15'000};
// How long any later step waits for its server: a reply, a data connection, a TLS handshake, the
// next bytes of a retrieval.
inline constexpr std::chrono::milliseconds kFtpReplyTimeout = kIdleTransferLimit;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Resolves `host` (a bracketed IPv6 literal is read without its brackets) and connects to the
// first address that answers, at most `per_address` each. Returns a blocking socket. A readable
// `cancel_fd` (see CancelFd) ends the attempt at once.
Result<UniqueFd> ftp_connect(const std::string& host, std::uint16_t port,
                             std::chrono::milliseconds per_address = kFtpConnectTimeout,
                             int cancel_fd = -1);

// Tries `addresses` in order; the message names `host` and `port` and the last error.
Result<UniqueFd> connect_first(const std::string& host, std::uint16_t port,
                               const std::vector<SocketAddress>& addresses,
                               std::chrono::milliseconds per_address, int cancel_fd = -1);

// One TCP connection; without a limit when `timeout` is empty. The error is the system's
// description, "connection timed out" or, when `cancel_fd` became readable, "operación cancelada".
Result<UniqueFd> connect_tcp(const SocketAddress& address,
                             std::optional<std::chrono::milliseconds> timeout, int cancel_fd = -1);

// The address at the other end of a connected socket.
std::optional<SocketAddress> peer_address(int fd);

}  // namespace tdm
