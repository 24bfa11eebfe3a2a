/*
 * Runs a real FTP server, vsftpd or pyftpdlib, as a child process on a loopback port.
 * FtpPeer::start checks that the server is installed, prepares a temporary directory with the
 * served root and fresh certificates, then calls launch up to three times. Each launch picks a
 * port, has command_line write the server's files for that port, forks, and polls until the
 * greeting arrives. The peer owns the running server through `pid_`, and its destructor stops and
 * reaps it.
 */
#include "support/ftp/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tdm::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVsftpd = "/usr/sbin/vsftpd";
// Debian's Python, which holds the python3-pyftpdlib module.
constexpr const char* kPython = "/usr/bin/python3";

// Anonymous read-only access to argv[1], explicit TLS offered but not required; with a sixth
// argument "no-facts", SIZE and MDTM are not implemented.
constexpr const char* kPyftpdlibServer = R"(import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer
root, host, port, certfile = sys.argv[1:5]
class Handler(TLS_FTPHandler):
    pass
if sys.argv[5:] == ["no-facts"]:
    def not_implemented(self, path):
        self.respond("502 Command not implemented.")
    Handler.ftp_SIZE = not_implemented
    Handler.ftp_MDTM = not_implemented
authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
Handler.authorizer = authorizer
Handler.certfile = certfile
Handler.tls_control_required = False
Handler.tls_data_required = False
FTPServer((host, int(port)), Handler).serve_forever()
)";

// The loopback address of either family, with `port`.
sockaddr_storage loopback(bool ipv6, std::uint16_t port, socklen_t* length) {
  // sockaddr_storage is large enough for either family; `length` tells the socket calls how much
  // of it is in use.
  sockaddr_storage addr{};
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    *length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
    *length = sizeof(sockaddr_in);
  }
  return addr;
}

std::uint16_t free_port(bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage addr = loopback(ipv6, 0, &len);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  // The bind asked for port 0, which lets the kernel choose an unused one; this reads the choice
  // back into `addr`.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// True once the server answers with its greeting.
bool greets(bool ipv6, std::uint16_t port) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage addr = loopback(ipv6, port, &len);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    // 220 is FTP's code for a server ready for a new user. The poll gives up after a second, so a
    // server that accepts but stays silent counts as not ready yet.
    ok = ::poll(&p, 1, 1000) > 0 && ::recv(fd, buf, sizeof buf, 0) >= 3 &&
         std::string(buf, 3) == "220";
  }
  ::close(fd);
  return ok;
}

// The command goes through the shell, which is what makes the redirections work; only exit status
// 0 counts as success.
bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

}  // namespace

// Returns null on failure, with the reason in `error`. `missing` is set only when the server is
// not installed, so a caller can tell that from a server that would not start.
std::unique_ptr<FtpPeer> FtpPeer::start(std::string* error, bool* missing, bool ipv6,
                                        FtpServerKind kind) {
  *missing = false;
  // For vsftpd an executable file is enough. pyftpdlib is a module, so Python is asked to import
  // it, together with the OpenSSL module its TLS handler needs.
  const bool installed =
      kind == FtpServerKind::vsftpd
          ? access(kVsftpd, X_OK) == 0
          : run(std::string(kPython) + " -c 'import pyftpdlib, OpenSSL' >/dev/null 2>&1");
  if (!installed) {
    *error =
        kind == FtpServerKind::vsftpd ? "vsftpd is not installed" : "pyftpdlib is not installed";
    *missing = true;
    return nullptr;
  }
  std::unique_ptr<FtpPeer> peer(new FtpPeer());
  peer->ipv6_ = ipv6;
  peer->kind_ = kind;
  const fs::path dir = peer->dir_.path();
  // The server reads its files as an unprivileged user.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  peer->root_ = dir / "root";
  fs::create_directory(peer->root_);
  fs::permissions(peer->root_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);

  // A CA of our own and a server certificate for the name localhost and the address ::1 (not
  // 127.0.0.1, so that a check against an unnamed address can be seen to fail).
  peer->ca_file_ = dir / "ca.pem";
  const fs::path ca_key = dir / "ca.key", key = dir / "server.key", csr = dir / "server.csr",
                 cert = dir / "server.pem", ext = dir / "server.ext";
  {
    FILE* f = fopen(ext.c_str(), "w");
    fputs("subjectAltName=DNS:localhost,IP:::1\n", f);
    fclose(f);
  }
  const std::string quiet = " >/dev/null 2>&1";
  // The order matters: first the self-signed CA and its key, then the server's key and signing
  // request, then the certificate the CA signs from that request. The alternative names enter only
  // at the last step, through the extension file. -nodes leaves the keys unencrypted, so the
  // server can load them without a passphrase. The first failure skips the rest.
  if (!run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
           " -subj /CN=Tovrin-Test-CA -keyout " +
           quoted(ca_key) + " -out " + quoted(peer->ca_file_) + quiet) ||
      !run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
           " -subj /CN=localhost -keyout " +
           quoted(key) + " -out " + quoted(csr) + quiet) ||
      !run("openssl x509 -req -days 2 -in " + quoted(csr) + " -CA " + quoted(peer->ca_file_) +
           " -CAkey " + quoted(ca_key) + " -CAcreateserial -extfile " + quoted(ext) + " -out " +
           quoted(cert) + quiet)) {
    *error = "openssl could not make the test certificates";
    return nullptr;
  }

  // The free port may be taken by someone else before the server binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (peer->launch(cert, key, error)) return peer;
  }
  // `error` still holds the message of the last attempt.
  return nullptr;
}

// Writes the files the chosen server reads and returns its program and arguments. `port_` must be
// set first, since it goes into the configuration or the arguments.
std::vector<std::string> FtpPeer::command_line(const fs::path& cert, const fs::path& key) {
  const fs::path dir = dir_.path();
  if (kind_ != FtpServerKind::vsftpd) {
    const fs::path script = dir / "server.py", combined = dir / "server-combined.pem";
    write_file(script, kPyftpdlibServer);
    // The script takes a single certificate file, so the key and the certificate are joined in
    // one.
    write_file(combined, read_file(key) + read_file(cert));
    std::vector<std::string> command = {kPython,
                                        script.string(),
                                        root_.string(),
                                        ipv6_ ? "::1" : "127.0.0.1",
                                        std::to_string(port_),
                                        combined.string()};
    if (kind_ == FtpServerKind::pyftpdlib_without_facts) command.push_back("no-facts");
    return command;
  }
  const fs::path conf = dir / "vsftpd.conf";
  {
    FILE* f = fopen(conf.c_str(), "w");
    // background=NO keeps vsftpd in the foreground, so the forked pid stays that of the server
    // itself. require_ssl_reuse=YES makes a TLS data connection reuse the session of its control
    // connection.
    fprintf(f,
            "%s\nlisten_port=%u\nbackground=NO\n"
            "anonymous_enable=YES\nanon_root=%s\nlocal_enable=NO\nwrite_enable=NO\n"
            "pasv_enable=YES\nseccomp_sandbox=NO\nxferlog_enable=NO\n"
            "secure_chroot_dir=/var/run/vsftpd/empty\n"
            "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=NO\n"
            "force_anon_data_ssl=NO\nrequire_ssl_reuse=YES\n"
            "rsa_cert_file=%s\nrsa_private_key_file=%s\n"
            "vsftpd_log_file=%s\n",
            ipv6_ ? "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1"
                  : "listen=YES\nlisten_address=127.0.0.1",
            port_, root_.c_str(), cert.c_str(), key.c_str(), (dir / "vsftpd.log").c_str());
    fclose(f);
  }
  // A failure here is not reported: launch judges by whether the server greets.
  std::error_code ignored;
  fs::create_directories("/var/run/vsftpd/empty", ignored);
  return {kVsftpd, conf.string()};
}

bool FtpPeer::launch(const fs::path& cert, const fs::path& key, std::string* error) {
  const fs::path dir = dir_.path();
  port_ = free_port(ipv6_);
  const std::vector<std::string> command = command_line(cert, key);
  std::vector<char*> argv;
  // These pointers refer into `command`, which must stay alive and unchanged until the child has
  // called execv.
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Built before the fork so that the child need not allocate: if the test has other threads, one
  // of them may have held the allocator's lock at that moment.
  const std::string log_path = (dir / "server.out").string();
  pid_t pid = fork();
  if (pid == 0) {
    int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // execv returns only when it fails. _exit then ends the child without running the exit
    // handlers or flushing the buffers it copied from the test process, and the parent sees a
    // server that ended at start.
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!greets(ipv6_, port_)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped this child, so its pid may be reused; -1 keeps the destructor
      // from signalling or waiting for it.
      pid_ = -1;
      *error = command[0] + " ended at start: " + read_file(log_path);
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      *error = command[0] + " did not answer within 10 s: " + read_file(log_path);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

FtpPeer::~FtpPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the server is gone, because `dir_`, which holds its files, is destroyed only
    // after this body.
    waitpid(pid_, &status, 0);
  }
}

std::string FtpPeer::url(const std::string& scheme, const std::string& path) const {
  // Uses the names in the server's certificate, localhost and ::1, so that a check of the host
  // name can pass.
  return scheme + (ipv6_ ? "://[::1]:" : "://localhost:") + std::to_string(port_) + path;
}

std::string FtpPeer::log() const {
  // server.out holds what the server printed and is truncated at each launch; vsftpd.log is
  // written by vsftpd alone.
  return read_file(dir_.path() / "server.out") + read_file(dir_.path() / "vsftpd.log");
}

}  // namespace tdm::test
