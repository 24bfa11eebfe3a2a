// Real peers for the HTTP engine's tests: nginx (HTTP/1.1, and HTTPS with HTTP/2 on a test CA),
// busybox httpd, tinyproxy (HTTP proxy with Basic credentials) and microsocks (SOCKS5 with a
// password). Each runs on 127.0.0.1 with free ports and a configuration in its own temporary
// folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/peers/process.h"
#include "support/temp_dir.h"

namespace tdm::test {

// A certificate authority made for one test, and a server certificate it signed for
// localhost and 127.0.0.1.
struct TestCa {
  TestCa();
  TempDir dir;
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

struct NginxOptions {
  std::optional<std::string> limit_rate;  // per connection, e.g. "1m"
  const TestCa* tls = nullptr;            // also listen with TLS and HTTP/2
  // Per connection, for requests with a Range header only (whole-file requests run free).
  std::optional<std::string> ranged_limit_rate = std::nullopt;
  bool etag = true;  // false: answers carry Last-Modified only
};

class NginxPeer {
 public:
  // Serves the files of `root` (made world-readable).
  NginxPeer(const std::filesystem::path& root, NginxOptions options = {});
  ~NginxPeer();

  std::string http_url(const std::string& path) const;
  std::string https_url(const std::string& path) const;  // host "localhost"
  std::uint16_t port() const { return port_; }           // the plain HTTP one
  // Lines of the access log: "<connection> <protocol> <status> <range> <request>".
  std::string access_log() const;
  // Kills the worker processes, dropping every open connection, as a server crash does; the
  // master starts new workers at once on the same listening sockets.
  void kill_workers();
  void stop();

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  ChildProcess process_;
};

// busybox httpd: byte ranges with ETag and Last-Modified, but If-Range ignored (a replaced file's
// bytes come under 206) and range ends too (every 206 runs to the file's end).
class BusyboxPeer {
 public:
  explicit BusyboxPeer(const std::filesystem::path& root);
  std::string http_url(const std::string& path) const;
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  ChildProcess process_;
};

class TinyproxyPeer {
 public:
  TinyproxyPeer(const std::string& user, const std::string& password);
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  ChildProcess process_;
};

class MicrosocksPeer {
 public:
  // Outgoing connections leave from `bind_address`, so a server can tell they came through.
  MicrosocksPeer(const std::string& user, const std::string& password,
                 const std::string& bind_address);
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  ChildProcess process_;
};

}  // namespace tdm::test
