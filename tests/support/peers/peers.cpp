/*
 * Runs real servers and proxies on loopback as peers for the tests. Each peer's constructor finds
 * its program, takes a free port, passes its settings by a configuration file or arguments, starts
 * the child process and waits for the port, throwing if it does not open. A peer that has been
 * constructed can therefore be used at once. TestCa makes the certificate files that NginxPeer
 * needs when its TLS option is set.
 */
#include "support/peers/peers.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tdm::test {
namespace {

// The stream is closed on return, so a program started afterwards reads the complete file.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

void openssl(const std::vector<std::string>& args, const std::filesystem::path& log) {
  std::vector<std::string> argv = {require_program("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_command(argv, log) != 0) throw std::runtime_error("openssl failed; see " + log.string());
}

}  // namespace

// Works in a fixed order, as each step reads files of the one before: a self-signed CA, then the
// server's key and signing request, then the certificate the CA signs from that request. The keys
// are left unencrypted (-nodes), so no program stops to ask for a passphrase.
TestCa::TestCa() {
  const auto d = dir.path();
  ca_file = d / "ca.pem";
  cert_file = d / "server.pem";
  key_file = d / "server.key";
  const auto log = d / "openssl.log";
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", (d / "ca.key").string(), "-out", ca_file.string(), "-days", "2", "-subj",
           "/CN=Tovrin test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"},
          log);
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           key_file.string(), "-out", (d / "server.csr").string(), "-subj", "/CN=localhost"},
          log);
  // Clients check the host against subjectAltName, so both the name and the address the server is
  // reached by are listed. The extensions are given at signing because openssl x509 does not copy
  // them from a request by default.
  write_text(d / "ext.cnf",
             "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", ca_file.string(), "-CAkey",
           (d / "ca.key").string(), "-CAcreateserial", "-out", cert_file.string(), "-days", "2",
           "-extfile", (d / "ext.cnf").string()},
          log);
}

NginxPeer::NginxPeer(const std::filesystem::path& root, NginxOptions options) {
  const std::string nginx = require_program("nginx");
  // nginx's workers read the files; temporary folders are private by default.
  std::filesystem::permissions(root, std::filesystem::perms::all,
                               std::filesystem::perm_options::add);
  const auto d = dir_.path();
  port_ = free_port();
  // Staying in the foreground makes the child process the nginx master itself, which kill_workers
  // relies on to find the workers.
  std::string conf = "daemon off;\nmaster_process on;\nworker_processes 2;\nuser root;\n";
  conf += "pid " + (d / "nginx.pid").string() + ";\n";
  conf += "error_log " + (d / "error.log").string() + " warn;\n";
  conf += "events { worker_connections 512; }\nhttp {\n";
  // The connection's serial number comes first, so a test can tell which requests shared a
  // connection; a request without a Range header is logged with "-" in that place.
  conf += "  log_format tdm '$connection $server_protocol $status \"$http_range\" \"$request\"';\n";
  conf += "  access_log " + (d / "access.log").string() + " tdm;\n";
  // Keeps nginx's temporary files in this peer's own folder instead of the directories built into
  // the program.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + temp + "_temp_path " + (d / temp).string() + ";\n";
  }
  conf += "  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n";
  conf += "  default_type application/octet-stream;\n";
  if (!options.etag) conf += "  etag off;\n";
  // The same locations go into the plain and the TLS server, so a path behaves alike on both.
  std::string locations = "    root " + root.string() + ";\n";
  locations += "    location / {";
  if (options.limit_rate) locations += " limit_rate " + *options.limit_rate + ";";
  // The condition holds for a request with a Range header. Setting $limit_rate there gives ranged
  // requests their own speed, while others keep limit_rate if it is set.
  if (options.ranged_limit_rate) {
    locations += " if ($http_range) { set $limit_rate " + *options.ranged_limit_rate + "; }";
  }
  locations += " }\n";
  // /closed/... drops the request without an answer: the connection is closed, or over HTTP/2
  // the stream reset.
  locations += "    location /closed/ { return 444; }\n";
  // /r/N/name answers with N redirects in a row before the file itself.
  locations += "    location ~ ^/r/1/(.*)$ { return 302 /$1; }\n";
  // Each step redirects to the next lower number: /r/3/name leads to /r/2/name, /r/1/name and then
  // /name, three redirects in all. One digit is matched, so 9 is the most.
  for (int i = 2; i <= 9; ++i) {
    locations += "    location ~ ^/r/" + std::to_string(i) + "/(.*)$ { return 302 /r/" +
                 std::to_string(i - 1) + "/$1; }\n";
  }
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n" + locations + "  }\n";
  if (options.tls) {
    tls_port_ = free_port();
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl http2;\n";
    conf += "    ssl_certificate " + options.tls->cert_file.string() + ";\n";
    conf +=
        "    ssl_certificate_key " + options.tls->key_file.string() + ";\n" + locations + "  }\n";
  }
  conf += "}\n";
  write_text(d / "nginx.conf", conf);
  process_ =
      ChildProcess({nginx, "-c", (d / "nginx.conf").string(), "-p", d.string()}, d / "nginx.out");
  // The TLS port is waited for only when one was taken; both must be open before a test may send
  // requests.
  if (!wait_for_port("127.0.0.1", port_) || (tls_port_ && !wait_for_port("127.0.0.1", tls_port_))) {
    throw std::runtime_error("nginx did not start; see " + (d / "error.log").string());
  }
}

NginxPeer::~NginxPeer() {
  stop();
}

void NginxPeer::stop() {
  process_.stop();
}

std::string NginxPeer::http_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Uses the name localhost, which is among the names in TestCa's certificate.
std::string NginxPeer::https_url(const std::string& path) const {
  return "https://localhost:" + std::to_string(tls_port_) + path;
}

// Reads the master's child process ids from /proc and kills them with SIGKILL, which cuts their
// connections without a proper end. The master is left running and starts new workers, so the port
// stays in use and later requests can succeed.
void NginxPeer::kill_workers() {
  const std::string master = std::to_string(process_.pid());
  std::istringstream children(
      read_file(std::filesystem::path("/proc") / master / "task" / master / "children"));
  for (pid_t child; children >> child;) ::kill(child, SIGKILL);
}

// nginx logs a request when it finishes, so one still being sent is not in here yet.
std::string NginxPeer::access_log() const {
  return read_file(dir_.path() / "access.log");
}

BusyboxPeer::BusyboxPeer(const std::filesystem::path& root) {
  const std::string busybox = require_program("busybox");
  port_ = free_port();
  // With -f busybox stays in the foreground, so the child process held here is the server itself.
  process_ = ChildProcess(
      {busybox, "httpd", "-f", "-p", "127.0.0.1:" + std::to_string(port_), "-h", root.string()},
      dir_.path() / "httpd.log");
  if (!wait_for_port("127.0.0.1", port_)) throw std::runtime_error("busybox httpd did not start");
}

std::string BusyboxPeer::http_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The user and password are written into the configuration separated by spaces, so neither may
// contain one. With -d tinyproxy stays in the foreground under the child process.
TinyproxyPeer::TinyproxyPeer(const std::string& user, const std::string& password) {
  const std::string tinyproxy = require_program("tinyproxy");
  const auto d = dir_.path();
  port_ = free_port();
  std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\n";
  conf += "MaxClients 50\nAllow 127.0.0.1\nBasicAuth " + user + " " + password + "\n";
  conf += "LogLevel Info\nPidFile \"" + (d / "tinyproxy.pid").string() + "\"\n";
  write_text(d / "tinyproxy.conf", conf);
  process_ =
      ChildProcess({tinyproxy, "-d", "-c", (d / "tinyproxy.conf").string()}, d / "tinyproxy.log");
  if (!wait_for_port("127.0.0.1", port_)) throw std::runtime_error("tinyproxy did not start");
}

MicrosocksPeer::MicrosocksPeer(const std::string& user, const std::string& password,
                               const std::string& bind_address) {
  const std::string microsocks = require_program("microsocks");
  port_ = free_port();
  process_ = ChildProcess({microsocks, "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user,
                           "-P", password, "-b", bind_address},
                          dir_.path() / "microsocks.log");
  if (!wait_for_port("127.0.0.1", port_)) throw std::runtime_error("microsocks did not start");
}

}  // namespace tdm::test
