// A real FTP server for tests: vsftpd or pyftpdlib on a free port of 127.0.0.1 (vsftpd also on
// ::1), serving a folder to anonymous users over plain FTP and explicit FTPS, with a certificate
// from a CA made for the test that names localhost and ::1. Like a stock vsftpd, the vsftpd one
// refuses TLS data connections that do not resume the control session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tdm::test {

// `pyftpdlib_without_facts`: pyftpdlib answering SIZE and MDTM with 502, as servers that lack them
// do.
enum class FtpServerKind { vsftpd, pyftpdlib, pyftpdlib_without_facts };

class FtpPeer {
 public:
  // Starts the server, or returns null with the reason in `error`; `missing` tells that the
  // server is not installed at all (rather than broken).
  static std::unique_ptr<FtpPeer> start(std::string* error, bool* missing, bool ipv6 = false,
                                        FtpServerKind kind = FtpServerKind::vsftpd);
  ~FtpPeer();
  FtpPeer(const FtpPeer&) = delete;
  FtpPeer& operator=(const FtpPeer&) = delete;

  // The folder the server publishes; files written here must stay world-readable.
  const std::filesystem::path& root() const { return root_; }
  std::uint16_t port() const { return port_; }
  // The test CA's certificate, to trust through SSL_CERT_FILE.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // "{scheme}://localhost:{port}{path}", or with the host [::1]
  std::string url(const std::string& scheme, const std::string& path) const;
  std::string log() const;

 private:
  FtpPeer() = default;
  bool launch(const std::filesystem::path& cert, const std::filesystem::path& key,
              std::string* error);
  // The server's command line for `port_`, its configuration written beside it.
  std::vector<std::string> command_line(const std::filesystem::path& cert,
                                        const std::filesystem::path& key);
  TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path ca_file_;
  std::uint16_t port_ = 0;
  bool ipv6_ = false;
  FtpServerKind kind_ = FtpServerKind::vsftpd;
  pid_t pid_ = -1;
};

}  // namespace tdm::test
