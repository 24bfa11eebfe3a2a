// tdm-commands as its users run it: commands piped in, reply and event lines read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/file_util.h"
#include "support/http/fault_server.h"
#include "support/http/test_helpers.h"
#include "support/peers/peers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::read_file;
using test::write_file;

// One running tdm-commands with its own home folder.
class Session {
 public:
  explicit Session(const fs::path& home) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string home_var = "HOME=" + home.string();
    char* argv[] = {const_cast<char*>(TDM_COMMANDS), nullptr};
    char* envp[] = {home_var.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, TDM_COMMANDS, &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  ~Session() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close_input();
    if (reader_.joinable()) reader_.join();
  }

  void send(const std::string& line) {
    std::string bytes = line + "\n";
    EXPECT_EQ(write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // The first reply line for `id`, waiting for it.
  json reply(int id) {
    json found;
    bool came = test::wait_for(
        [&] {
          for (const json& line : lines()) {
            if (line.contains("id") && line["id"] == id) {
              found = line;
              return true;
            }
          }
          return false;
        },
        60s);
    if (!came) ADD_FAILURE() << "no reply " << id << "; lines so far: " << dump_lines();
    return found;
  }

  std::vector<json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string dump_lines() {
    std::string out;
    for (const json& line : lines()) out += line.dump().substr(0, 300) + "\n";
    return out;
  }
  // Waits for the end of the process; its exit status, or -1 when it did not end in a minute.
  int wait_exit() {
    int status = 0;
    bool ended = test::wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 60s);
    if (!ended) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  void read_lines(int fd) {
    std::string buffer;
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        json line = json::parse(buffer.substr(0, nl), nullptr, false);
        EXPECT_FALSE(line.is_discarded()) << "not a JSON line: " << buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
      }
    }
    EXPECT_EQ(buffer, "") << "a line without its end";
    close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int input_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<json> lines_;
};

// Whether the session has sent the update of `id` completed with its digest.
bool completed_and_hashed(Session& session, const json& id) {
  for (const json& line : session.lines()) {
    if (line.value("event", "") == "download-updated" && line["payload"]["id"] == id &&
        line["payload"]["state"] == "completed" && line["payload"]["sha256"].is_string()) {
      return true;
    }
  }
  return false;
}

// The last update of `id` that the session has sent, or null.
json last_update(Session& session, const json& id) {
  json found;
  for (const json& line : session.lines()) {
    if (line.value("event", "") == "download-updated" && line["payload"]["id"] == id) {
      found = line["payload"];
    }
  }
  return found;
}

TEST(TdmCommands, AnswersEachLineAndDownloadsUntilTheInputEnds) {
  test::TempDir home;
  test::HttpFaultServer server;
  const std::string content = test::pattern_bytes(500000, 4);
  server.put("/notes.txt", content);
  Session session(home.path());

  session.send(R"({"id":1,"cmd":"get_state"})");
  session.send(R"({"id":2,"cmd":"Get_State","args":{}})");
  session.send(R"({"id":3,"cmd":"start_download"})");
  session.send("not json");
  session.send(json{{"id", 4},
                    {"cmd", "start_download"},
                    {"args", {{"meta", {{"url", server.url("/notes.txt")}, {"segments", 1}}}}}}
                   .dump());

  EXPECT_EQ(session.reply(1)["ok"]["default_dir"], (home / "Downloads").string());
  EXPECT_EQ(session.reply(2)["err"], "Command Get_State not found");
  EXPECT_EQ(session.reply(3)["err"],
            "invalid args `meta` for command `start_download`: command start_download missing "
            "required key meta");
  const json id = session.reply(4)["ok"];
  ASSERT_TRUE(id.is_string()) << session.dump_lines();
  ASSERT_TRUE(test::wait_for([&] { return completed_and_hashed(session, id); }, 60s))
      << session.dump_lines();
  bool bad_line_answered = false;
  for (const json& line : session.lines()) {
    if (line.contains("id") && line["id"] == nullptr) bad_line_answered = line.contains("err");
  }
  EXPECT_TRUE(bad_line_answered) << session.dump_lines();

  session.close_input();
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(read_file(home / "Downloads" / "notes.txt"), content);
  EXPECT_TRUE(fs::exists(home / "Downloads" / "notes.txt.tovrin.json"));
}

TEST(TdmCommands, RefusesLinesNestedDeeperThanTheBridgeTakes) {
  test::TempDir home;
  Session session(home.path());
  // The request object and `args` are two levels; the rest are arrays inside `args`.
  auto nested = [](int id, std::size_t levels) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_state","args":{"x":)" +
           std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}}";
  };
  struct Case {
    int id;
    std::size_t levels;
    bool answered;
  };
  const Case cases[] = {{1, 512, true}, {2, 513, false}, {3, 100'000, false}};
  for (const Case& c : cases) session.send(nested(c.id, c.levels));
  session.send(R"({"id":4,"cmd":"get_state"})");
  EXPECT_TRUE(session.reply(4).contains("ok")) << session.dump_lines();
  EXPECT_TRUE(session.reply(1).contains("ok")) << session.dump_lines();

  std::size_t refused = 0;
  for (const json& line : session.lines()) {
    if (!line.contains("id") || line["id"] != nullptr) continue;
    EXPECT_NE(line["err"].get<std::string>().find("invalid request line: nesting too deep"),
              std::string::npos)
        << line.dump();
    ++refused;
  }
  std::size_t want_refused = 0;
  for (const Case& c : cases) want_refused += c.answered ? 0 : 1;
  EXPECT_EQ(refused, want_refused) << session.dump_lines();
  session.close_input();
  EXPECT_EQ(session.wait_exit(), 0);
}

TEST(TdmCommands, EndOfInputStillDeliversTheRepliesOfStartedCommands) {
  test::TempDir home;
  write_file(home / "big.bin", test::pattern_bytes(32 * 1024 * 1024, 1));
  Session session(home.path());
  const std::string path = (home / "big.bin").string();
  session.send(
      json{{"id", 9}, {"cmd", "compare_files"}, {"args", {{"a", path}, {"b", path}}}}.dump());
  session.close_input();
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(session.reply(9)["ok"]["identical"], true) << session.dump_lines();
}

TEST(TdmCommands, TerminationSavesARunningDownloadAsPaused) {
  test::TempDir home, root;
  write_file(root / "slow.bin", test::pattern_bytes(2 * 1024 * 1024, 5));
  test::NginxPeer nginx(root.path(), {.limit_rate = std::string("64k"), .tls = nullptr});
  Session session(home.path());
  session.send(json{{"id", 1},
                    {"cmd", "start_download"},
                    {"args", {{"meta", {{"url", nginx.http_url("/slow.bin")}}}}}}
                   .dump());
  const json id = session.reply(1)["ok"];
  ASSERT_TRUE(id.is_string()) << session.dump_lines();
  ASSERT_TRUE(test::wait_for(
      [&] {
        for (const json& line : session.lines()) {
          if (line.value("event", "") == "download-updated" &&
              line["payload"]["state"] == "running")
            return true;
        }
        return false;
      },
      60s))
      << session.dump_lines();

  kill(session.pid(), SIGTERM);
  EXPECT_EQ(session.wait_exit(), 0);
  const fs::path record = home / ".tovrin-downloads" / (id.get<std::string>() + ".json");
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(json::parse(read_file(record))["state"], "paused");
}

// The program killed mid-download (SIGKILL, or a power loss: no exit save), the file then
// replaced on the server, the download resumed at the next start: the new file. Its record names
// the version of the bytes on disk from before the first of them was written.
TEST(TdmCommands, AKilledProgramThenAReplacedFileGivesTheNewFile) {
  test::TempDir home, root;
  const std::string old_body = test::pattern_bytes(8 * 1024 * 1024, 63);
  const std::string new_body = test::pattern_bytes(8 * 1024 * 1024, 64);
  write_file(root / "f.bin", old_body);
  test::NginxPeer nginx(root.path(), {.limit_rate = std::string("512k"), .tls = nullptr});
  const fs::path target = home / "Downloads" / "f.bin";
  json id;
  {
    Session session(home.path());
    session.send(json{{"id", 1},
                      {"cmd", "start_download"},
                      {"args", {{"meta", {{"url", nginx.http_url("/f.bin")}, {"segments", 4}}}}}}
                     .dump());
    id = session.reply(1)["ok"];
    ASSERT_TRUE(id.is_string()) << session.dump_lines();
    auto on_disk = [&] {
      std::uint64_t bytes = 0;
      for (int i = 0; i < 4; ++i) {
        std::error_code ec;
        auto size = fs::file_size(target.string() + ".part" + std::to_string(i), ec);
        if (!ec) bytes += size;
      }
      return bytes;
    };
    // Parts that hold more than the mebibyte a resume fetches again: old bytes would survive.
    ASSERT_TRUE(test::wait_for([&] { return on_disk() >= 5 * 1024 * 1024; }))
        << session.dump_lines();
    kill(session.pid(), SIGKILL);
    EXPECT_EQ(session.wait_exit(), 128 + SIGKILL);
    ASSERT_LT(on_disk(), old_body.size()) << "the download ended before the kill";
  }
  const json record =
      json::parse(read_file(home / ".tovrin-downloads" / (id.get<std::string>() + ".json")));
  EXPECT_TRUE(record["etag"].is_string()) << record.dump();
  EXPECT_TRUE(record["last_modified"].is_string()) << record.dump();
  EXPECT_EQ(record["total"], old_body.size());

  test::replace_served_file(root / "f.bin", new_body);
  Session session(home.path());
  // The download is back once the start-up restore has run; until then it is not found.
  bool resumed = false;
  for (int n = 1; n <= 100 && !resumed; ++n) {
    session.send(json{{"id", n}, {"cmd", "resume_download"}, {"args", {{"id", id}}}}.dump());
    resumed = session.reply(n).contains("ok");
    if (!resumed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(resumed) << session.dump_lines();
  ASSERT_TRUE(test::wait_for([&] { return completed_and_hashed(session, id); }, 60s))
      << session.dump_lines();
  EXPECT_TRUE(test::same_bytes(read_file(target), new_body));
}

// A part cut by another program while its segment is written, in each of two downloads from
// nginx: each run fails, and the resumed download is the served file, never bytes shifted by the
// cut.
TEST(TdmCommands, APartCutUnderARunIsFetchedWholeOnResume) {
  test::TempDir home, root;
  const std::vector<test::FileChange> cuts = test::file_cuts();
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    bodies.push_back(test::pattern_bytes(8 * 1024 * 1024, 70 + static_cast<unsigned>(i)));
    write_file(root / ("f" + std::to_string(i) + ".bin"), bodies.back());
  }
  test::NginxPeer nginx(root.path(), {.limit_rate = std::string("512k"), .tls = nullptr});
  Session session(home.path());
  std::vector<json> ids;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    session.send(json{{"id", i + 1},
                      {"cmd", "start_download"},
                      {"args", {{"meta", {{"url", nginx.http_url("/" + name)}, {"segments", 4}}}}}}
                     .dump());
    ids.push_back(session.reply(static_cast<int>(i + 1))["ok"]);
    ASSERT_TRUE(ids.back().is_string()) << session.dump_lines();
  }
  // Part 1 of each, each 2 MiB long, cut while it holds less than the mebibyte that a resume
  // fetches again: bytes appended after the cut would be kept.
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE(cuts[i].name);
    const fs::path part = home / "Downloads" / ("f" + std::to_string(i) + ".bin.part1");
    ASSERT_TRUE(test::wait_for([&] { return size_of_file(part).value_or(0) >= 256 * 1024; }, 60s))
        << session.dump_lines();
    cuts[i].apply(part);
  }
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE(cuts[i].name);
    ASSERT_TRUE(
        test::wait_for([&] { return last_update(session, ids[i])["state"] == "failed"; }, 60s))
        << session.dump_lines();
    EXPECT_EQ(last_update(session, ids[i])["error"],
              "la parte 1 cambió en el disco durante la descarga");
    session.send(
        json{{"id", 10 + i}, {"cmd", "resume_download"}, {"args", {{"id", ids[i]}}}}.dump());
    EXPECT_TRUE(session.reply(static_cast<int>(10 + i)).contains("ok")) << session.dump_lines();
  }
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE(cuts[i].name);
    ASSERT_TRUE(test::wait_for([&] { return completed_and_hashed(session, ids[i]); }, 60s))
        << session.dump_lines();
    EXPECT_TRUE(test::same_bytes(read_file(home / "Downloads" / ("f" + std::to_string(i) + ".bin")),
                                 bodies[i]));
  }
}

}  // namespace
}  // namespace tdm
