// tdm-commands as its users run it, for the tests of the program without its window: one running
// process with its own home folder, commands piped in, reply and event lines read back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/peers/process.h"
#include "support/temp_dir.h"

namespace tdm::test {

struct SessionOptions {
  // Where the process starts; the test's own working folder when empty.
  std::filesystem::path working_folder = {};
  // A soft limit on open files for the process (its hard limit stays), set before it starts, as
  // a desktop session sets it.
  std::optional<rlim_t> open_file_limit = std::nullopt;
};

class Session {
 public:
  explicit Session(const std::filesystem::path& home, SessionOptions options = {}) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!options.working_folder.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
    }
    std::vector<std::string> args;
    if (options.open_file_limit) {
      // prlimit sets the limit on itself and then becomes the program: the same process.
      args = {require_program("prlimit"),
              "--nofile=" + std::to_string(*options.open_file_limit) + ":", "--"};
    }
    args.push_back(TDM_COMMANDS);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string home_var = "HOME=" + home.string();
    char* envp[] = {home_var.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp), 0);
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
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void send(const std::string& line) {
    std::string bytes = line + "\n";
    EXPECT_EQ(write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // The first reply line for `id`, waiting for it.
  nlohmann::json reply(int id) {
    using namespace std::chrono_literals;
    const std::string key = nlohmann::json(id).dump();
    nlohmann::json found;
    bool came = wait_for(
        [&] {
          std::lock_guard lock(mutex_);
          auto it = replies_.find(key);
          if (it == replies_.end()) return false;
          found = it->second;
          return true;
        },
        60s);
    if (!came) ADD_FAILURE() << "no reply " << id << "; lines so far: " << dump_lines();
    return found;
  }

  // The payload of the last update of download `id` sent so far, or an empty object.
  nlohmann::json last_update(const nlohmann::json& id) {
    std::lock_guard lock(mutex_);
    auto it = updates_.find(id.dump());
    return it != updates_.end() ? it->second : nlohmann::json::object();
  }

  std::vector<nlohmann::json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string dump_lines() {
    std::string out;
    for (const nlohmann::json& line : lines()) out += line.dump().substr(0, 300) + "\n";
    return out;
  }
  // Waits for the end of the process; its exit status, or -1 when it did not end in a minute.
  int wait_exit() {
    using namespace std::chrono_literals;
    int status = 0;
    bool ended = wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 60s);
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
        nlohmann::json line = nlohmann::json::parse(buffer.substr(0, nl), nullptr, false);
        EXPECT_FALSE(line.is_discarded()) << "not a JSON line: " << buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        keep(std::move(line));
      }
    }
    EXPECT_EQ(buffer, "") << "a line without its end";
    close(fd);
  }
  // Replies and updates are also kept by id: a test with a thousand downloads looks them up
  // many times a second.
  void keep(nlohmann::json line) {
    std::lock_guard lock(mutex_);
    if (line.is_object() && line.contains("id")) {
      replies_.try_emplace(line["id"].dump(), line);
    } else if (line.is_object() && line.value("event", "") == "download-updated" &&
               line["payload"].contains("id")) {
      updates_[line["payload"]["id"].dump()] = line["payload"];
    }
    lines_.push_back(std::move(line));
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int input_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<nlohmann::json> lines_;
  std::map<std::string, nlohmann::json> replies_;
  std::map<std::string, nlohmann::json> updates_;
};

// The payload of the last update of `id` sent so far, or an empty object.
inline nlohmann::json last_update(Session& session, const nlohmann::json& id) {
  return session.last_update(id);
}

// Starts a download of `meta` (as command `n`); its id, or the whole reply when it was refused.
inline nlohmann::json start_with(Session& session, int n, const nlohmann::json& meta) {
  session.send(
      nlohmann::json{{"id", n}, {"cmd", "start_download"}, {"args", {{"meta", meta}}}}.dump());
  const nlohmann::json reply = session.reply(n);
  return reply.contains("ok") ? reply["ok"] : reply;
}

// Whether the session has sent the update of `id` completed with its digest.
inline bool completed_and_hashed(Session& session, const nlohmann::json& id) {
  for (const nlohmann::json& line : session.lines()) {
    if (line.value("event", "") == "download-updated" && line["payload"]["id"] == id &&
        line["payload"]["state"] == "completed" && line["payload"]["sha256"].is_string()) {
      return true;
    }
  }
  return false;
}

// Waits for the update that tells when `id` completed: it follows its sidecar's last write.
inline bool completion_told(Session& session, const nlohmann::json& id) {
  using namespace std::chrono_literals;
  return wait_for(
      [&] { return last_update(session, id).value("completed_at", nlohmann::json()).is_number(); },
      60s);
}

// Resumes `id` in a session just started: the download is back once the start-up restore has
// run, and until then it is not found. Whether a resume was taken.
inline bool resume_once_restored(Session& session, const nlohmann::json& id) {
  using namespace std::chrono_literals;
  for (int n = 1; n <= 100; ++n) {
    session.send(
        nlohmann::json{{"id", n}, {"cmd", "resume_download"}, {"args", {{"id", id}}}}.dump());
    if (session.reply(n).contains("ok")) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Pauses `id` (as command 2) once some of it is on disk, and waits until it shows paused. Whether
// it did.
inline bool pause_once_fetching(Session& session, const nlohmann::json& id) {
  const bool fetching = wait_for([&] {
    const nlohmann::json received = last_update(session, id).value("received", nlohmann::json());
    return received.is_number() && received.get<std::uint64_t>() > 0;
  });
  if (!fetching) return false;
  session.send(nlohmann::json{{"id", 2}, {"cmd", "pause_download"}, {"args", {{"id", id}}}}.dump());
  if (!session.reply(2).contains("ok")) return false;
  return wait_for([&] { return last_update(session, id).value("state", "") == "paused"; });
}

}  // namespace tdm::test
