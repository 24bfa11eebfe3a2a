// The control connection's TCP step: resolver failures, refusals, time-outs, several addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "downloader/transfer/ftp/connect.h"

namespace tdm {
namespace {

using namespace std::chrono_literals;

// The socket calls expect the IPv4 address and the port in network byte order, hence htonl and
// htons. Port 0 is allowed and leaves the choice of a free port to bind.
SocketAddress loopback(std::uint16_t port) {
  SocketAddress address;
  auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(port);
  address.length = sizeof(sockaddr_in);
  return address;
}

// A port of 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  // The socket is bound so that the kernel picks a port, but it never listens and is closed on
  // return, which is why a connection to the returned port is refused.
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  SocketAddress any = loopback(0);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&any.storage), any.length);
  socklen_t len = any.length;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&any.storage), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&any.storage)->sin_port);
}

// A listener whose accept queue is full, so that new connections wait unanswered.
struct SilentListener {
  UniqueFd listener;
  // Kept open for the life of the listener so that they go on occupying its queue; nothing here
  // calls accept.
  std::vector<UniqueFd> fillers;
  std::uint16_t port = 0;

  SilentListener() : listener(::socket(AF_INET, SOCK_STREAM, 0)) {
    SocketAddress any = loopback(0);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&any.storage), any.length);
    ::listen(listener.get(), 0);
    socklen_t len = any.length;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&any.storage), &len);
    port = ntohs(reinterpret_cast<sockaddr_in*>(&any.storage)->sin_port);
    // A backlog of 0 can still admit a connection, so up to four are made until one gets no answer
    // within 200 ms. Four successes prove nothing about the queue, so a test has to probe the port
    // itself.
    for (int i = 0; i < 4; ++i) {
      auto filler = connect_tcp(loopback(port), 200ms);
      if (!filler) break;  // the queue is full
      fillers.push_back(std::move(*filler));
    }
  }
};

TEST(FtpConnect, ConnectsAndReportsWhyNot) {
  const std::uint16_t port = closed_port();
  auto refused = ftp_connect("127.0.0.1", port);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "no se pudo conectar a 127.0.0.1:" + std::to_string(port) + ": Connection refused");

  // The .invalid domain is reserved and never resolves. The resolver's own text varies between
  // systems, so rfind with position 0 compares only the start of the message.
  auto unknown = ftp_connect("no-such-host.invalid", 21);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().rfind("no se pudo resolver 'no-such-host.invalid': ", 0), 0u)
      << unknown.error();

  // With no address to try there is no last error, and the message ends after the port, without a
  // colon and a cause.
  auto none = connect_first("h", 21, {}, 1s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no se pudo conectar a h:21");
}

TEST(FtpConnect, GivesEachAddressItsTimeAndReportsTheLastError) {
  SilentListener silent;
  auto probe = connect_tcp(loopback(silent.port), 300ms);
  if (probe.ok()) GTEST_SKIP() << "this kernel answers connections beyond the accept queue";
  // This lower-case text differs from the system's "Connection timed out", so the cases below can
  // tell exactly which attempt supplied the error.
  ASSERT_EQ(probe.error(), "connection timed out");

  // First address never answers, the second refuses: both are tried, the second's error is told.
  const std::uint16_t refused = closed_port();
  const auto start = std::chrono::steady_clock::now();
  auto result =
      connect_first("dos.example", 2121, {loopback(silent.port), loopback(refused)}, 300ms);
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no se pudo conectar a dos.example:2121: Connection refused");
  // A refusal on loopback comes back at once, so nearly all the time is the 300 ms wait on the
  // silent address. The bound is slightly lower to allow for timer rounding.
  EXPECT_GE(spent, 290ms);

  // The other way round the message carries the time-out.
  auto timed_out =
      connect_first("dos.example", 2121, {loopback(refused), loopback(silent.port)}, 300ms);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "no se pudo conectar a dos.example:2121: connection timed out");
}

}  // namespace
}  // namespace tdm
