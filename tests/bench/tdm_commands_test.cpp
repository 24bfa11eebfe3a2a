// tdm-commands as its users run it: commands piped in, reply and event lines read back.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/tdm_commands_session.h"
#include "core/file_util.h"
#include "downloader/records/persisted_download.h"
#include "support/http/fault_server.h"
#include "support/http/test_helpers.h"
#include "support/net/round_robin_forwarder.h"
#include "support/peers/peers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::read_file;
using test::Session;
using test::write_file;

// Folders A and B, and a link L that leads to A, in `home`/w.
struct LinkedFolders {
  fs::path a, b, link;
};
LinkedFolders linked_folders(const fs::path& home) {
  LinkedFolders folders{home / "w" / "A", home / "w" / "B", home / "w" / "L"};
  fs::create_directories(folders.a);
  fs::create_directories(folders.b);
  fs::create_directory_symlink(folders.a, folders.link);
  return folders;
}

// Starts a download of `url` named f.bin into `folder` (as command `n`); its id, or what came.
json start_f_bin(Session& session, int n, const std::string& url, const fs::path& folder,
                 int segments) {
  session.send(json{{"id", n},
                    {"cmd", "start_download"},
                    {"args",
                     {{"meta",
                       {{"url", url},
                        {"filename", "f.bin"},
                        {"dest_dir", folder.string()},
                        {"segments", segments}}}}}}
                   .dump());
  return session.reply(n)["ok"];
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

// Started from a working folder that is not the home folder, as a desktop launcher may: the
// folders typed into the page land under the home folder, and the working folder stays empty.
TEST(TdmCommands, FoldersTypedIntoThePageLandUnderTheHomeFolder) {
  test::TempDir home, working_folder;
  test::HttpFaultServer server;
  const std::string content = test::pattern_bytes(100000, 7);
  server.put("/notes.txt", content);
  Session session(home.path(), {.working_folder = working_folder.path()});
  struct Case {
    std::string dest_dir;
    fs::path file;  // empty when the folder is refused
  };
  const Case cases[] = {
      {"~/Descargas", home / "Descargas" / "notes.txt"},
      {"~", home / "notes.txt"},
      {"rel/sub", home / "rel" / "sub" / "notes.txt"},
      {"~nadie/x", {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json meta = {{"url", server.url("/notes.txt")}, {"dest_dir", cases[i].dest_dir}};
    session.send(json{{"id", i}, {"cmd", "start_download"}, {"args", {{"meta", meta}}}}.dump());
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const json reply = session.reply(static_cast<int>(i));
    if (c.file.empty()) {
      EXPECT_EQ(reply.value("err", ""),
                "carpeta de destino no admitida: «~nadie» sería la carpeta personal de otro "
                "usuario; escribe ~/ para la tuya o una ruta absoluta")
          << reply.dump();
      continue;
    }
    ASSERT_TRUE(reply["ok"].is_string()) << c.dest_dir << ": " << reply.dump();
    ASSERT_TRUE(test::wait_for([&] { return completed_and_hashed(session, reply["ok"]); }, 60s))
        << c.dest_dir << ": " << session.dump_lines();
    EXPECT_TRUE(test::same_bytes(read_file(c.file), content)) << c.dest_dir << " -> " << c.file;
  }
  session.close_input();
  EXPECT_EQ(session.wait_exit(), 0);
  std::vector<fs::path> left;
  for (const auto& item : fs::recursive_directory_iterator(working_folder.path())) {
    left.push_back(item.path());
  }
  EXPECT_TRUE(left.empty()) << "the working folder holds " << left.front();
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
  // A date well before the answers': one that names a version of its own.
  test::set_file_date(root / "f.bin", ::time(nullptr) - 3600);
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
  ASSERT_TRUE(resume_once_restored(session, id)) << session.dump_lines();
  ASSERT_TRUE(test::wait_for([&] { return completed_and_hashed(session, id); }, 60s))
      << session.dump_lines();
  EXPECT_TRUE(test::same_bytes(read_file(target), new_body));
}

// Two mirrors behind a balancer, each with its own copy and date of the file (so each names its
// own version); the download paused, both mirrors upgraded to a build of the same size where the
// first bytes of every segment differ, the download resumed: it ends with the new build whole.
TEST(TdmCommands, APausedDownloadFromUpgradedMirrorsEndsWithTheNewBuild) {
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  const std::string first = test::pattern_bytes(kSize, 65);
  for (int segments : {1, 4}) {
    SCOPED_TRACE(std::to_string(segments) + " segments");
    // Past the mebibyte each part fetches again on resuming: the old build's bytes there stay
    // unless the upgrade is seen.
    std::string upgraded = first;
    for (int i = 0; i < segments; ++i) {
      upgraded.replace(i * (kSize / segments), 4096, test::pattern_bytes(4096, 66 + i));
    }
    test::TempDir home, mirrors[2];
    fs::create_directories(home / "Downloads");
    auto place = [&](const std::string& bytes, long age) {
      for (int i = 0; i < 2; ++i) {
        const fs::path next = mirrors[i] / "f.bin.next";
        write_file(next, bytes);
        test::set_file_date(next, ::time(nullptr) - age * (i + 1));
        fs::rename(next, mirrors[i] / "f.bin");
      }
    };
    place(first, 86400);
    test::BusyboxPeer node0(mirrors[0].path()), node1(mirrors[1].path());
    test::RoundRobinForwarder balancer({node0.port(), node1.port()},
                                       {std::nullopt, segments == 1 ? 8'000'000u : 2'000'000u});
    Session session(home.path());
    const json id = start_f_bin(session, 1, balancer.url("/f.bin"), home / "Downloads", segments);
    ASSERT_TRUE(id.is_string()) << session.dump_lines();
    const fs::path target = home / "Downloads" / "f.bin";
    auto on_disk = [&] {
      std::error_code ec;
      std::uint64_t bytes = fs::file_size(target, ec);
      if (ec) bytes = 0;
      for (int i = 0; i < segments; ++i) {
        const auto size = fs::file_size(target.string() + ".part" + std::to_string(i), ec);
        if (!ec) bytes += size;
      }
      return bytes;
    };
    ASSERT_TRUE(test::wait_for([&] { return on_disk() > kSize * 2 / 5; })) << session.dump_lines();
    session.send(json{{"id", 2}, {"cmd", "pause_download"}, {"args", {{"id", id}}}}.dump());
    ASSERT_TRUE(session.reply(2).contains("ok")) << session.dump_lines();
    ASSERT_TRUE(test::wait_for([&] {
      return last_update(session, id).value("state", "") == "paused";
    })) << session.dump_lines();
    ASSERT_LT(on_disk(), kSize) << "the download ended before the pause";

    place(upgraded, 3600);
    session.send(json{{"id", 3}, {"cmd", "resume_download"}, {"args", {{"id", id}}}}.dump());
    ASSERT_TRUE(session.reply(3).contains("ok")) << session.dump_lines();
    ASSERT_TRUE(test::wait_for([&] { return completed_and_hashed(session, id); }, 60s))
        << session.dump_lines();
    EXPECT_TRUE(test::same_bytes(read_file(target), upgraded));
  }
}

// A download is paused into a folder reached through a link; the link is then re-pointed to
// another folder, where a file of that name already lies (another download's, or the user's).
// Resuming the paused download never writes there: it fails saying why, the other file and its
// sidecar stay byte for byte, its own partial file stays where it was written (and is not hashed
// in place of the other), and removing or cancelling it deletes its own files only.
TEST(TdmCommands, AFolderLinkRepointedUnderAPausedDownloadNeverWritesOverAnothersFile) {
  struct Case {
    const char* what;
    bool other_download;  // else the user's own file
    const char* end;      // the command that ends the paused download
    bool keeps_partial;   // a cancelled one-stream download keeps its partial file, still listed
  };
  const Case cases[] = {{"another download's file, then removed", true, "remove_download", false},
                        {"the user's file, then cancelled", false, "cancel_download", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home, root;
    const std::string paused_body = test::pattern_bytes(4 * 1024 * 1024, 71);
    const std::string other_body = test::pattern_bytes(300000, 72);
    write_file(root / "x.bin", paused_body);
    write_file(root / "y.bin", other_body);
    test::NginxPeer nginx(root.path(), {.limit_rate = std::string("256k"), .tls = nullptr});
    const auto [a, b, link] = linked_folders(home.path());

    Session session(home.path());
    auto start = [&](int n, const std::string& path, const fs::path& folder) {
      return start_f_bin(session, n, nginx.http_url(path), folder, 1);
    };
    auto state_of = [&](const json& id) { return last_update(session, id).value("state", ""); };
    const json x = start(1, "/x.bin", link);
    ASSERT_TRUE(x.is_string()) << session.dump_lines();
    ASSERT_TRUE(pause_once_fetching(session, x)) << session.dump_lines();
    std::vector<fs::path> own_files;
    for (const auto& file : fs::directory_iterator(a)) own_files.push_back(file.path());
    ASSERT_FALSE(own_files.empty());

    fs::remove(link);
    fs::create_directory_symlink(b, link);
    json other;
    if (c.other_download) {
      other = start(3, "/y.bin", b);
      ASSERT_TRUE(other.is_string()) << session.dump_lines();
      ASSERT_TRUE(completion_told(session, other)) << session.dump_lines();
    } else {
      write_file(b / "f.bin", other_body);
    }
    std::map<fs::path, std::string> before;
    for (const auto& file : fs::directory_iterator(b)) before[file.path()] = read_file(file);

    session.send(json{{"id", 4}, {"cmd", "resume_download"}, {"args", {{"id", x}}}}.dump());
    ASSERT_TRUE(session.reply(4).contains("ok")) << session.dump_lines();
    ASSERT_TRUE(test::wait_for([&] { return state_of(x) == "failed"; }, 60s))
        << session.dump_lines();
    EXPECT_NE(last_update(session, x)["error"].get<std::string>().find("ahora lleva a otro lugar"),
              std::string::npos)
        << session.dump_lines();
    auto expect_untouched = [&] {
      std::map<fs::path, std::string> now;
      for (const auto& file : fs::directory_iterator(b)) now[file.path()] = read_file(file);
      EXPECT_EQ(now.size(), before.size());
      for (const auto& [path, bytes] : before) {
        EXPECT_TRUE(test::same_bytes(now[path], bytes)) << path;
      }
    };
    session.send(json{{"id", 5}, {"cmd", "rehash_download"}, {"args", {{"id", x}}}}.dump());
    EXPECT_NE(session.reply(5).value("err", "").find("ahora lleva a otro lugar"), std::string::npos)
        << session.dump_lines();
    expect_untouched();
    for (const fs::path& file : own_files) EXPECT_TRUE(fs::exists(file)) << file;

    session.send(json{{"id", 6}, {"cmd", c.end}, {"args", {{"id", x}}}}.dump());
    ASSERT_TRUE(session.reply(6).contains("ok")) << session.dump_lines();
    expect_untouched();
    for (const fs::path& file : own_files) {
      EXPECT_EQ(fs::exists(file), c.keeps_partial && file == a / "f.bin") << file;
    }
    EXPECT_FALSE(fs::exists(home / ".tovrin-downloads" / (x.get<std::string>() + ".json")));
    if (c.other_download) EXPECT_EQ(state_of(other), "completed");
    session.close_input();
    EXPECT_EQ(session.wait_exit(), 0);
    expect_untouched();
  }
}

// A download paused into a folder reached through a link, the program closed, the link re-pointed
// to a folder where a file of that name lies (the user's, with a sidecar beside it), the download
// resumed at the next start: it goes on where its own files are, and the file there, its sidecar
// and the folder stay as they were. One stream and four segments.
TEST(TdmCommands, AFolderLinkRepointedWhileTheProgramWasClosedNeverWritesOverTheFileThere) {
  // Each case's rate lets the pause come before the end, at about 1 MB/s for the whole download.
  const std::pair<int, const char*> cases[] = {{1, "1m"}, {4, "256k"}};
  for (const auto& [segments, rate] : cases) {
    SCOPED_TRACE(std::to_string(segments) + " segments");
    test::TempDir home, root;
    const std::string body = test::pattern_bytes(4 * 1024 * 1024, 81);
    const std::string users_file = test::pattern_bytes(3 * 1024 * 1024, 82);
    const std::string users_sidecar = "{\"the user's\": true}";
    write_file(root / "x.bin", body);
    test::NginxPeer nginx(root.path(), {.limit_rate = std::string(rate), .tls = nullptr});
    const auto [a, b, link] = linked_folders(home.path());

    json x;
    {
      Session session(home.path());
      x = start_f_bin(session, 1, nginx.http_url("/x.bin"), link, segments);
      ASSERT_TRUE(x.is_string()) << session.dump_lines();
      ASSERT_TRUE(pause_once_fetching(session, x)) << session.dump_lines();
      session.close_input();
      ASSERT_EQ(session.wait_exit(), 0);
    }

    fs::remove(link);
    fs::create_directory_symlink(b, link);
    write_file(b / "f.bin", users_file);
    write_file(b / "f.bin.tovrin.json", users_sidecar);

    Session session(home.path());
    ASSERT_TRUE(resume_once_restored(session, x)) << session.dump_lines();
    ASSERT_TRUE(test::wait_for([&] { return completed_and_hashed(session, x); }, 60s))
        << session.dump_lines();
    session.close_input();
    EXPECT_EQ(session.wait_exit(), 0);

    EXPECT_TRUE(test::same_bytes(read_file(a / "f.bin"), body));
    EXPECT_TRUE(test::same_bytes(read_file(b / "f.bin"), users_file));
    EXPECT_EQ(read_file(b / "f.bin.tovrin.json"), users_sidecar);
    std::vector<fs::path> in_b;
    for (const auto& file : fs::directory_iterator(b)) in_b.push_back(file.path().filename());
    EXPECT_EQ(in_b.size(), 2u) << "files in the folder the link names now";
  }
}

// The files of a folder, each with its bytes.
std::map<fs::path, std::string> files_in(const fs::path& folder) {
  std::map<fs::path, std::string> files;
  for (const auto& file : fs::directory_iterator(folder)) files[file.path()] = read_file(file);
  return files;
}

// A download runs into a folder reached through a link L -> A; while it runs, L is re-pointed to B,
// where a file of the same name lies (the user's, with a sidecar, or another download's completed
// one). Whatever then ends the run (its end, a pause, a cancel, a cancel and a removal), it goes
// on in A: B's files stay byte for byte, this download's files are in A (or gone, when it was
// cancelled or removed), and its state and record say what happened. One stream and four
// segments.
TEST(TdmCommands, AFolderLinkRepointedDuringARunLeavesTheFilesThereUntouched) {
  struct Case {
    int segments;
    const char* end;      // "end", "pause", "cancel" or "remove"
    bool other_download;  // else the user's own file
  };
  const Case cases[] = {{1, "end", false},   {4, "end", true},     {1, "pause", true},
                        {4, "pause", false}, {1, "cancel", false}, {4, "cancel", true},
                        {1, "remove", true}, {4, "remove", false}};
  const std::uint64_t held_at = 256 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.segments) + " segments, " + c.end +
                 (c.other_download ? ", another download's file" : ", the user's file"));
    test::TempDir home;
    test::HttpFaultServer server;
    const std::string body = test::pattern_bytes(4 * 1024 * 1024, 91);
    const std::string other_body = test::pattern_bytes(300000, 92);
    server.put("/x.bin", body, "\"x1\"");
    server.put("/y.bin", other_body);
    // Every answer of x.bin stops after its first bytes until released: the run is under way,
    // with bytes on disk, when the link moves.
    server.set_faults([&](const test::HttpRequestInfo& request) {
      test::HttpFault fault;
      if (request.path == "/x.bin") fault.pause_after = held_at;
      return fault;
    });
    const auto [a, b, link] = linked_folders(home.path());

    Session session(home.path());
    auto start = [&](int n, const std::string& path, const fs::path& folder, int segments) {
      return start_f_bin(session, n, server.url(path), folder, segments);
    };
    auto state_of = [&](const json& id) { return last_update(session, id).value("state", ""); };
    auto own_bytes = [&] {
      std::uint64_t bytes = size_of_file(a / "f.bin").value_or(0);
      for (int i = 0; i < 4; ++i) {
        bytes += size_of_file(a / ("f.bin.part" + std::to_string(i))).value_or(0);
      }
      return bytes;
    };
    const json x = start(1, "/x.bin", link, c.segments);
    ASSERT_TRUE(x.is_string()) << session.dump_lines();
    ASSERT_TRUE(test::wait_for([&] { return own_bytes() >= held_at; }, 60s))
        << session.dump_lines();

    // The other download completes into B before the link leads there.
    json other;
    if (c.other_download) {
      other = start(2, "/y.bin", b, 1);
      ASSERT_TRUE(other.is_string()) << session.dump_lines();
      ASSERT_TRUE(completion_told(session, other)) << session.dump_lines();
    } else {
      write_file(b / "f.bin", other_body);
      write_file(b / "f.bin.tovrin.json", "{\"the user's\": true}");
    }
    const std::map<fs::path, std::string> before = files_in(b);
    fs::remove(link);
    fs::create_directory_symlink(b, link);

    auto command = [&](int n, const char* name) {
      session.send(json{{"id", n}, {"cmd", name}, {"args", {{"id", x}}}}.dump());
      return session.reply(n);
    };
    const std::string end = c.end;
    const fs::path record = home / ".tovrin-downloads" / (x.get<std::string>() + ".json");
    if (end == "end") {
      server.set_faults([](const test::HttpRequestInfo&) { return test::HttpFault(); });
      server.release_stalls();
      ASSERT_TRUE(test::wait_for([&] { return completed_and_hashed(session, x); }, 60s))
          << session.dump_lines();
      EXPECT_TRUE(test::same_bytes(read_file(a / "f.bin"), body));
      auto sidecar = persisted_download_from_json(read_file(a / "f.bin.tovrin.json"));
      ASSERT_TRUE(sidecar) << sidecar.error();
      EXPECT_EQ(sidecar->state, "completed");
      EXPECT_EQ(sidecar->dest_path, (a / "f.bin").string());
    } else if (end == "pause") {
      ASSERT_TRUE(command(3, "pause_download").contains("ok")) << session.dump_lines();
      ASSERT_TRUE(test::wait_for([&] { return state_of(x) == "paused"; }, 60s))
          << session.dump_lines();
      EXPECT_EQ(last_update(session, x)["error"], nullptr);
      // The closing writes of the stop went to its own folder, and tell what is on disk there.
      ASSERT_TRUE(test::wait_for([&] {
        auto saved = persisted_download_from_json(read_file(a / "f.bin.tovrin.json"));
        if (!saved) return false;
        std::uint64_t counted = 0;
        for (std::uint64_t n : saved->seg_progress) counted += n;
        return counted > 0 && counted == own_bytes();
      })) << read_file(a / "f.bin.tovrin.json");
      EXPECT_TRUE(fs::exists(record));
    } else {
      ASSERT_TRUE(command(3, "cancel_download").contains("ok")) << session.dump_lines();
      ASSERT_TRUE(test::wait_for([&] { return state_of(x) == "cancelled"; }, 60s))
          << session.dump_lines();
      for (const auto& [path, bytes] : files_in(a)) {
        // A one-stream download keeps its partial file, as any cancelled one does; nothing else.
        EXPECT_TRUE(c.segments == 1 && path == a / "f.bin") << path;
      }
      EXPECT_FALSE(fs::exists(record));
      if (end == "remove") {
        // Removing it deletes what it left in its own folder.
        ASSERT_TRUE(command(4, "remove_download").contains("ok")) << session.dump_lines();
        EXPECT_TRUE(files_in(a).empty()) << files_in(a).begin()->first;
      }
    }
    server.release_stalls();
    auto expect_untouched = [&] {
      const std::map<fs::path, std::string> after = files_in(b);
      EXPECT_EQ(after.size(), before.size());
      for (const auto& [path, bytes] : before) {
        EXPECT_TRUE(test::same_bytes(after.count(path) ? after.at(path) : "(gone)", bytes)) << path;
      }
    };
    expect_untouched();
    if (c.other_download) {
      EXPECT_EQ(state_of(other), "completed");
    }
    session.close_input();
    EXPECT_EQ(session.wait_exit(), 0);
    expect_untouched();
  }
}

// A stopped one-stream download whose partial file was swapped for a link to another file (as
// another user could in a shared folder): the next run never writes through the link. The file
// the link names stays byte for byte, and the download is the served file, in a file of its own.
TEST(TdmCommands, APartialFileSwappedForALinkIsNeverWrittenThrough) {
  test::TempDir home, root;
  const std::string body = test::pattern_bytes(4 * 1024 * 1024, 93);
  const std::string victim = test::pattern_bytes(3 * 1024 * 1024, 94);
  write_file(root / "x.bin", body);
  write_file(home / "victim.bin", victim);
  test::NginxPeer nginx(root.path(), {.limit_rate = std::string("1m"), .tls = nullptr});
  Session session(home.path());
  session.send(json{{"id", 1},
                    {"cmd", "start_download"},
                    {"args", {{"meta", {{"url", nginx.http_url("/x.bin")}, {"segments", 1}}}}}}
                   .dump());
  const json x = session.reply(1)["ok"];
  ASSERT_TRUE(x.is_string()) << session.dump_lines();
  ASSERT_TRUE(pause_once_fetching(session, x)) << session.dump_lines();

  const fs::path file = home / "Downloads" / "x.bin";
  fs::remove(file);
  fs::create_symlink(home / "victim.bin", file);
  session.send(json{{"id", 3}, {"cmd", "resume_download"}, {"args", {{"id", x}}}}.dump());
  ASSERT_TRUE(session.reply(3).contains("ok")) << session.dump_lines();
  ASSERT_TRUE(test::wait_for([&] { return completed_and_hashed(session, x); }, 60s))
      << session.dump_lines();
  session.close_input();
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_TRUE(test::same_bytes(read_file(home / "victim.bin"), victim));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_TRUE(test::same_bytes(read_file(file), body));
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
