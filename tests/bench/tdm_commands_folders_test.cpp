// What the program keeps open in its downloads' folders, seen from outside the process: a folder is
// held while a step works in it, never because a download is listed. A stick with idle downloads
// on it can be unmounted, and a thousand idle downloads in folders of their own fit the usual
// open-file limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/tdm_commands_session.h"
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

// A USB stick as a test can have one: a small ext4 image mounted through a loop device. Where it
// cannot be made or mounted, `why_not` says why. It is unmounted when the test ends, whatever
// happened (lazily when something still holds it, so that the folder can go).
class LoopStick {
 public:
  LoopStick() {
    if (geteuid() != 0) {
      why_not_ = "mounting a file-system image needs root";
      return;
    }
    fs::create_directory(place_);
    { std::ofstream(image_, std::ios::binary); }
    fs::resize_file(image_, 64 * 1024 * 1024);
    try {
      if (run_logged({test::require_program("mkfs.ext4"), "-q", "-F", image_.string()}) != 0) {
        why_not_ = "mkfs.ext4 could not make the image: " + read_file(log_);
        return;
      }
    } catch (const std::runtime_error& missing) {
      why_not_ = missing.what();
      return;
    }
    mount();
  }
  ~LoopStick() {
    if (mounted_ && !unmount().empty()) {
      run_logged({test::require_program("umount"), "-l", place_.string()});
    }
  }
  LoopStick(const LoopStick&) = delete;
  LoopStick& operator=(const LoopStick&) = delete;

  // Mounts the image at its place (again); whether it did, else `why_not` says why.
  bool mount() {
    if (run_logged({test::require_program("mount"), "-o", "loop", image_.string(),
                    place_.string()}) != 0) {
      why_not_ = "the image could not be mounted through a loop device: " + read_file(log_);
      return false;
    }
    mounted_ = true;
    struct stat at {};
    stat(place_.c_str(), &at);
    device_ = at.st_dev;
    return true;
  }
  // Unmounts it; empty when that worked, else what umount said.
  std::string unmount() {
    if (run_logged({test::require_program("umount"), place_.string()}) != 0) {
      return "umount failed: " + read_file(log_);
    }
    mounted_ = false;
    return "";
  }

  const std::string& why_not() const { return why_not_; }
  // Where it is mounted, the downloads' folder.
  const fs::path& place() const { return place_; }
  fs::path operator/(std::string_view name) const { return place_ / name; }
  // The device of the file system while it is mounted.
  dev_t device() const { return device_; }

 private:
  int run_logged(const std::vector<std::string>& argv) {
    fs::remove(log_);
    return test::run_command(argv, log_);
  }

  test::TempDir dir_;
  fs::path image_ = dir_ / "stick.img";
  fs::path place_ = dir_ / "stick";
  fs::path log_ = dir_ / "command.log";
  std::string why_not_;
  bool mounted_ = false;
  dev_t device_ = 0;
};

// The open descriptors of process `pid` that lie on `stick`: on its device, or named by a path in
// it. Each as "N -> target".
std::vector<std::string> descriptors_on(pid_t pid, const LoopStick& stick) {
  std::vector<std::string> found;
  std::error_code ec;
  const std::string place = stick.place().string();
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    struct stat at {};
    const bool on_device = stat(entry.path().c_str(), &at) == 0 && at.st_dev == stick.device();
    if (on_device || target == place || target.starts_with(place + "/")) {
      found.push_back(entry.path().filename().string() + " -> " + target);
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += "  " + item + "\n";
  return out;
}

// The soft limit on open files of process `pid`, as its /proc/PID/limits line says it.
std::string soft_open_file_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

// Starts a download of `url` into `folder` (as command `n`); its id, or the reply when it was
// refused.
json start_into(Session& session, int n, const std::string& url, const fs::path& folder,
                int segments) {
  return test::start_with(session, n,
                          {{"url", url}, {"dest_dir", folder.string()}, {"segments", segments}});
}

// Whether `id` has ended: failed or cancelled, or completed with its closing writes done.
bool settled(Session& session, const json& id) {
  const json update = test::last_update(session, id);
  const std::string state = update.value("state", "");
  return state == "failed" || state == "cancelled" ||
         (state == "completed" && update.value("completed_at", json()).is_number());
}

// A stick holds a completed download and a paused one. With both listed and the program still
// running, nothing of the program's is open on the stick and it can be unmounted; mounted again at
// the same place, the paused download resumes there and ends with the server's bytes.
TEST(TdmCommandsFolders, AStickWithACompletedAndAPausedDownloadUnmountsAndResumesWhenBack) {
  test::TempDir home, root;
  const std::string done_body = test::pattern_bytes(1024 * 1024, 101);
  const std::string paused_body = test::pattern_bytes(4 * 1024 * 1024, 102);
  write_file(root / "done.bin", done_body);
  write_file(root / "paused.bin", paused_body);
  // Four connections of 256 KiB/s: the pause comes well before the end.
  test::NginxPeer nginx(root.path(), {.limit_rate = std::string("256k"), .tls = nullptr});
  LoopStick stick;
  if (!stick.why_not().empty()) GTEST_SKIP() << stick.why_not();

  Session session(home.path());
  const json done = start_into(session, 1, nginx.http_url("/done.bin"), stick.place(), 4);
  ASSERT_TRUE(done.is_string()) << done.dump();
  ASSERT_TRUE(test::completion_told(session, done)) << session.dump_lines();
  const json paused = start_into(session, 3, nginx.http_url("/paused.bin"), stick.place(), 4);
  ASSERT_TRUE(paused.is_string()) << paused.dump();
  ASSERT_TRUE(test::pause_once_fetching(session, paused)) << session.dump_lines();

  // The closing writes of the pause may still be under way for a moment.
  std::vector<std::string> held;
  EXPECT_TRUE(test::wait_for([&] { return (held = descriptors_on(session.pid(), stick)).empty(); }))
      << "descriptors of tdm-commands on the stick with both downloads idle:\n"
      << joined(held);
  const std::string refused = stick.unmount();
  ASSERT_EQ(refused, "") << "with a completed and a paused download listed";
  EXPECT_TRUE(fs::is_empty(stick.place())) << "something was written where the stick was";

  ASSERT_TRUE(stick.mount()) << stick.why_not();
  session.send(json{{"id", 4}, {"cmd", "resume_download"}, {"args", {{"id", paused}}}}.dump());
  ASSERT_TRUE(session.reply(4).contains("ok")) << session.dump_lines();
  ASSERT_TRUE(test::wait_for([&] { return test::completed_and_hashed(session, paused); }, 60s))
      << session.dump_lines();
  EXPECT_EQ(test::last_update(session, paused)["dest_path"], (stick / "paused.bin").string());
  EXPECT_TRUE(test::same_bytes(read_file(stick / "paused.bin"), paused_body));
  EXPECT_TRUE(test::same_bytes(read_file(stick / "done.bin"), done_body));
  EXPECT_EQ(test::last_update(session, done).value("state", ""), "completed");
  // Done again: the stick is let go again.
  EXPECT_TRUE(test::completion_told(session, paused)) << session.dump_lines();
  EXPECT_TRUE(test::wait_for([&] { return (held = descriptors_on(session.pid(), stick)).empty(); }))
      << "descriptors of tdm-commands on the stick once the resumed download completed:\n"
      << joined(held);
  session.close_input();
  EXPECT_EQ(session.wait_exit(), 0);
}

// Starts a download of `url` into `folder` held to about 1 MB/s by its own limit (as command `n`),
// so that a test can act while it runs; its id, or the reply when it was refused.
json start_slow(Session& session, int n, const std::string& url, const fs::path& folder,
                int segments) {
  return test::start_with(session, n,
                          {{"url", url},
                           {"dest_dir", folder.string()},
                           {"segments", segments},
                           {"max_speed_kbps", 1000}});
}

bool received_some(Session& session, const json& id) {
  return test::wait_for([&] {
    const json received = test::last_update(session, id).value("received", json());
    return received.is_number() && received.get<std::uint64_t>() > 0;
  });
}

// What a card says of a download whose folder is not at its place any more.
std::string gone_text(const fs::path& folder) {
  return "la carpeta de destino " + folder.string() +
         " ya no está en su lugar: se movió, se eliminó o está en un disco que no está conectado. "
         "Devuélvela a su lugar o conecta el disco para reanudar la descarga; vuelve a crearla "
         "para "
         "descargarla desde el principio; o elimina la descarga";
}

// A folder renamed while its download runs, then the program closed: nothing makes the folder
// again, so the user can move it back as the message says; after a restart the download resumes
// there and completes with the server's bytes, counting from what it had (at most the last MiB
// again). One stream and segmented.
TEST(TdmCommandsFolders, AFolderRenamedDuringARunCanBeMovedBackAndResumed) {
  for (int segments : {1, 4}) {
    SCOPED_TRACE(std::to_string(segments) + " segments");
    test::TempDir home, root;
    const std::string body = test::pattern_bytes(4 * 1024 * 1024, 121);
    write_file(root / "file.bin", body);
    test::NginxPeer nginx(root.path());
    const fs::path folder = home / "dl";
    const fs::path renamed = home / "dl-renamed";
    json id;
    {
      Session session(home.path());
      id = start_slow(session, 1, nginx.http_url("/file.bin"), folder, segments);
      ASSERT_TRUE(id.is_string()) << id.dump();
      ASSERT_TRUE(received_some(session, id)) << session.dump_lines();
      fs::rename(folder, renamed);
      ASSERT_TRUE(test::wait_for([&] { return settled(session, id); }, 60s))
          << session.dump_lines();
      const json update = test::last_update(session, id);
      EXPECT_EQ(update["state"], "failed");
      const std::string error =
          update["error"].is_string() ? update["error"].get<std::string>() : "";
      EXPECT_NE(error.find("se movió a " + renamed.string()), std::string::npos) << update.dump();
      session.close_input();
      EXPECT_EQ(session.wait_exit(), 0);
    }
    ASSERT_FALSE(fs::exists(folder)) << "the closing made the folder again";
    fs::rename(renamed, folder);

    Session session(home.path());
    ASSERT_TRUE(test::resume_once_restored(session, id)) << session.dump_lines();
    ASSERT_TRUE(test::wait_for([&] { return test::completed_and_hashed(session, id); }, 60s))
        << session.dump_lines();
    EXPECT_TRUE(test::same_bytes(read_file(folder / "file.bin"), body));
    EXPECT_FALSE(fs::exists(folder / "dl-renamed"));
    std::uint64_t least = body.size();
    for (const json& line : session.lines()) {
      if (line.value("event", "") != "download-updated" || line["payload"]["id"] != id) continue;
      if (line["payload"]["state"] != "running") continue;
      least = std::min(least, line["payload"]["received"].get<std::uint64_t>());
    }
    EXPECT_GE(least + 1024 * 1024, body.size()) << "fetched again from " << least;
    session.close_input();
    EXPECT_EQ(session.wait_exit(), 0);
  }
}

// A 4 MiB file served by nginx, and a home for the program.
class TdmCommandsServedFile : public ::testing::Test {
 protected:
  void SetUp() override { write_file(root / "file.bin", body); }

  test::TempDir home, root;
  const std::string body = test::pattern_bytes(4 * 1024 * 1024, 122);
  test::NginxPeer nginx{root.path()};
};

// The same, and a stick to download it to (the test skips, saying why, where none can be mounted).
class TdmCommandsStick : public TdmCommandsServedFile {
 protected:
  void SetUp() override {
    TdmCommandsServedFile::SetUp();
    if (!stick.why_not().empty()) GTEST_SKIP() << stick.why_not();
  }

  LoopStick stick;
};

// The program killed while a download runs, its folder then moved away: its record was last
// written before the first byte, so it counts no bytes, yet the download wrote there. After a
// restart a resume makes nothing at the old place and says what became of the folder; moved back,
// the download resumes there and completes with the server's bytes.
TEST_F(TdmCommandsServedFile, AFolderMovedAfterACrashIsNotMadeAgain) {
  const fs::path folder = home / "dl";
  const fs::path moved = home / "dl-moved";
  json id;
  {
    Session session(home.path());
    id = start_slow(session, 1, nginx.http_url("/file.bin"), folder, 4);
    ASSERT_TRUE(id.is_string()) << id.dump();
    ASSERT_TRUE(received_some(session, id)) << session.dump_lines();
    kill(session.pid(), SIGKILL);
    EXPECT_EQ(session.wait_exit(), 128 + SIGKILL);
  }
  fs::rename(folder, moved);

  Session session(home.path());
  ASSERT_TRUE(test::resume_once_restored(session, id)) << session.dump_lines();
  ASSERT_TRUE(test::wait_for([&] { return settled(session, id); })) << session.dump_lines();
  EXPECT_EQ(test::last_update(session, id)["error"], gone_text(folder));
  EXPECT_FALSE(fs::exists(folder)) << "the resume made the folder again";

  fs::rename(moved, folder);
  session.send(json{{"id", 200}, {"cmd", "resume_download"}, {"args", {{"id", id}}}}.dump());
  ASSERT_TRUE(session.reply(200).contains("ok")) << session.dump_lines();
  ASSERT_TRUE(test::wait_for([&] { return test::completed_and_hashed(session, id); }, 60s))
      << session.dump_lines();
  EXPECT_TRUE(test::same_bytes(read_file(folder / "file.bin"), body));
  session.close_input();
  EXPECT_EQ(session.wait_exit(), 0);
}

// A paused download whose folder was deleted, or whose stick is out, is resumed: nothing is made
// at the folder's place (on the stick's mount point, that would be the computer's own disk), the
// card says what became of the folder and what to do, and holds no bytes. With the stick back, the
// download resumes there and completes.
TEST_F(TdmCommandsStick, AResumeNeverMakesAFolderThatWentAway) {
  Session session(home.path());
  const fs::path deleted = home / "deleted";
  const fs::path on_stick = stick / "dl";
  const json gone_id = start_slow(session, 1, nginx.http_url("/file.bin"), deleted, 4);
  ASSERT_TRUE(gone_id.is_string()) << gone_id.dump();
  ASSERT_TRUE(test::pause_once_fetching(session, gone_id)) << session.dump_lines();
  const json stick_id = start_slow(session, 3, nginx.http_url("/file.bin"), on_stick, 4);
  ASSERT_TRUE(stick_id.is_string()) << stick_id.dump();
  ASSERT_TRUE(received_some(session, stick_id)) << session.dump_lines();
  session.send(json{{"id", 4}, {"cmd", "pause_download"}, {"args", {{"id", stick_id}}}}.dump());
  ASSERT_TRUE(session.reply(4).contains("ok"));
  ASSERT_TRUE(test::wait_for([&] {
    return settled(session, stick_id) || test::last_update(session, stick_id)["state"] == "paused";
  }));

  fs::remove_all(deleted);
  std::vector<std::string> held;
  ASSERT_TRUE(test::wait_for([&] { return (held = descriptors_on(session.pid(), stick)).empty(); }))
      << joined(held);
  ASSERT_EQ(stick.unmount(), "");

  int n = 5;
  for (const auto& [id, folder] : {std::pair{gone_id, deleted}, std::pair{stick_id, on_stick}}) {
    SCOPED_TRACE(folder.string());
    session.send(json{{"id", n}, {"cmd", "resume_download"}, {"args", {{"id", id}}}}.dump());
    EXPECT_TRUE(session.reply(n++).contains("ok"));
    ASSERT_TRUE(test::wait_for([&] { return settled(session, id); })) << session.dump_lines();
    const json update = test::last_update(session, id);
    EXPECT_EQ(update["state"], "failed");
    EXPECT_EQ(update["error"], gone_text(folder));
    EXPECT_EQ(update["received"], 0);
    EXPECT_FALSE(fs::exists(folder));
  }
  EXPECT_TRUE(fs::is_empty(stick.place())) << "something was made where the stick was";

  ASSERT_TRUE(stick.mount()) << stick.why_not();
  session.send(json{{"id", n}, {"cmd", "resume_download"}, {"args", {{"id", stick_id}}}}.dump());
  ASSERT_TRUE(session.reply(n).contains("ok"));
  ASSERT_TRUE(test::wait_for([&] { return test::completed_and_hashed(session, stick_id); }, 60s))
      << session.dump_lines();
  EXPECT_TRUE(test::same_bytes(read_file(on_stick / "file.bin"), body));
  EXPECT_TRUE(test::completion_told(session, stick_id));
  session.close_input();
  EXPECT_EQ(session.wait_exit(), 0);
}

// A stick pulled out under a running download: the run ends saying that the disk is no longer
// connected, and names no path that leads nowhere as the folder's new place.
TEST_F(TdmCommandsStick, AStickPulledUnderARunIsSaidToBeDisconnected) {
  Session session(home.path());
  const fs::path folder = stick / "dl";
  const json id = start_slow(session, 1, nginx.http_url("/file.bin"), folder, 4);
  ASSERT_TRUE(id.is_string()) << id.dump();
  ASSERT_TRUE(received_some(session, id)) << session.dump_lines();
  ASSERT_EQ(test::run_command({test::require_program("umount"), "-l", stick.place().string()}), 0);
  ASSERT_TRUE(test::wait_for([&] { return settled(session, id); }, 60s)) << session.dump_lines();
  const json update = test::last_update(session, id);
  EXPECT_EQ(update["state"], "failed");
  EXPECT_EQ(update["error"],
            "la carpeta de destino " + folder.string() +
                " dejó de estar accesible durante la descarga: el disco donde está se desconectó. "
                "Conéctalo de nuevo para reanudarla, o elimina la descarga");
  session.close_input();
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(folder)) << "the closing made the folder where the stick was";
}

// Under the usual desktop limit of 1024 open files, 1,050 downloads, each into a folder of its own
// (started 50 at a time, as a user adding them in bursts), all complete; a later download then
// completes too, and after a restart every one of them is listed again.
TEST(TdmCommandsFolders, AThousandDownloadsInFoldersOfTheirOwnFitTheUsualOpenFileLimit) {
  constexpr int kDownloads = 1050;
  constexpr int kBatch = 50;
  constexpr rlim_t kOpenFileLimit = 1024;
  const auto began = std::chrono::steady_clock::now();
  test::TempDir home, root;
  const std::string small_body = test::pattern_bytes(16 * 1024, 111);
  const std::string later_body = test::pattern_bytes(4 * 1024 * 1024, 112);
  write_file(root / "small.bin", small_body);
  write_file(root / "later.bin", later_body);
  test::NginxPeer nginx(root.path());
  // Under the default folder, where the start-up finds completed downloads again.
  const fs::path downloads = home / "Downloads";
  auto folder_of = [&](int n) {
    char name[16];
    std::snprintf(name, sizeof name, "d%04d", n);
    return downloads / name;
  };

  std::vector<json> ids;
  {
    Session session(home.path(), {.open_file_limit = kOpenFileLimit});
    session.send(R"({"id":0,"cmd":"get_state"})");
    ASSERT_TRUE(session.reply(0).contains("ok")) << session.dump_lines();
    ASSERT_EQ(soft_open_file_limit(session.pid()), std::to_string(kOpenFileLimit));

    std::vector<std::string> not_completed;
    int command = 1;
    for (int first = 0; first < kDownloads; first += kBatch) {
      const int count = std::min(kBatch, kDownloads - first);
      std::vector<json> batch;
      for (int n = first; n < first + count; ++n) {
        const json id =
            start_into(session, command++, nginx.http_url("/small.bin"), folder_of(n), 1);
        if (!id.is_string()) {
          not_completed.push_back(folder_of(n).filename().string() + ": refused: " + id.dump());
          continue;
        }
        batch.push_back(id);
        ids.push_back(id);
      }
      ASSERT_TRUE(test::wait_for(
          [&] {
            for (const json& id : batch) {
              if (!settled(session, id)) return false;
            }
            return true;
          },
          60s))
          << "downloads " << first << " to " << first + count - 1 << " still under way";
      for (const json& id : batch) {
        const json update = test::last_update(session, id);
        if (update["state"] != "completed") {
          not_completed.push_back(update.value("dest_path", "") + ": " + update["state"].dump() +
                                  ": " + update["error"].dump());
        }
      }
    }
    EXPECT_TRUE(not_completed.empty())
        << not_completed.size() << " of " << kDownloads
        << " downloads did not complete; the first:\n  " << not_completed.front();

    const json later =
        start_into(session, command++, nginx.http_url("/later.bin"), downloads / "later", 4);
    ASSERT_TRUE(later.is_string()) << later.dump();
    ids.push_back(later);
    ASSERT_TRUE(test::wait_for([&] { return settled(session, later); }, 60s))
        << session.dump_lines();
    EXPECT_EQ(test::last_update(session, later).value("state", ""), "completed")
        << test::last_update(session, later).dump();
    EXPECT_TRUE(test::same_bytes(read_file(downloads / "later" / "later.bin"), later_body));
    session.close_input();
    EXPECT_EQ(session.wait_exit(), 0);
  }

  // Listed again once the start-up has found them all: it does so in the background, so the list
  // is read until it holds them all or has stopped growing for a while.
  Session session(home.path(), {.open_file_limit = kOpenFileLimit});
  std::set<std::string> listed;
  auto grew_at = std::chrono::steady_clock::now();
  for (int n = 1; listed.size() < ids.size() && std::chrono::steady_clock::now() - grew_at < 10s;
       ++n) {
    session.send(json{{"id", n}, {"cmd", "get_state"}}.dump());
    const json reply = session.reply(n);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    std::set<std::string> now;
    for (const json& view : reply["ok"]["downloads"]) {
      if (view["state"] == "completed") now.insert(view["id"].get<std::string>());
    }
    if (now.size() > listed.size()) grew_at = std::chrono::steady_clock::now();
    listed = std::move(now);
    if (listed.size() < ids.size()) std::this_thread::sleep_for(100ms);
  }
  std::size_t missing = 0;
  for (const json& id : ids) missing += listed.count(id.get<std::string>()) == 0 ? 1 : 0;
  EXPECT_EQ(missing, 0u) << "of " << ids.size()
                         << " downloads, listed completed after a restart: " << listed.size();
  session.close_input();
  EXPECT_EQ(session.wait_exit(), 0);
  std::cout << "[ took     ] "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                began)
                   .count()
            << " s for " << ids.size() << " downloads and a restart\n";
}

}  // namespace
}  // namespace tdm
