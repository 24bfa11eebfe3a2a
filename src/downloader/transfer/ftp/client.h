// The FTP client steps a download needs, over the control channel: greeting, explicit TLS,
// login, TYPE I, SIZE, MDTM, REST, a passive retrieval, ABOR, the final reply and QUIT.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "downloader/transfer/ftp/connect.h"
#include "downloader/transfer/ftp/control.h"
#include "downloader/transfer/ftp/tls.h"

namespace tdm {

// How long an abort waits for the server's replies before it lets the connection go.
inline constexpr std::chrono::milliseconds kFtpAbortReplyWait{5'000};

// What ends a wait of the client early besides its server: the time-out of each step, and a
// descriptor that becomes readable when the download is paused or cancelled (see CancelFd).
struct FtpWaits {
  std::chrono::milliseconds step_timeout = kFtpReplyTimeout;
  int cancel_fd = -1;
};

class FtpClient {
 public:
  // Reads the greeting (220) on a connected stream.
  static Result<std::unique_ptr<FtpClient>> start(UniqueFd socket, FtpWaits waits = {});

  // AUTH TLS, the handshake with `server_name`, PBSZ 0 and PROT P; afterwards every data
  // connection is TLS too and resumes the control connection's session.
  Status upgrade_tls(std::shared_ptr<TlsContext> context, const std::string& server_name);
  // USER, and PASS only when the server asks for it.
  Status login(const std::string& user, const std::string& password);
  Status type_image();
  Result<std::uint64_t> size(const std::string& path);
  // MDTM: the file's modification time as the server wrote it ("YYYYMMDDHHMMSS[.sss]").
  Result<std::string> modification_time(const std::string& path);
  Status restart_at(std::uint64_t offset);
  // PASV (EPSV on IPv6), the data connection, RETR (150 or 125): the stream of the file's bytes.
  Result<std::unique_ptr<FtpStream>> retrieve(const std::string& path);
  // ABOR, the data connection closed, then 426 and 226, or 226; gives up after a short wait.
  Status abort(std::unique_ptr<FtpStream> data);
  // Closes the data connection and reads the final reply (226 or 250).
  Status finish(std::unique_ptr<FtpStream> data);
  // Closes the data connection before the file's end and reads the reply that ends the retrieval:
  // 426, 450 or 451 for one cut short, 226 or 250 when the server had sent everything anyway.
  // Unlike an abort it leaves no second reply behind: the next command can follow.
  Status close_early(std::unique_ptr<FtpStream> data);
  // QUIT (221); the outcome is of no interest to anyone.
  void quit();

  // How long each step, a wait for data included, waits for the server.
  std::chrono::milliseconds step_timeout() const { return waits_.step_timeout; }
  bool secure() const { return control_tls_ != nullptr; }
  // Whether the last TLS data connection resumed the control connection's session.
  bool data_session_reused() const { return data_session_reused_; }
  // The code of the last reply to a command; 0 when none came (a time-out, a cancel, a closed
  // connection).
  int last_reply_code() const { return last_reply_code_; }

 private:
  FtpClient(UniqueFd socket, FtpWaits waits);
  // A fresh wait for one step: its time-out from now, and the cancel descriptor.
  IoWait step_wait() const;
  Result<FtpReply> command(std::string_view line);
  Result<FtpReply> command(std::string_view line, const IoWait& wait);
  Status expect(std::string_view line, std::initializer_list<int> codes);
  // The port of the passive data connection.
  Result<std::uint16_t> passive_port();

  FtpWaits waits_;
  FtpControl control_;
  std::optional<SocketAddress> peer_;
  std::shared_ptr<TlsContext> tls_;
  TlsStream* control_tls_ = nullptr;  // the control stream, once it is TLS
  std::string server_name_;
  bool data_session_reused_ = false;
  int last_reply_code_ = 0;
};

// The port of a 227 reply's "h1,h2,h3,h4,p1,p2".
std::optional<std::uint16_t> parse_pasv_port(const std::string& text);
// The port of a 229 reply's "(|||port|)" (any delimiter in place of "|").
std::optional<std::uint16_t> parse_epsv_port(const std::string& text);
// The size of a 213 reply.
std::optional<std::uint64_t> parse_size_reply(const std::string& text);
// The time of a 213 reply to MDTM: fourteen digits, maybe a fraction; nothing else.
std::optional<std::string> parse_mdtm_reply(const std::string& text);

}  // namespace tdm
