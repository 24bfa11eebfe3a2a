// The FTP engine against our scripted server: resume (the last MiB on disk compared, and the
// refusal when the file changed), refused commands, failures with their messages, stalled and
// cancelled transfers, the speed limit, and a local file changed under a run (there against real
// servers too).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>

#include "core/clock.h"
#include "core/file_util.h"
#include "downloader/transfer/ftp/engine.h"
#include "downloader/transfer/progress_counter.h"
#include "support/ftp/peer.h"
#include "support/ftp/script_server.h"
#include "support/temp_dir.h"

namespace tdm {
namespace {

using namespace std::chrono_literals;
using test::FtpScript;
using test::FtpScriptServer;

constexpr std::size_t kMiB = 1024 * 1024;

// One run of the engine with fresh progress, token and an unlimited limiter.
struct FtpRun {
  test::TempDir dir;
  std::filesystem::path dest = dir / "file.bin";
  CancelToken cancel;
  TransferProgress progress;
  std::shared_ptr<SpeedLimiter> limiter = SpeedLimiter::create(0);
  std::chrono::milliseconds step_timeout = kFtpReplyTimeout;

  // Fails the test instead of hanging when the engine does not return in time.
  TransferOutcome run(const std::string& url, std::chrono::seconds deadline = 20s) {
    auto future = std::async(std::launch::async, [&] {
      return download_ftp(url, dest, cancel, progress, *limiter, step_timeout);
    });
    if (future.wait_for(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "download_ftp(" << url << ") did not return within " << deadline.count()
                    << " s; received " << progress.received.load();
      std::fflush(nullptr);
      std::_Exit(1);  // the engine's thread cannot be reclaimed
    }
    return future.get();
  }
};

std::string failure(const TransferOutcome& outcome) {
  return outcome.is_failed() ? outcome.message : "(not failed)";
}

// `message` with "{port}" replaced by the server's port.
std::string with_port(std::string message, std::uint16_t port) {
  if (auto at = message.find("{port}"); at != std::string::npos) {
    message.replace(at, 6, std::to_string(port));
  }
  return message;
}

// Over IPv6 the passive port comes from EPSV: a 227 reply cannot name an IPv6 address, and the
// scripted server answers PASV there as some servers do, with one the client cannot use.
TEST(FtpEngine, DownloadsWithFragmentedMultiLineRepliesOverIpv4AndIpv6) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    FtpScript script;
    script.greeting = "220-Bienvenido\r\n220-Segunda línea\r\n220 Listo\r\n";
    script.reply_fragment = 3;
    script.password = "";
    script.ipv6 = ipv6;
    const std::string content = test::pattern_bytes(300'000);
    script.files["/pub/f.bin"] = content;
    FtpScriptServer server(script);
    FtpRun run;

    TransferOutcome outcome = run.run(server.url("/pub/f.bin"));
    ASSERT_TRUE(outcome.is_done()) << failure(outcome);
    EXPECT_EQ(test::read_file(run.dest), content);
    EXPECT_EQ(run.progress.total.get(), content.size());
    EXPECT_EQ(run.progress.received.load(), content.size());
    EXPECT_EQ(run.progress.seg_progress.get(), std::vector<std::uint64_t>{content.size()});
    const std::vector<std::string> expected = {
        "USER anonymous",       "PASS ",           "TYPE I", "SIZE /pub/f.bin", "MDTM /pub/f.bin",
        ipv6 ? "EPSV" : "PASV", "RETR /pub/f.bin", "QUIT"};
    EXPECT_EQ(server.commands(), expected);
  }
}

// A server that stops answering: a pause reaches the engine while it waits, and without one the
// step gives up after its time-out with the step's message.
TEST(FtpEngine, SilentServerNeitherHangsNorIgnoresAPause) {
  struct Case {
    const char* name;
    void (*tweak)(FtpScript&);
    const char* silent_after;  // the command the server leaves unanswered ("" for the greeting)
    std::string message;       // on time-out, with {port} replaced
  };
  const std::vector<Case> cases = {
      {"no greeting", [](FtpScript& s) { s.greeting = ""; }, "",
       "no se pudo conectar a 127.0.0.1:{port}: connection timed out"},
      {"no reply to TYPE", [](FtpScript& s) { s.replies["TYPE"] = ""; }, "TYPE I",
       "no se pudo activar el modo binario: connection timed out"},
      {"no reply to PASV", [](FtpScript& s) { s.replies["PASV"] = ""; }, "PASV",
       "no se pudo iniciar la descarga: connection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpScript script;
    script.files["/f.bin"] = test::pattern_bytes(1000);
    c.tweak(script);
    {
      FtpScriptServer server(script);
      FtpRun run;
      auto future = std::async(std::launch::async, [&] { return run.run(server.url("/f.bin")); });
      ASSERT_TRUE(test::wait_for([&] {
        return *c.silent_after ? server.received(c.silent_after) : server.connections() > 0;
      }));
      run.cancel.fire();
      TransferOutcome outcome = future.get();
      EXPECT_TRUE(outcome.is_interrupted()) << failure(outcome);
    }
    {
      FtpScriptServer server(script);
      FtpRun run;
      // Long enough that no answered step runs out of time on a loaded machine.
      run.step_timeout = 1s;
      EXPECT_EQ(failure(run.run(server.url("/f.bin"))), with_port(c.message, server.port()));
    }
  }
}

TEST(FtpEngine, RefusedSizeLeavesTheTotalUnknown) {
  FtpScript script;
  const std::string content = test::pattern_bytes(100'000);
  script.files["/f.bin"] = content;
  script.replies["SIZE"] = "500 SIZE not understood\r\n";
  FtpScriptServer server(script);
  FtpRun run;

  TransferOutcome outcome = run.run(server.url("/f.bin"));
  ASSERT_TRUE(outcome.is_done()) << failure(outcome);
  EXPECT_EQ(run.progress.total.get(), std::nullopt);
  EXPECT_EQ(test::read_file(run.dest), content);
}

TEST(FtpEngine, RefusedRestStartsAgainFromZero) {
  FtpScript script;
  const std::string content = test::pattern_bytes(4 * kMiB + 123, 7);
  script.files["/f.bin"] = content;
  script.replies["REST"] = "502 REST not implemented\r\n";
  FtpScriptServer server(script);
  FtpRun run;
  run.progress.ftp_size.set(content.size());
  test::write_file(run.dest, content.substr(0, 3 * kMiB));

  TransferOutcome outcome = run.run(server.url("/f.bin"));
  ASSERT_TRUE(outcome.is_done()) << failure(outcome);
  EXPECT_TRUE(server.received("REST 2097152"));
  EXPECT_EQ(server.data_bytes_sent(), content.size());
  EXPECT_EQ(test::read_file(run.dest), content);
  EXPECT_EQ(run.progress.received.load(), content.size());
}

std::size_t retrievals_of(const FtpScriptServer& server, const std::string& path) {
  const std::vector<std::string> commands = server.commands();
  return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), "RETR " + path));
}

// A server that takes the REST but refuses the retrieval after it, as pyftpdlib does past the
// file's end: without SIZE nothing told the run that the file shrank. The file starts anew once
// the server sends it from its start; a refusal for another reason, or a pause while the server
// says nothing, leaves the disk as it was.
TEST(FtpEngine, RetrievalRefusedAfterRestStartsAgainFromZero) {
  const std::string on_disk = test::pattern_bytes(3 * kMiB, 7);
  const std::string shrunk = test::pattern_bytes(kMiB, 8);
  enum class End { done, failed, paused };
  struct Case {
    const char* name;
    bool served;        // the server still has the (shrunk) file
    std::string reply;  // to the RETR after the REST; empty: none at all
    End end;
    std::string message;  // of a failed run
  };
  const std::vector<Case> cases = {
      {"shrunk below the REST", true, "554 REST position (2097152) > file size (1048576)\r\n",
       End::done, ""},
      {"gone from the server", false, "", End::failed,
       "no se pudo iniciar la descarga: 550 Failed to open file."},
      {"paused while the server says nothing", true, "", End::paused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FtpScript script;
    if (c.served) script.files["/f.bin"] = shrunk;
    script.replies["SIZE"] = "502 SIZE not implemented\r\n";
    script.rest_past_end_reply = c.reply;
    FtpScriptServer server(script);
    FtpRun run;
    test::write_file(run.dest, on_disk);

    auto future = std::async(std::launch::async, [&] { return run.run(server.url("/f.bin")); });
    if (c.end == End::paused) {
      ASSERT_TRUE(test::wait_for([&] { return server.received("RETR /f.bin"); }));
      run.cancel.fire();
    }
    TransferOutcome outcome = future.get();
    EXPECT_EQ(server.command_starting("REST"), "REST 2097152");
    if (c.end == End::done) {
      ASSERT_TRUE(outcome.is_done()) << failure(outcome);
      EXPECT_TRUE(test::read_file(run.dest) == shrunk) << "the file differs from the server's";
      EXPECT_EQ(run.progress.received.load(), shrunk.size());
      EXPECT_EQ(run.progress.seg_progress.get(), std::vector<std::uint64_t>{shrunk.size()});
      EXPECT_EQ(retrievals_of(server, "/f.bin"), 2u);
      continue;
    }
    if (c.end == End::paused) {
      EXPECT_TRUE(outcome.is_interrupted()) << failure(outcome);
    } else {
      EXPECT_EQ(failure(outcome), c.message);
    }
    EXPECT_TRUE(test::read_file(run.dest) == on_disk) << "the file on disk changed";
  }
}

// The bytes on disk continue only while the server still describes the file they came from.
TEST(FtpEngine, ResumesOnlyTheFileItStarted) {
  const std::string old_file = test::pattern_bytes(4 * kMiB, 1);
  const std::string kOldTime = "20261201100000";
  const std::string kNewTime = "20261217093000.123";
  struct Case {
    const char* name;
    std::optional<std::uint64_t> remembered_size;
    std::optional<std::string> remembered_mdtm;
    std::string server_file;
    std::optional<std::string> server_mdtm;  // none: MDTM refused
    bool size_refused;
    bool resumes;
  };
  const std::string same_size = test::pattern_bytes(old_file.size(), 2);
  const std::string longer = test::pattern_bytes(old_file.size() + 1000, 3);
  const std::string shorter = test::pattern_bytes(2 * kMiB, 4);
  const std::vector<Case> cases = {
      {"unchanged", old_file.size(), kOldTime, old_file, kOldTime, false, true},
      {"new MDTM, same size", old_file.size(), kOldTime, same_size, kNewTime, false, false},
      {"new size, same MDTM", old_file.size(), kOldTime, longer, kOldTime, false, false},
      {"shorter than what is on disk", old_file.size(), kOldTime, shorter, kNewTime, false, false},
      {"no MDTM, same size", old_file.size(), std::nullopt, old_file, std::nullopt, false, true},
      {"no MDTM, new size", old_file.size(), std::nullopt, longer, std::nullopt, false, false},
      {"MDTM now, none remembered", old_file.size(), std::nullopt, old_file, kOldTime, false,
       false},
      {"nothing remembered", std::nullopt, std::nullopt, old_file, kOldTime, false, false},
      {"neither SIZE nor MDTM", std::nullopt, std::nullopt, old_file, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FtpScript script;
    script.files["/f.bin"] = c.server_file;
    if (c.server_mdtm) script.modified["/f.bin"] = *c.server_mdtm;
    if (c.size_refused) script.replies["SIZE"] = "502 SIZE not implemented\r\n";
    FtpScriptServer server(script);
    FtpRun run;
    run.progress.ftp_size.set(c.remembered_size);
    run.progress.ftp_mdtm.set(c.remembered_mdtm);
    test::write_file(run.dest, old_file.substr(0, 3 * kMiB));

    TransferOutcome outcome = run.run(server.url("/f.bin"));
    ASSERT_TRUE(outcome.is_done()) << failure(outcome);
    EXPECT_TRUE(test::read_file(run.dest) == c.server_file) << "the file differs from the server's";
    EXPECT_EQ(server.received("REST 2097152"), c.resumes);
    EXPECT_EQ(server.data_bytes_sent(), c.server_file.size() - (c.resumes ? 2 * kMiB : 0));
    EXPECT_EQ(run.progress.received.load(), c.server_file.size());
    // What the server said now describes the bytes on disk.
    EXPECT_EQ(run.progress.ftp_size.get(),
              c.size_refused ? std::nullopt : std::optional<std::uint64_t>(c.server_file.size()));
    EXPECT_EQ(run.progress.ftp_mdtm.get(), c.server_mdtm);
  }
}

// The record's owner hears of the file before any byte of it reaches the disk, and the run stops
// there when the record cannot be kept.
TEST(FtpEngine, TellsTheRecordsOwnerBeforeTheFirstByte) {
  const std::string old_file = test::pattern_bytes(4 * kMiB, 1);
  const std::string new_file = test::pattern_bytes(4 * kMiB, 2);
  FtpScript script;
  script.files["/f.bin"] = new_file;
  script.modified["/f.bin"] = "20261217093000";
  FtpScriptServer server(script);

  struct Seen {
    int calls = 0;
    std::uint64_t on_disk = 0;
    std::optional<std::uint64_t> total, ftp_size;
    std::optional<std::string> ftp_mdtm;
    std::vector<std::uint64_t> seg_progress;
  };
  for (bool saved : {true, false}) {
    SCOPED_TRACE(saved ? "record saved" : "record not saved");
    FtpRun run;
    run.progress.ftp_size.set(old_file.size());
    run.progress.ftp_mdtm.set("20261201100000");
    test::write_file(run.dest, old_file.substr(0, 3 * kMiB));
    const std::size_t retrievals = retrievals_of(server, "/f.bin");
    Seen seen;
    run.progress.before_first_write = [&] {
      ++seen.calls;
      seen.on_disk = size_of_file(run.dest).value_or(0);
      seen.total = run.progress.total.get();
      seen.ftp_size = run.progress.ftp_size.get();
      seen.ftp_mdtm = run.progress.ftp_mdtm.get();
      seen.seg_progress = run.progress.seg_progress.get();
      return saved;
    };

    TransferOutcome outcome = run.run(server.url("/f.bin"));
    EXPECT_EQ(seen.calls, 1);
    // The old file's bytes were already gone, and the new file's facts known.
    EXPECT_EQ(seen.on_disk, 0u);
    EXPECT_EQ(seen.total, new_file.size());
    EXPECT_EQ(seen.ftp_size, new_file.size());
    EXPECT_EQ(seen.ftp_mdtm, "20261217093000");
    EXPECT_EQ(seen.seg_progress, std::vector<std::uint64_t>{0});
    const std::size_t retrieved = retrievals_of(server, "/f.bin") - retrievals;
    if (saved) {
      ASSERT_TRUE(outcome.is_done()) << failure(outcome);
      EXPECT_TRUE(test::read_file(run.dest) == new_file);
      EXPECT_EQ(retrieved, 1u);
    } else {
      EXPECT_EQ(failure(outcome),
                "no se pudo guardar el registro de la descarga antes de escribir sus datos");
      EXPECT_EQ(retrieved, 0u);
      EXPECT_EQ(size_of_file(run.dest).value_or(0), 0u);
    }
  }
}

TEST(FtpEngine, DecodesUserPasswordAndPath) {
  FtpScript script;
  script.user = "us er@x";
  script.password = "p:ss%";
  script.files["/dir a/fé.bin"] = "contenido";
  FtpScriptServer server(script);
  FtpRun run;

  TransferOutcome outcome =
      run.run("ftp://us%20er%40x:p%3Ass%25@" + server.authority() + "/dir%20a/f%C3%A9.bin");
  ASSERT_TRUE(outcome.is_done()) << failure(outcome);
  EXPECT_EQ(test::read_file(run.dest), "contenido");
  EXPECT_TRUE(server.received("RETR /dir a/fé.bin"));
}

TEST(FtpEngine, RefusesLineBreaksBeforeConnecting) {
  FtpScript script;
  script.files["/f.bin"] = "x";
  FtpScriptServer server(script);
  for (const std::string& url :
       {server.url("/f.bin%0D%0ADELE%20/f.bin"),
        "ftp://anonymous:x%0D%0ADELE%20/f.bin@" + server.authority() + "/f.bin"}) {
    FtpRun run;
    TransferOutcome outcome = run.run(url);
    EXPECT_EQ(failure(outcome).rfind("URL FTP inválida: ", 0), 0u) << failure(outcome);
    EXPECT_FALSE(std::filesystem::exists(run.dest));
  }
  EXPECT_TRUE(server.commands().empty());
}

TEST(FtpEngine, FailuresCarryTheirMessages) {
  struct Case {
    const char* name;
    void (*tweak)(FtpScript&);
    std::string path;
    std::string message;  // expected, with {port} replaced
    std::string scheme = "ftp";
  };
  const std::vector<Case> cases = {
      {"greeting refused", [](FtpScript& s) { s.greeting = "421 Demasiados usuarios\r\n"; },
       "/f.bin", "no se pudo conectar a 127.0.0.1:{port}: 421 Demasiados usuarios"},
      {"AUTH TLS refused", [](FtpScript&) {}, "/f.bin",
       "no se pudo negociar FTPS: 502 Command not implemented.", "ftps"},
      {"login refused", [](FtpScript& s) { s.password = "otra"; }, "/f.bin",
       "login FTP falló: 530 Login incorrect."},
      {"TYPE refused", [](FtpScript& s) { s.replies["TYPE"] = "504 No\r\n"; }, "/f.bin",
       "no se pudo activar el modo binario: 504 No"},
      {"path ending in a slash", [](FtpScript&) {}, "/dir/",
       "no se pudo iniciar la descarga: 550 Failed to open file."},
      {"PASV refused", [](FtpScript& s) { s.replies["PASV"] = "421 Cerrando\r\n"; }, "/f.bin",
       "no se pudo iniciar la descarga: 421 Cerrando"},
      {"no final reply", [](FtpScript& s) { s.close_without_final_reply = true; }, "/f.bin",
       "la transferencia no terminó bien: el servidor cerró la conexión"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpScript script;
    script.files["/f.bin"] = test::pattern_bytes(50'000);
    c.tweak(script);
    FtpScriptServer server(script);
    FtpRun run;
    TransferOutcome outcome = run.run(c.scheme + "://" + server.authority() + c.path);
    EXPECT_EQ(failure(outcome), with_port(c.message, server.port()));
  }
}

TEST(FtpEngine, ReportsFilesItCannotOpenAndHostsItCannotReach) {
  FtpScript script;
  script.files["/f.bin"] = "x";
  std::uint16_t closed_port;
  {
    FtpScriptServer gone(script);
    closed_port = gone.port();
  }
  FtpRun unreachable;
  EXPECT_EQ(
      failure(unreachable.run("ftp://127.0.0.1:" + std::to_string(closed_port) + "/f.bin")),
      "no se pudo conectar a 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused");

  FtpScriptServer server(script);
  FtpRun no_folder;
  no_folder.dest = no_folder.dir / "missing" / "f.bin";
  EXPECT_EQ(failure(no_folder.run(server.url("/f.bin"))),
            "no se pudo abrir el archivo: No such file or directory");
}

TEST(FtpEngine, CancelOfAStalledTransferAbortsAndKeepsThePartialFile) {
  FtpScript script;
  script.files["/f.bin"] = test::pattern_bytes(2 * kMiB);
  script.stall_after = 300'000;  // then the data connection goes silent
  FtpScriptServer server(script);
  FtpRun run;

  auto future = std::async(std::launch::async, [&] { return run.run(server.url("/f.bin")); });
  ASSERT_TRUE(test::wait_for([&] { return run.progress.received.load() >= 300'000; }))
      << "the transfer never reached the stall; received " << run.progress.received.load();
  run.cancel.fire();
  TransferOutcome outcome = future.get();
  EXPECT_TRUE(outcome.is_interrupted()) << failure(outcome);
  EXPECT_TRUE(test::wait_for([&] { return server.received("ABOR"); }));
  EXPECT_EQ(std::filesystem::file_size(run.dest), 300'000u);
  EXPECT_EQ(test::read_file(run.dest), script.files["/f.bin"].substr(0, 300'000));
  EXPECT_FALSE(server.received("QUIT"));
}

// A data connection that goes silent is a dropped one: the run fails with what it has on disk,
// ready to be resumed.
TEST(FtpEngine, SilentDataConnectionCountsAsDropped) {
  FtpScript script;
  script.files["/f.bin"] = test::pattern_bytes(2 * kMiB);
  script.stall_after = 300'000;
  FtpScriptServer server(script);
  FtpRun run;
  // Long enough that no answered step runs out of time on a loaded machine.
  run.step_timeout = 1s;

  EXPECT_EQ(failure(run.run(server.url("/f.bin"))), "error de descarga: connection timed out");
  EXPECT_EQ(test::read_file(run.dest), script.files["/f.bin"].substr(0, 300'000));
  EXPECT_EQ(run.progress.received.load(), 300'000u);
}

TEST(FtpEngine, ThrottleHoldsTheDownloadToItsLimit) {
  FtpScript script;
  const std::string content = test::pattern_bytes(kMiB);
  script.files["/f.bin"] = content;
  FtpScriptServer server(script);
  FtpRun run;
  auto clock = std::make_shared<ManualClock>();
  run.limiter = SpeedLimiter::create(100, clock);  // 100 KB/s

  TransferOutcome outcome = run.run(server.url("/f.bin"));
  ASSERT_TRUE(outcome.is_done()) << failure(outcome);
  EXPECT_EQ(test::read_file(run.dest), content);
  // A fresh bucket has no credit and the manual clock only moves while the engine waits, so
  // every byte was paid for with waiting time: exactly size / rate.
  const double slept = std::chrono::duration<double>(clock->total_slept()).count();
  EXPECT_NEAR(slept, static_cast<double>(content.size()) / 100'000.0, 0.001);
}

// A hand-moved clock that runs `on_pause` each time the speed limit holds the engine: between
// two writes, on the engine's own thread, so whatever it does lands there without a race.
class PausingClock final : public Clock {
 public:
  explicit PausingClock(std::function<void()> on_pause) : on_pause_(std::move(on_pause)) {}
  MonoTime now() override { return base_.now(); }
  std::uint64_t unix_seconds() override { return base_.unix_seconds(); }
  bool sleep_for(std::chrono::nanoseconds duration, const CancelToken* cancel) override {
    on_pause_();
    return base_.sleep_for(duration, cancel);
  }

 private:
  ManualClock base_;
  std::function<void()> on_pause_;
};

// A resumed run fetches the last MiB before the end of what is on disk again and compares it with
// the disk: it continues after bytes the server still has, without writing them again, and starts
// the file anew on any difference, also where no SIZE or MDTM could have told it.
TEST(FtpEngine, ResumesOnlyOntoTheServersBytes) {
  const std::string content = test::pattern_bytes(4 * kMiB, 8);
  const std::string other = test::pattern_bytes(6 * kMiB, 9);
  struct Case {
    const char* name;
    std::string on_disk;
    std::string server_file;
    bool facts_told;   // the server answers SIZE and MDTM, as it did for the bytes on disk
    std::string rest;  // the REST sent, or ""
    bool continues;    // after the bytes on disk, in one retrieval
  };
  const std::vector<Case> cases = {
      {"last MiB matches", content.substr(0, 3 * kMiB), content, true, "REST 2097152", true},
      {"last MiB differs", content.substr(0, 2 * kMiB) + std::string(kMiB, 'x'), content, true,
       "REST 2097152", false},
      {"under 1 MiB on disk, matching", content.substr(0, 500'000), content, true, "", true},
      {"under 1 MiB on disk, other bytes", std::string(500'000, 'x'), content, true, "", false},
      {"server's file replaced by a longer one, neither SIZE nor MDTM", content.substr(0, 3 * kMiB),
       other, false, "REST 2097152", false},
      {"disk longer than the server's file, neither SIZE nor MDTM",
       content.substr(0, 3 * kMiB) + other.substr(0, 2 * kMiB), content, false, "REST 4194304",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FtpScript script;
    script.files["/f.bin"] = c.server_file;
    if (c.facts_told) {
      script.modified["/f.bin"] = "20261201100000";
    } else {
      script.replies["SIZE"] = "502 SIZE not implemented\r\n";
    }
    FtpScriptServer server(script);
    FtpRun run;
    if (c.facts_told) {
      run.progress.ftp_size.set(c.server_file.size());
      run.progress.ftp_mdtm.set("20261201100000");
    }
    test::write_file(run.dest, c.on_disk);
    std::uint64_t shortest = c.on_disk.size();
    run.limiter = SpeedLimiter::create(1000, std::make_shared<PausingClock>([&] {
                                         shortest = std::min<std::uint64_t>(
                                             shortest, size_of_file(run.dest).value_or(0));
                                       }));

    TransferOutcome outcome = run.run(server.url("/f.bin"));
    ASSERT_TRUE(outcome.is_done()) << failure(outcome);
    EXPECT_TRUE(test::read_file(run.dest) == c.server_file) << "the file differs from the server's";
    EXPECT_EQ(run.progress.received.load(), c.server_file.size());
    EXPECT_EQ(run.progress.seg_progress.get(), std::vector<std::uint64_t>{c.server_file.size()});
    EXPECT_EQ(server.command_starting("REST"), c.rest);
    EXPECT_EQ(retrievals_of(server, "/f.bin"), c.continues ? 1u : 2u);
    if (c.continues) {
      EXPECT_EQ(server.data_bytes_sent(), c.server_file.size() - rewound_start(c.on_disk.size()));
      EXPECT_EQ(shortest, c.on_disk.size()) << "the bytes on disk were cut and written again";
    }
  }
}

// A compare cut short, by a silent server or by a pause, leaves the file as it was for the next
// run.
TEST(FtpEngine, ACompareCutShortLeavesTheFileAsItWas) {
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "silent server");
    FtpScript script;
    const std::string content = test::pattern_bytes(4 * kMiB, 10);
    script.files["/f.bin"] = content;
    script.stall_after = 300'000;
    FtpScriptServer server(script);
    FtpRun run;
    run.progress.ftp_size.set(content.size());
    const std::string on_disk = content.substr(0, 3 * kMiB);
    test::write_file(run.dest, on_disk);

    if (paused) {
      auto future = std::async(std::launch::async, [&] { return run.run(server.url("/f.bin")); });
      ASSERT_TRUE(test::wait_for([&] { return server.data_bytes_sent() >= 300'000; }));
      run.cancel.fire();
      TransferOutcome outcome = future.get();
      EXPECT_TRUE(outcome.is_interrupted()) << failure(outcome);
    } else {
      run.step_timeout = 1s;
      EXPECT_EQ(failure(run.run(server.url("/f.bin"))), "error de descarga: connection timed out");
    }
    EXPECT_TRUE(test::read_file(run.dest) == on_disk) << "the file on disk changed";
    EXPECT_EQ(run.progress.received.load(), on_disk.size());
  }
}

// Another program cuts or deletes the local file while a run appends to it: every later byte
// would land at the wrong place (or nowhere), and a cut that later bytes fill up again leaves a
// file of the right size. The run fails and keeps none of the file; the next run, with the same
// record, fetches it whole.
void expect_changed_file_dropped_then_fetched_whole(const std::string& url,
                                                    const std::string& content) {
  constexpr std::uint64_t kChangedAt = 512 * 1024;
  using Path = std::filesystem::path;
  struct Change {
    const char* name;
    void (*apply)(const Path&);
  };
  const std::vector<Change> changes = {
      {"cut by one byte",
       [](const Path& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - 1); }},
      {"cut to half",
       [](const Path& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2); }},
      {"deleted", [](const Path& p) { std::filesystem::remove(p); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    FtpRun run;
    bool changed = false;
    auto change_once = [&] {
      if (changed || size_of_file(run.dest).value_or(0) < kChangedAt) return;
      change.apply(run.dest);
      changed = true;
    };
    run.limiter = SpeedLimiter::create(1000, std::make_shared<PausingClock>(change_once));

    TransferOutcome first = run.run(url);
    EXPECT_TRUE(changed) << "the run ended before the file reached the change";
    EXPECT_EQ(failure(first), "el archivo cambió en el disco durante la descarga");
    EXPECT_EQ(size_of_file(run.dest).value_or(0), 0u);
    EXPECT_EQ(run.progress.received.load(), 0u);
    EXPECT_EQ(run.progress.seg_progress.get(), std::vector<std::uint64_t>{0});

    run.limiter = SpeedLimiter::create(0);
    TransferOutcome second = run.run(url);
    ASSERT_TRUE(second.is_done()) << failure(second);
    EXPECT_TRUE(test::read_file(run.dest) == content) << "the file differs from the server's";
    EXPECT_EQ(run.progress.received.load(), content.size());
  }
}

TEST(FtpEngine, AFileChangedUnderTheRunIsDroppedAndFetchedWholeNextTime) {
  FtpScript script;
  script.files["/f.bin"] = test::pattern_bytes(2 * kMiB, 5);
  FtpScriptServer server(script);
  expect_changed_file_dropped_then_fetched_whole(server.url("/f.bin"), script.files["/f.bin"]);
}

TEST(FtpEngine, AFileChangedUnderTheRunIsDroppedWithRealServersToo) {
  for (test::FtpServerKind kind : {test::FtpServerKind::vsftpd, test::FtpServerKind::pyftpdlib}) {
    const char* name = kind == test::FtpServerKind::vsftpd ? "vsftpd" : "pyftpdlib";
    SCOPED_TRACE(name);
    std::string error;
    bool missing = false;
    auto peer = test::FtpPeer::start(&error, &missing, false, kind);
    if (!peer && missing) GTEST_SKIP() << error;
    ASSERT_TRUE(peer) << name << " did not start: " << error;
    const std::string content = test::pattern_bytes(2 * kMiB, 6);
    const auto served = peer->root() / "f.bin";
    test::write_file(served, content);
    // Readable by the server's unprivileged user.
    std::filesystem::permissions(served, std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    expect_changed_file_dropped_then_fetched_whole(peer->url("ftp", "/f.bin"), content);
  }
}

}  // namespace
}  // namespace tdm
