// A small FTP server on 127.0.0.1 (or ::1) that each test scripts: the files it serves, the
// replies it gives instead of the normal ones (an empty one: silence), and how its data
// connection misbehaves. It serves one control connection at a time and records every command
// line it receives.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tdm::test {

struct FtpScript {
  std::string greeting = "220 Servidor de pruebas listo\r\n";  // raw, may be multi-line
  std::string user = "anonymous";                              // the one user name accepted
  std::string password;                                        // asked for with 331 and checked
  std::map<std::string, std::string> files;                    // path -> content
  // path -> the MDTM answer ("YYYYMMDDHHMMSS"); a file without one gets 550.
  std::map<std::string, std::string> modified;
  // Command verb (upper case) -> the raw reply sent instead of the normal one.
  std::map<std::string, std::string> replies;
  // The reply to a RETR after a REST past the file's end (pyftpdlib answers 554; an empty one:
  // silence). Without one such a retrieval sends nothing, as vsftpd does.
  std::optional<std::string> rest_past_end_reply;
  // The data connection sends this many bytes of a retrieval and then nothing more.
  std::size_t stall_after = std::numeric_limits<std::size_t>::max();
  bool close_without_final_reply = false;  // drop the control connection instead of the 226
  std::size_t reply_fragment = 0;          // > 0: replies go out this many bytes at a time
  std::size_t chunk = 16 * 1024;           // bytes per data write
  // Listen on ::1 instead of 127.0.0.1. PASV is then answered as some servers do over IPv6, with
  // an address that a 227 reply cannot carry; EPSV works on either.
  bool ipv6 = false;
};

class FtpScriptServer {
 public:
  explicit FtpScriptServer(FtpScript script);
  ~FtpScriptServer();
  FtpScriptServer(const FtpScriptServer&) = delete;
  FtpScriptServer& operator=(const FtpScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ftp://127.0.0.1:{port}{path}"; URLs with a user name or another scheme are built on
  // authority(), "127.0.0.1:{port}" (or "[::1]:{port}").
  std::string url(std::string_view path) const;
  std::string authority() const;

  std::vector<std::string> commands() const;
  bool received(std::string_view line) const;
  // The first received command that starts with `prefix`, or "" when none did.
  std::string command_starting(std::string_view prefix) const;
  std::uint64_t data_bytes_sent() const { return data_sent_.load(); }
  // Control connections accepted so far.
  std::size_t connections() const { return connections_.load(); }

 private:
  void run();
  void serve(int control);

  FtpScript script_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> data_sent_{0};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace tdm::test
