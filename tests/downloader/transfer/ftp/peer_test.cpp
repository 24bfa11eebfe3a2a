// The engine against real FTP servers (vsftpd, pyftpdlib): plain FTP, explicit FTPS on a test CA
// with the session reuse that vsftpd demands, an FTPS download resumed after an interrupted one,
// and resumes after the file was replaced on the server or the bytes on disk changed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>

#include <functional>
#include <optional>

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

  // Publishes `content` as `name` the way `how` replaces a file: written beside it and renamed
  // over it, or overwritten in place.
  enum class Replace { rename, in_place };
  static void replace(const test::FtpPeer& peer, const std::string& name,
                      const std::string& content, Replace how) {
    if (how == Replace::rename) {
      publish(name + ".new", content, &peer);
      std::filesystem::rename(peer.root() / (name + ".new"), peer.root() / name);
    } else {
      std::ofstream out(peer.root() / name, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
  }

  // What a run told the owner of the download's record before its first byte: the server's facts
  // about the file, and where the run started in it.
  struct Recorded {
    std::optional<std::uint64_t> ftp_size;
    std::optional<std::string> ftp_mdtm;
    std::uint64_t start = 0;
  };
  static void record_into(TransferProgress& progress, Recorded& recorded) {
    progress.before_first_write = [&progress, &recorded] {
      recorded.ftp_size = progress.ftp_size.get();
      recorded.ftp_mdtm = progress.ftp_mdtm.get();
      recorded.start = progress.seg_progress.get().at(0);
      return true;
    };
  }

  // A download of `url` into `dest` interrupted after about 2.5 MB; `recorded` holds what it
  // recorded.
  void interrupted_download(const test::FtpPeer& peer, const std::string& url,
                            const std::filesystem::path& dest, Recorded& recorded) {
    // Held to 4 MB/s so that the cancel lands while data flows.
    auto slow = SpeedLimiter::create(4000);
    CancelToken cancel;
    TransferProgress progress;
    record_into(progress, recorded);
    auto future = std::async(std::launch::async,
                             [&] { return download(url, dest, cancel, progress, *slow); });
    ASSERT_TRUE(test::wait_for([&] { return progress.received.load() >= 2'500'000; }, 20s))
        << "received only " << progress.received.load();
    cancel.fire();
    TransferOutcome outcome = future.get();
    ASSERT_TRUE(outcome.is_interrupted()) << outcome.message << "\n" << peer.log();
  }

  // A later run that knows only what an earlier one recorded (as a restored record tells it),
  // and records in turn.
  TransferOutcome download_knowing(const std::string& url, const std::filesystem::path& dest,
                                   Recorded& recorded, TransferProgress& progress) {
    progress.ftp_size.set(recorded.ftp_size);
    progress.ftp_mdtm.set(recorded.ftp_mdtm);
    record_into(progress, recorded);
    auto limiter = SpeedLimiter::create(0);
    return download(url, dest, CancelToken(), progress, *limiter);
  }

  // A download of `url` interrupted after about 2.5 MB, the file then treated by `change`, and a
  // second run that knows only what the first one recorded: it must end with the server's file.
  void interrupt_change_and_resume(const test::FtpPeer& peer, const std::string& url,
                                   const std::string& name, const std::function<void()>& change,
                                   const std::string& expected, bool expect_resume) {
    const auto dest = dir_ / name;
    std::filesystem::remove(dest);
    Recorded recorded;
    interrupted_download(peer, url, dest, recorded);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(recorded.ftp_size) << "the server told no size";
    ASSERT_TRUE(recorded.ftp_mdtm) << "the server told no modification time";
    ASSERT_GT(std::filesystem::file_size(dest), 2'000'000u);
    change();

    TransferProgress progress;
    TransferOutcome outcome = download_knowing(url, dest, recorded, progress);
    ASSERT_TRUE(outcome.is_done()) << outcome.message << "\n" << peer.log();
    EXPECT_TRUE(test::read_file(dest) == expected) << "the file differs from the server's";
    EXPECT_EQ(recorded.start != 0, expect_resume) << "started at " << recorded.start;
    EXPECT_EQ(recorded.ftp_size, expected.size());
  }

  // The table of replacements against one server.
  void expect_changed_files_start_over(const test::FtpPeer& peer, const std::string& scheme) {
    const std::string old_file = test::pattern_bytes(6 * 1024 * 1024, 11);
    struct Case {
      const char* name;
      std::optional<Replace> how;  // none: the file stays as it was
      std::string content;
    };
    const std::vector<Case> cases = {
        {"unchanged", std::nullopt, old_file},
        {"renamed over, same size", Replace::rename, test::pattern_bytes(old_file.size(), 12)},
        {"overwritten in place, same size", Replace::in_place,
         test::pattern_bytes(old_file.size(), 13)},
        {"renamed over, other size", Replace::rename,
         test::pattern_bytes(5 * 1024 * 1024 + 333, 14)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      publish("changing.bin", old_file, &peer);
      // An hour old, so that any replacement has another modification time.
      std::filesystem::last_write_time(peer.root() / "changing.bin",
                                       std::filesystem::file_time_type::clock::now() - 1h);
      interrupt_change_and_resume(
          peer, peer.url(scheme, "/changing.bin"), "changing.bin",
          [&] {
            if (c.how) replace(peer, "changing.bin", c.content, *c.how);
          },
          c.content, !c.how.has_value());
    }
  }

  // A download interrupted after about 2.5 MB, then its file on disk or the server's changed in
  // ways that SIZE and MDTM do not tell, or the disk left holding more than the server has: the
  // resumed run must end with exactly the server's bytes, and continues after the bytes on disk
  // only when nothing changed.
  void expect_resumes_only_onto_the_servers_bytes(const test::FtpPeer& peer,
                                                  const std::string& scheme) {
    using Path = std::filesystem::path;
    const std::string served = test::pattern_bytes(6 * 1024 * 1024, 21);
    const std::string other = test::pattern_bytes(6 * 1024 * 1024, 22);
    const auto append_other = [&other](const Path& local, std::size_t n) {
      test::write_file(local, test::read_file(local) + other.substr(0, n));
    };
    struct Case {
      const char* name;
      std::function<void(const Path& local, const Path& remote)> change;
      std::string server_after;  // the server's file once changed
      bool continues = false;    // after the bytes on disk, which stay as they are
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](const Path&, const Path&) {}, served, true},
        {"2 MiB of other bytes appended on disk",
         [&](const Path& local, const Path&) { append_other(local, 2 * 1024 * 1024); }, served},
        {"disk replaced with other bytes of the same size",
         [&](const Path& local, const Path&) {
           test::write_file(local, other.substr(0, std::filesystem::file_size(local)));
         },
         served},
        {"disk grown past the server's size",
         [&](const Path& local, const Path&) { append_other(local, 4 * 1024 * 1024); }, served},
        {"server's file rewritten with the same size and modification time",
         [&](const Path&, const Path& remote) {
           const auto modified = std::filesystem::last_write_time(remote);
           replace(peer, remote.filename().string(), other, Replace::in_place);
           std::filesystem::last_write_time(remote, modified);
         },
         other},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      publish("kept.bin", served, &peer);
      const auto dest = dir_ / "kept.bin";
      std::filesystem::remove(dest);
      const std::string url = peer.url(scheme, "/kept.bin");
      Recorded recorded;
      interrupted_download(peer, url, dest, recorded);
      if (HasFatalFailure()) return;
      const auto partial = std::filesystem::file_size(dest);
      c.change(dest, peer.root() / "kept.bin");

      TransferProgress progress;
      TransferOutcome outcome = download_knowing(url, dest, recorded, progress);
      ASSERT_TRUE(outcome.is_done()) << outcome.message << "\n" << peer.log();
      EXPECT_TRUE(test::read_file(dest) == c.server_after) << "the file differs from the server's";
      EXPECT_EQ(progress.received.load(), c.server_after.size());
      EXPECT_EQ(progress.seg_progress.get(), std::vector<std::uint64_t>{c.server_after.size()});
      if (c.continues) {
        EXPECT_EQ(recorded.start, partial);
      }
    }
  }

  // Runs `check` against a pyftpdlib server of its own, its CA trusted.
  void with_pyftpdlib(const std::function<void(const test::FtpPeer&)>& check,
                      test::FtpServerKind kind = test::FtpServerKind::pyftpdlib) {
    std::string error;
    bool missing = false;
    auto pyftpd = test::FtpPeer::start(&error, &missing, false, kind);
    if (!pyftpd && missing) GTEST_SKIP() << error;
    ASSERT_TRUE(pyftpd) << "pyftpdlib did not start: " << error;
    setenv("SSL_CERT_FILE", pyftpd->ca_file().c_str(), 1);
    check(*pyftpd);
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
  Recorded recorded;
  interrupted_download(*peer_, url, dest, recorded);
  if (HasFatalFailure()) return;
  const auto partial = std::filesystem::file_size(dest);
  ASSERT_GT(partial, 2'000'000u);
  ASSERT_LT(partial, content.size());
  EXPECT_EQ(test::read_file(dest), content.substr(0, partial));

  TransferProgress progress;
  TransferOutcome outcome = download_knowing(url, dest, recorded, progress);
  ASSERT_TRUE(outcome.is_done()) << outcome.message << "\n" << peer_->log();
  EXPECT_TRUE(test::read_file(dest) == content) << "the resumed file differs from the source";
  // The bytes on disk stay as they are: the run continues after them.
  EXPECT_EQ(recorded.start, partial);
  EXPECT_EQ(progress.received.load(), content.size());
}

TEST_F(FtpPeerTest, VsftpdResumesOnlyTheFileItStarted) {
  expect_changed_files_start_over(*peer_, "ftp");
}

TEST_F(FtpPeerTest, PyftpdlibResumesOnlyTheFileItStartedOverTls) {
  with_pyftpdlib(
      [this](const test::FtpPeer& pyftpd) { expect_changed_files_start_over(pyftpd, "ftps"); });
}

TEST_F(FtpPeerTest, VsftpdResumesOnlyOntoTheServersBytes) {
  expect_resumes_only_onto_the_servers_bytes(*peer_, "ftp");
}

TEST_F(FtpPeerTest, PyftpdlibResumesOnlyOntoTheServersBytesOverTls) {
  with_pyftpdlib([this](const test::FtpPeer& pyftpd) {
    expect_resumes_only_onto_the_servers_bytes(pyftpd, "ftps");
  });
}

// A server without SIZE and MDTM whose file shrank while the download was paused: nothing tells
// the run before its REST, which pyftpdlib takes and then refuses the retrieval for ("554 REST
// position ... > file size") when the file no longer reaches that far. The file starts anew.
TEST_F(FtpPeerTest, PyftpdlibWithoutSizeRestartsAFileThatShrankWhilePaused) {
  with_pyftpdlib(
      [this](const test::FtpPeer& pyftpd) {
        const std::string served = test::pattern_bytes(6 * 1024 * 1024, 31);
        const std::string other = test::pattern_bytes(6 * 1024 * 1024, 32);
        struct Case {
          const char* name;
          std::optional<std::uint64_t> below_disk;  // the server's file this much shorter than
                                                    // the bytes on disk; none: unchanged
        };
        const std::vector<Case> cases = {
            {"unchanged", std::nullopt},
            {"2 MiB shorter than the bytes on disk", 2 * 1024 * 1024},
            {"half a MiB shorter than the bytes on disk", 512 * 1024},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          publish("shrinking.bin", served, &pyftpd);
          const auto dest = dir_ / "shrinking.bin";
          std::filesystem::remove(dest);
          const std::string url = pyftpd.url("ftp", "/shrinking.bin");
          Recorded recorded;
          interrupted_download(pyftpd, url, dest, recorded);
          if (HasFatalFailure()) return;
          ASSERT_FALSE(recorded.ftp_size) << "the server told a size";
          const auto partial = std::filesystem::file_size(dest);
          std::string expected = served;
          if (c.below_disk) {
            expected = other.substr(0, partial - *c.below_disk);
            replace(pyftpd, "shrinking.bin", expected, Replace::rename);
          }

          TransferProgress progress;
          TransferOutcome outcome = download_knowing(url, dest, recorded, progress);
          ASSERT_TRUE(outcome.is_done()) << outcome.message << "\n" << pyftpd.log();
          EXPECT_TRUE(test::read_file(dest) == expected) << "the file differs from the server's";
          EXPECT_EQ(progress.received.load(), expected.size());
          // Only the unchanged file continues after the bytes on disk.
          if (!c.below_disk) EXPECT_EQ(recorded.start, partial);
        }
      },
      test::FtpServerKind::pyftpdlib_without_facts);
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
