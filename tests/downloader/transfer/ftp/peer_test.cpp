// The engine against a real FTP server (vsftpd): plain FTP, explicit FTPS on a test CA with the
// session reuse that vsftpd demands, and an FTPS download resumed after an interrupted one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "downloader/transfer/ftp/engine.h"
#include "support/ftp/peer.h"
#include "support/temp_dir.h"

namespace tdm {
namespace {

using namespace std::chrono_literals;

class FtpPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    bool missing = false;
    peer_ = test::FtpPeer::start(&error, &missing).release();
    if (!peer_) {
      start_error_ = new std::string(error);
      missing_ = missing;
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }

  void SetUp() override {
    if (!peer_ && missing_) GTEST_SKIP() << *start_error_;
    if (!peer_) FAIL() << "the FTP server did not start: " << *start_error_;
    const char* old = getenv("SSL_CERT_FILE");
    if (old) saved_cert_file_ = old;
    setenv("SSL_CERT_FILE", peer_->ca_file().c_str(), 1);
  }
  void TearDown() override {
    if (saved_cert_file_) {
      setenv("SSL_CERT_FILE", saved_cert_file_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

  // Publishes `content` under `name`, readable by the server's unprivileged user.
  static std::string publish(const std::string& name, const std::string& content,
                             const test::FtpPeer* peer = peer_) {
    const auto path = peer->root() / name;
    test::write_file(path, content);
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    return content;
  }

  TransferOutcome download(const std::string& url, const std::filesystem::path& dest,
                           const CancelToken& cancel, TransferProgress& progress,
                           SpeedLimiter& limiter) {
    auto future = std::async(std::launch::async,
                             [&] { return download_ftp(url, dest, cancel, progress, limiter); });
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "download_ftp(" << url << ") did not return within 30 s; received "
                    << progress.received.load() << "\n"
                    << peer_->log();
      std::fflush(nullptr);
      std::_Exit(1);
    }
    return future.get();
  }

  // Fetches `path` from `peer` over plain FTP and over FTPS and compares each with `content`.
  void expect_both_schemes_deliver(const test::FtpPeer& peer, const std::string& path,
                                   const std::string& content) {
    for (const char* scheme : {"ftp", "ftps"}) {
      SCOPED_TRACE(scheme);
      const auto dest = dir_ / (std::string(scheme) + ".bin");
      CancelToken cancel;
      TransferProgress progress;
      auto limiter = SpeedLimiter::create(0);
      TransferOutcome outcome = download(peer.url(scheme, path), dest, cancel, progress, *limiter);
      ASSERT_TRUE(outcome.is_done()) << outcome.message << "\n" << peer.log();
      EXPECT_TRUE(test::read_file(dest) == content) << "the file differs from the source";
      EXPECT_EQ(progress.total.get(), content.size());
      EXPECT_EQ(progress.received.load(), content.size());
    }
  }

  static test::FtpPeer* peer_;
  static std::string* start_error_;
  static bool missing_;
  std::optional<std::string> saved_cert_file_;
  test::TempDir dir_;
};

test::FtpPeer* FtpPeerTest::peer_ = nullptr;
std::string* FtpPeerTest::start_error_ = nullptr;
bool FtpPeerTest::missing_ = false;

TEST_F(FtpPeerTest, PlainAndTlsDownloadsMatchTheSource) {
  const std::string content = publish("both.bin", test::pattern_bytes(3 * 1024 * 1024 + 17, 3));
  expect_both_schemes_deliver(*peer_, "/both.bin", content);
}

// Over IPv6 the data connection comes from extended passive mode, and with TLS it must still
// resume the control connection's session.
TEST_F(FtpPeerTest, Ipv6PlainAndTlsDownloadsMatchTheSource) {
  std::string error;
  bool missing = false;
  auto peer6 = test::FtpPeer::start(&error, &missing, /*ipv6=*/true);
  ASSERT_TRUE(peer6) << "the IPv6 FTP server did not start: " << error;
  setenv("SSL_CERT_FILE", peer6->ca_file().c_str(), 1);
  const std::string content =
      publish("six.bin", test::pattern_bytes(2 * 1024 * 1024 + 5, 6), peer6.get());
  expect_both_schemes_deliver(*peer6, "/six.bin", content);
}

TEST_F(FtpPeerTest, TlsResumesAfterAnInterruptedDownload) {
  const std::string content = publish("resume.bin", test::pattern_bytes(6 * 1024 * 1024, 5));
  const auto dest = dir_ / "resume.bin";
  const std::string url = peer_->url("ftps", "/resume.bin");
  auto limiter = SpeedLimiter::create(0);

  {
    // Held to 4 MB/s so that the cancel lands while data flows.
    auto slow = SpeedLimiter::create(4000);
    CancelToken cancel;
    TransferProgress progress;
    auto future = std::async(std::launch::async,
                             [&] { return download(url, dest, cancel, progress, *slow); });
    ASSERT_TRUE(test::wait_for([&] { return progress.received.load() >= 2'500'000; }, 20s))
        << "received only " << progress.received.load();
    cancel.fire();
    TransferOutcome outcome = future.get();
    ASSERT_TRUE(outcome.is_interrupted()) << outcome.message << "\n" << peer_->log();
  }
  const auto partial = std::filesystem::file_size(dest);
  ASSERT_GT(partial, 2'000'000u);
  ASSERT_LT(partial, content.size());
  EXPECT_EQ(test::read_file(dest), content.substr(0, partial));

  CancelToken cancel;
  TransferProgress progress;
  TransferOutcome outcome = download(url, dest, cancel, progress, *limiter);
  ASSERT_TRUE(outcome.is_done()) << outcome.message << "\n" << peer_->log();
  EXPECT_TRUE(test::read_file(dest) == content) << "the resumed file differs from the source";
  EXPECT_EQ(progress.received.load(), content.size());
}

TEST_F(FtpPeerTest, RefusesServersItCannotVerify) {
  publish("trust.bin", "x");
  struct Case {
    const char* name;
    std::string url;
    std::string cert_file;
    std::string message_start;
  };
  const std::string port = std::to_string(peer_->port());
  const std::vector<Case> cases = {
      {"chain not trusted", peer_->url("ftps", "/trust.bin"), "/etc/ssl/certs/ca-certificates.crt",
       "no se pudo negociar FTPS: certificado no válido: "},
      // The certificate names localhost only.
      {"address not named", "ftps://127.0.0.1:" + port + "/trust.bin", peer_->ca_file().string(),
       "no se pudo negociar FTPS: certificado no válido: "},
      {"CA file unreadable", peer_->url("ftps", "/trust.bin"), "/nonexistent/ca.pem",
       "no se pudo configurar TLS: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("SSL_CERT_FILE", c.cert_file.c_str(), 1);
    TransferProgress progress;
    auto limiter = SpeedLimiter::create(0);
    const auto dest = dir_ / "trust.bin";
    TransferOutcome outcome = download(c.url, dest, CancelToken(), progress, *limiter);
    EXPECT_EQ(outcome.message.rfind(c.message_start, 0), 0u) << outcome.message;
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
}

}  // namespace
}  // namespace tdm
