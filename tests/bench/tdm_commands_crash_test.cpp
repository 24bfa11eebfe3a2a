// A finished download stays one finished download through a crash at its last write: tdm-commands
// is killed exactly when it removes the record file of a download whose completed sidecar is
// already on disk, then started twice more. Each start lists the download once, completed, over
// the server's bytes, whatever the kind of transfer and whether interrupted downloads resume by
// themselves.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>

#include "bench/tdm_commands_session.h"
#include "support/ftp/peer.h"
#include "support/http/test_helpers.h"
#include "support/peers/peers.h"
#include "support/peers/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::read_file;
using test::Session;
using test::write_file;

// Kills process `pid` with SIGKILL when any of its threads removes `path` (before the removal
// takes place), through strace's fault injection.
class KillAtRemoval {
 public:
  KillAtRemoval(pid_t pid, const fs::path& path)
      : strace_({test::require_program("strace"), "-f", "-qq", "-o", "/dev/null", "-p",
                 std::to_string(pid), "-e", "trace=unlink,unlinkat", "-e",
                 "inject=unlink,unlinkat:signal=SIGKILL", "-P", path.string()},
                log_.path() / "strace.log"),
        pid_(pid) {}

  // Whether strace has attached to the process.
  bool attached() const {
    return test::wait_for([&] {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("TracerPid:"))
          return line.find_first_not_of("\t 0", 10) != std::string::npos;
      }
      return false;
    });
  }
  std::string log() const { return read_file(log_.path() / "strace.log"); }

 private:
  test::TempDir log_;
  test::ChildProcess strace_;
  pid_t pid_;
};

// The views of `id` in a get_state reply.
std::vector<json> views_of(const json& state, const json& id) {
  std::vector<json> found;
  for (const json& view : state["downloads"]) {
    if (view["id"] == id) found.push_back(view);
  }
  return found;
}

struct Row {
  const char* what;
  enum class Kind { one_stream, segmented, ftp } kind;
  bool resume_on_start;
};

// Named in the test's output by what it is.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.what;
}

class TdmCommandsCrash : public ::testing::TestWithParam<Row> {};

TEST_P(TdmCommandsCrash, AKillAtTheRecordsRemovalLeavesOneCompletedDownload) {
  const Row row = GetParam();
  test::TempDir home, root;
  const std::string body = test::pattern_bytes(3 * 1024 * 1024, 131);
  // The default folder: the start-up finds completed downloads there again.
  const fs::path folder = home / "Downloads";
  const fs::path data = home / ".tovrin-downloads";
  fs::create_directories(data);
  write_file(data / "settings.json", json{{"max_connections", 4},
                                          {"max_speed_kbps", 0},
                                          {"interface", nullptr},
                                          {"resume_on_start", row.resume_on_start},
                                          {"max_auto_resume", 0}}
                                         .dump());

  std::unique_ptr<test::NginxPeer> nginx;
  std::unique_ptr<test::FtpPeer> ftp;
  std::string url;
  if (row.kind == Row::Kind::ftp) {
    std::string error;
    bool missing = false;
    ftp = test::FtpPeer::start(&error, &missing);
    if (!ftp && missing) GTEST_SKIP() << error;
    ASSERT_TRUE(ftp) << error;
    write_file(ftp->root() / "file.bin", body);
    fs::permissions(ftp->root() / "file.bin", fs::perms::others_read, fs::perm_options::add);
    url = ftp->url("ftp", "/file.bin");
  } else {
    write_file(root / "file.bin", body);
    nginx = std::make_unique<test::NginxPeer>(root.path());
    url = nginx->http_url("/file.bin");
  }
  const fs::path file = folder / "file.bin";

  json id;
  {
    Session session(home.path());
    // Held to about 1 MB/s by its own limit, so that it is still under way once strace watches.
    id = test::start_with(session, 1,
                          {{"url", url},
                           {"dest_dir", folder.string()},
                           {"segments", row.kind == Row::Kind::segmented ? 4 : 1},
                           {"max_speed_kbps", 1000}});
    ASSERT_TRUE(id.is_string()) << id.dump();
    const fs::path record = data / (id.get<std::string>() + ".json");
    KillAtRemoval kill(session.pid(), record);
    ASSERT_TRUE(kill.attached()) << kill.log();
    ASSERT_FALSE(test::completed_and_hashed(session, id)) << "done before strace watched it";
    EXPECT_EQ(session.wait_exit(), 128 + SIGKILL) << session.dump_lines();
    // What the crash left: the completed sidecar beside the file, and the record file.
    ASSERT_TRUE(fs::exists(record));
    const json sidecar = json::parse(read_file(folder / "file.bin.tovrin.json"));
    ASSERT_EQ(sidecar["state"], "completed");
  }

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start) + " after the crash");
    Session session(home.path());
    json listed;
    int n = 0;
    test::wait_for(
        [&] {
          session.send(json{{"id", ++n}, {"cmd", "get_state"}}.dump());
          listed = views_of(session.reply(n)["ok"], id);
          return !listed.empty() && listed[0]["state"] == "completed";
        },
        10s);
    ASSERT_EQ(listed.size(), 1u) << session.dump_lines();
    EXPECT_EQ(listed[0]["state"], "completed") << listed[0].dump();
    EXPECT_TRUE(listed[0]["sha256"].is_string()) << listed[0].dump();
    EXPECT_LE(listed[0]["received"].get<std::uint64_t>(), body.size());
    // Time for anything still running for it to write: nothing may.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(test::same_bytes(read_file(file), body));
    EXPECT_FALSE(fs::exists(data / (id.get<std::string>() + ".json")));
    session.close_input();
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_TRUE(test::same_bytes(read_file(file), body));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TdmCommandsCrash,
    ::testing::Values(Row{"one_stream", Row::Kind::one_stream, false},
                      Row{"one_stream_resumed_on_start", Row::Kind::one_stream, true},
                      Row{"segmented", Row::Kind::segmented, false},
                      Row{"segmented_resumed_on_start", Row::Kind::segmented, true},
                      Row{"ftp", Row::Kind::ftp, false},
                      Row{"ftp_resumed_on_start", Row::Kind::ftp, true}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tdm
