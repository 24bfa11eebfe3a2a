// One destination, one download: a listed download keeps its name whatever its state, new names
// avoid every file on disk, and clean-ups, restores and hashing touch only a download's own files.
#include "downloader/manager/ownership.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "downloader/manager/add_download.h"
#include "downloader/manager/restore.h"
#include "downloader/manager/startup.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/persisted_download.h"
#include "downloader/transfer/file_digest.h"
#include "downloader/transfer/network_interfaces.h"
#include "downloader/transfer/part_files.h"
#include "support/command_fixture.h"
#include "support/entry_fixture.h"
#include "support/ftp/peer.h"
#include "support/peers/peers.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using nlohmann::json;
using test::read_file;
using test::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Files an HTTP peer serves, world-readable as nginx's workers need them.
void publish(const fs::path& root, const std::string& relative, const std::string& content) {
  const fs::path path = root / relative;
  fs::create_directories(path.parent_path());
  for (fs::path folder = path.parent_path(); folder != root; folder = folder.parent_path()) {
    fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  write_file(path, content);
  fs::permissions(path, fs::perms::others_read, fs::perm_options::add);
}

// Whether the file holds exactly `bytes`; tells its size when it does not.
::testing::AssertionResult holds(const fs::path& path, const std::string& bytes) {
  const std::string content = read_file(path);
  if (content == bytes) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << path << " holds " << content.size() << " other bytes instead of the " << bytes.size()
         << " expected";
}

class OwnershipTest : public test::CommandTableTest {
 protected:
  std::string start(const std::string& url, const fs::path& folder,
                    const std::string& filename = "") {
    json meta = {{"url", url}, {"dest_dir", folder.string()}};
    if (!filename.empty()) meta["filename"] = filename;
    json id = ok("start_download", {{"meta", meta}});
    return id.is_string() ? id.get<std::string>() : "";
  }
  std::string start_with(const json& meta) {
    json id = ok("start_download", {{"meta", meta}});
    return id.is_string() ? id.get<std::string>() : "";
  }
  // A completed download "d1" of "f.bin" in `folder`, listed and owning its destination.
  void list_completed(const fs::path& folder) {
    auto e = test::make_entry(manager->data_dir, folder, "d1", "f.bin");
    e->state.set(DownloadState::completed);
    ASSERT_TRUE(
        claim_destination(*manager->reserved_paths.lock(), prepare_claim(e->dest_path), e->id));
    manager->downloads.lock()->insert_or_assign(e->id, e);
  }
  fs::path dest_of(const std::string& id) {
    auto e = entry(id);
    return e ? e->dest_path : fs::path();
  }
  // The sidecar at `dest` tells of download `id`, ended as `state`.
  void expect_sidecar(const fs::path& dest, const std::string& id, const std::string& state) {
    ASSERT_TRUE(fs::exists(sidecar_path(dest))) << dest;
    Result<PersistedDownload> record = persisted_download_from_json(read_file(sidecar_path(dest)));
    ASSERT_TRUE(record) << dest;
    EXPECT_EQ(record->id, id) << dest;
    EXPECT_EQ(record->state, state) << dest;
  }
  // What a fresh start of the program on the same home lists, as `get_state` gives it.
  json listed_after_restart() {
    CommandTable fresh(start_manager(home.path()), sink);
    fresh.on_setup();
    test::ReplySlot slot;
    EXPECT_TRUE(fresh.route_command("get_state", "{}", slot.reply()));
    Result<std::string> state = slot.wait("get_state after a restart");
    return state ? json::parse(*state)["downloads"] : json::array();
  }
  static json view_in(const json& views, const std::string& id) {
    for (const json& view : views) {
      if (view["id"] == id) return view;
    }
    return nullptr;
  }
};

// A failed or cancelled download stays listed, and keeps its name: a later download of the same
// name goes elsewhere, and nothing done to the old one reaches the new one's files.
TEST_F(OwnershipTest, AnEndedDownloadKeepsItsNameWhateverIsDoneToIt) {
  enum class Then { remove, clear, resume, rehash, exit_save };
  struct Case {
    const char* what;
    bool cancel_first;
    Then then;
  };
  const Case cases[] = {
      {"remove the failed one", false, Then::remove},
      {"remove the cancelled one", true, Then::remove},
      {"clear the finished ones", false, Then::clear},
      {"resume the failed one once its URL answers", false, Then::resume},
      {"resume the cancelled one once its URL answers", true, Then::resume},
      {"rehash the failed one", false, Then::rehash},
      {"save at exit", true, Then::exit_save},
      {"save at exit with a failed one", false, Then::exit_save},
  };
  test::TempDir root;
  const std::string served = test::pattern_bytes(300 * 1024, 3);
  const std::string later = test::pattern_bytes(200 * 1024, 9);
  publish(root.path(), "ok/x.bin", served);
  test::NginxPeer nginx(root.path());

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string late = "late" + std::to_string(n) + "/x.bin";
    const fs::path folder = downloads_dir() / ("case" + std::to_string(n++));
    const std::string first = start(nginx.http_url("/" + late), folder);
    expect_state(first, "failed");
    expect_idle(first);
    if (c.cancel_first) {
      ok("cancel_download", {{"id", first}});
      expect_state(first, "cancelled");
    }
    const std::string second = start(nginx.http_url("/ok/x.bin"), folder);
    expect_state(second, "completed");
    expect_idle(second);
    const fs::path taken = dest_of(second);
    EXPECT_NE(dest_of(first), taken) << "two listed downloads on one path";

    switch (c.then) {
      case Then::remove:
        ok("remove_download", {{"id", first}});
        break;
      case Then::clear:
        ok("clear_finished");
        break;
      case Then::resume:
        publish(root.path(), late, later);
        ok("resume_download", {{"id", first}});
        expect_state(first, "completed");
        expect_idle(first);
        EXPECT_EQ(read_file(dest_of(first)), later);
        break;
      case Then::rehash:
        static_cast<void>(call("rehash_download", {{"id", first}}));
        break;
      case Then::exit_save:
        table.on_exit_event();
        break;
    }
    EXPECT_EQ(read_file(taken), served);
    if (c.then != Then::clear) {
      EXPECT_EQ(state_of(second), "completed");
      expect_sidecar(taken, second, "completed");
    }
  }
}

// A new download never starts from files it did not write: part files and sidecars on disk take
// a name as much as a file does, and a folder's own name is compared in one form.
TEST_F(OwnershipTest, ANewNameAvoidsEveryFileOnDisk) {
  struct Case {
    const char* what;
    std::vector<std::string> on_disk;  // relative to the case's folder
    std::string subfolder;
    std::string filename;
    std::vector<std::string> chosen;  // one download each, added one after the other
  };
  const Case cases[] = {
      {"a stray first part", {"x.bin.part0"}, "", "x.bin", {"x (1).bin"}},
      {"a stray later part", {"x.bin.part15"}, "", "x.bin", {"x (1).bin"}},
      {"a stray sidecar", {"x.bin.tovrin.json"}, "", "x.bin", {"x (1).bin"}},
      {"parts of two names", {"x.bin.part2", "x (1).bin.part0"}, "", "x.bin", {"x (2).bin"}},
      {"named like its folder", {}, "report", "report", {"report", "report (1)"}},
  };
  test::TempDir root;
  const std::string served = test::pattern_bytes(256 * 1024, 5);
  publish(root.path(), "ok/x.bin", served);
  test::NginxPeer nginx(root.path());

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = downloads_dir() / ("case" + std::to_string(n++)) / c.subfolder;
    fs::create_directories(folder);
    for (const std::string& name : c.on_disk) write_file(folder / name, "stray");
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.chosen.size(); ++i) {
      ids.push_back(start(nginx.http_url("/ok/x.bin"), folder, c.filename));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(dest_of(ids[i]), folder / c.chosen[i]);
      expect_state(ids[i], "completed");
      expect_idle(ids[i]);
      EXPECT_EQ(read_file(dest_of(ids[i])), served);
    }
    for (const std::string& name : c.on_disk) EXPECT_EQ(read_file(folder / name), "stray") << name;
  }
}

// The reserved set and the free check compare one form of a path.
TEST(DestinationKey, OneFormForTheReservedSetAndTheFreeCheck) {
  struct Case {
    std::string owned;
    std::string probed;
    bool free;
  };
  const Case cases[] = {
      {"/dl/report/report", "/dl/report/report", false},
      {"/dl/report/report", "/dl/report", false},
      {"/dl/a/../x.bin", "/dl/x.bin", false},
      {"/dl/./x.bin", "/dl/x.bin", false},
      {"/dl/x.bin", "/dl/x (1).bin", true},
  };
  for (const Case& c : cases) {
    DestinationClaims reserved;
    ASSERT_TRUE(claim_destination(reserved, c.owned, "owner"));
    EXPECT_EQ(is_path_free(reserved, c.probed), c.free) << c.owned << " / " << c.probed;
    EXPECT_EQ(claim_destination(reserved, c.probed, "other"), c.free) << c.owned;
    if (!c.free) {
      EXPECT_TRUE(claim_destination(reserved, c.probed, "owner")) << "its own again";
    }
  }
}

// A folder is compared as the one it really is: through a link, and through a link to folders
// not made yet, one file has one key.
TEST(DestinationKey, AFolderIsTheOneItReallyNames) {
  test::TempDir top;
  fs::create_directories(top / "real");
  fs::create_directory_symlink(top / "real", top / "link");
  struct Case {
    fs::path owned;
    fs::path probed;
    bool free;
  };
  const Case cases[] = {
      {top / "real" / "x.bin", top / "link" / "x.bin", false},
      {top / "link" / "x.bin", top / "real" / "x.bin", false},
      {top / "link" / "new" / "sub" / "x.bin", top / "real" / "new" / "sub" / "x.bin", false},
      {top / "real" / "x.bin", top / "link" / ".." / "real" / "x.bin", false},
      {top / "real" / "x.bin", top / "link" / ".." / "x.bin", true},
      {top / "real" / "x.bin", top / "link" / "y.bin", true},
  };
  for (const Case& c : cases) {
    DestinationClaims reserved;
    ASSERT_TRUE(claim_destination(reserved, c.owned, "owner"));
    EXPECT_EQ(is_path_free(reserved, c.probed), c.free) << c.owned << " / " << c.probed;
  }
}

// A name is free only when none of its files is a file of a listed download, whichever of the
// two the file belongs to.
TEST(FreeName, NoneOfItsFilesIsAListedDownloadsFile) {
  struct Case {
    std::string listed;
    std::string probed;
    std::uint64_t parts;
    bool free;
  };
  const Case cases[] = {
      {"m10.bin", "m10.bin.tovrin.json", 16, false},
      {"m10.bin", "m10.bin.tovrin.json.tmp", 16, false},
      {"m10.bin", "m10.bin.part0", 16, false},
      {"m10.bin", "m10.bin.part3", 16, false},
      {"m10.bin", "m10.bin.part40", 16, false},
      {"r.bin.part1", "r.bin", 16, false},
      {"r.bin.part15", "r.bin", 16, false},
      {"r.bin.part16", "r.bin", 16, true},
      {"r.bin.part16", "r.bin", 20, false},
      {"r.bin.tovrin.json", "r.bin", 16, false},
      {"r.bin.tovrin.json.tmp", "r.bin", 16, false},
      {"m10.bin", "m10.bin.part03", 16, true},
      {"m10.bin", "m10.bin.partx", 16, true},
      {"m10.bin", "m10.bin.part", 16, true},
      {"m10.bin", "m10.bin.json", 16, true},
      {"m10.bin", "m10 (1).bin", 16, true},
      {"m10.bin.part2", "m10.bin.part2.part0", 16, false},
  };
  test::TempDir folder;
  for (const Case& c : cases) {
    DestinationClaims reserved;
    ASSERT_TRUE(claim_destination(reserved, folder / c.listed, "listed"));
    EXPECT_EQ(is_destination_free(reserved, folder / c.probed, c.parts), c.free)
        << c.listed << " listed, " << c.probed << " probed with " << c.parts << " parts";
  }
}

// Restoring gives each path one owner (the oldest record keeps it) and judges sidecars by the
// real folders they lie in.
TEST_F(OwnershipTest, RestoreGivesEachPathOneOwner) {
  const fs::path elsewhere = home / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(downloads_dir());
  fs::create_directory_symlink(elsewhere, downloads_dir() / "link");
  const std::string a = "1a4f9b3e-0c1d-4e2f-8a3b-000000000001";
  const std::string b = "2b4f9b3e-0c1d-4e2f-8a3b-000000000002";
  const std::string c = "3c4f9b3e-0c1d-4e2f-8a3b-000000000003";
  auto completed = [](const std::string& id, const fs::path& dest) {
    PersistedDownload r = test::paused_record(id, "https://h/" + id, dest);
    r.state = "completed";
    r.total = 4;
    return r;
  };

  struct Case {
    const char* what;
    std::vector<PersistedDownload> records;
    std::vector<PersistedDownload> sidecars;  // written at their own destinations
    std::vector<std::string> restored;
    std::vector<std::string> skipped;
  };
  const fs::path shared = downloads_dir() / "shared.bin";
  PersistedDownload newer = test::paused_record(a, "https://h/a", shared, 1, 1700000900);
  PersistedDownload older = test::paused_record(b, "https://h/b", shared, 1, 1700000100);
  const Case cases[] = {
      {"two records naming one path", {newer, older}, {}, {b}, {a}},
      {"a record and another download's sidecar on one path",
       {older},
       {completed(c, shared)},
       {b},
       {c}},
      {"sidecars in a folder reached through a link",
       {},
       {completed(a, elsewhere / "real.bin"), completed(b, downloads_dir() / "link" / "via.bin")},
       {a, b},
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    manager->downloads.lock()->clear();
    manager->reserved_paths.lock()->clear();
    fs::remove_all(manager->data_dir);
    for (const PersistedDownload& r : k.records) write_record(r);
    for (const PersistedDownload& r : k.sidecars) {
      write_file(r.dest_path, "data");
      write_file(sidecar_path(r.dest_path), persisted_download_to_json(r));
    }
    std::ostringstream log;
    restore_and_auto_resume(sink, manager, AutoResumeOptions{.log = &log});
    restore_sidecars(sink, manager, &log);
    for (const std::string& id : k.restored) EXPECT_NE(entry(id), nullptr) << id;
    EXPECT_EQ(manager->downloads.lock()->size(), k.restored.size());
    for (const std::string& id : k.skipped) {
      EXPECT_NE(log.str().find("[restore] " + id + ": "), std::string::npos) << log.str();
    }
    if (k.skipped.empty()) {
      EXPECT_EQ(log.str(), "");
    }
    for (const PersistedDownload& r : k.sidecars) {
      fs::remove(r.dest_path);
      fs::remove(sidecar_path(r.dest_path));
    }
  }
}

// Switching a multi-interface download to one interface joins the parts the run really cut: a
// resource under segments x 1 MiB is cut into fewer, larger parts.
TEST_F(OwnershipTest, InterfaceChangeJoinsThePartsTheRunCut) {
  struct Case {
    const char* what;
    std::uint64_t total;
    std::uint64_t segments;
    std::vector<std::uint64_t> parts;  // sizes on disk, in order
    std::uint64_t kept;                // bytes the destination holds afterwards
  };
  const std::vector<InterfaceInfo> machine = enumerate_interfaces();
  ASSERT_FALSE(machine.empty());
  const std::string one = machine.front().name;
  const Case cases[] = {
      {"12 MiB in 16 segments: twelve parts of 1 MiB",
       12 * kMiB,
       16,
       {kMiB, kMiB, kMiB, kMiB, kMiB, 600 * 1024},
       5 * kMiB + 600 * 1024},
      {"3 MiB in 16 segments, all in", 3 * kMiB, 16, {kMiB, kMiB, kMiB}, 3 * kMiB},
      {"8 MiB in 4 segments", 8 * kMiB, 4, {2 * kMiB, kMiB}, 3 * kMiB},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "d" + std::to_string(n++);
    auto e = test::make_entry(manager->data_dir, downloads_dir() / id, id);
    e->segments = c.segments;
    e->bound_ifaces.set(std::vector<std::string>{one, one + "-other"});
    e->state.set(DownloadState::paused);
    e->progress->total.set(c.total);
    std::string expected;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      const std::string bytes = test::pattern_bytes(c.parts[i], static_cast<unsigned>(i + 1));
      write_file(part_path(e->dest_path, i), bytes);
      expected += bytes;
    }
    list_entry(e);

    ok("set_download_interfaces", {{"id", id}, {"interfaces", {one}}});
    EXPECT_TRUE(read_file(e->dest_path) == expected.substr(0, c.kept))
        << "kept " << read_file(e->dest_path).size() << " bytes of " << c.kept;
  }
}

// A download whose whole file came and failed only on its digest keeps that file when it is
// cancelled, whichever engine fetched it.
TEST_F(OwnershipTest, CancelKeepsACompletelyDownloadedFile) {
  std::string error;
  bool missing = false;
  std::unique_ptr<test::FtpPeer> ftp = test::FtpPeer::start(&error, &missing);
  if (!ftp && missing) GTEST_SKIP() << error;
  ASSERT_TRUE(ftp) << error;
  test::TempDir root;
  const std::string content = test::pattern_bytes(200 * 1024, 7);
  publish(root.path(), "whole.bin", content);
  test::NginxPeer nginx(root.path());
  write_file(ftp->root() / "whole.bin", content);
  fs::permissions(ftp->root() / "whole.bin", fs::perms::others_read, fs::perm_options::add);

  const std::pair<const char*, std::string> cases[] = {
      {"http", nginx.http_url("/whole.bin")},
      {"ftp", ftp->url("ftp", "/whole.bin")},
  };
  for (const auto& [what, url] : cases) {
    SCOPED_TRACE(what);
    json id = ok("start_download", {{"meta",
                                     {{"url", url},
                                      {"dest_dir", (downloads_dir() / what).string()},
                                      {"expected_sha256", std::string(64, 'a')}}}});
    ASSERT_TRUE(id.is_string());
    expect_state(id, "failed");
    expect_idle(id);
    ok("cancel_download", {{"id", id}});
    expect_state(id, "cancelled");
    EXPECT_EQ(read_file(dest_of(id)), content);
  }
}

// Hashing reads regular files only; anything else at the destination is refused at once.
TEST_F(OwnershipTest, RehashRefusesWhatIsNotAFile) {
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
    std::string error;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "lo que hay en disco no es un archivo"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       "lo que hay en disco no es un archivo"},
      {"nothing", [](const fs::path&) {},
       "no se pudo leer el archivo en disco (¿fue movido o eliminado?)"},
  };
  test::TempDir root;
  publish(root.path(), "h.bin", "hash me");
  test::NginxPeer nginx(root.path());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id =
        start(nginx.http_url("/h.bin"), downloads_dir() / ("case" + std::to_string(n++)));
    expect_state(id, "completed");
    expect_idle(id);
    fs::remove(dest_of(id));
    c.make(dest_of(id));
    EXPECT_EQ(err("rehash_download", {{"id", id}}), c.error);
  }
}

// A folder reached through a link is the folder it names: a download there cannot take the name
// of one listed in the real folder, and removing either leaves the other's files.
TEST_F(OwnershipTest, AFolderReachedThroughALinkIsThatFolder) {
  test::TempDir root;
  const std::string served = test::pattern_bytes(4 * kMiB + 1234, 4);
  publish(root.path(), "ok/s.bin", served);
  test::NginxPeer nginx(root.path());
  fs::create_directories(downloads_dir());
  const fs::path link = home / "Descargas";
  fs::create_directory_symlink(downloads_dir(), link);

  const std::string a =
      start_with({{"url", nginx.http_url("/late/s.bin")}, {"filename", "s.bin"}, {"segments", 4}});
  expect_state(a, "failed");
  expect_idle(a);
  ok("cancel_download", {{"id", a}});
  expect_state(a, "cancelled");

  const std::string b = start_with({{"url", nginx.http_url("/ok/s.bin")},
                                    {"filename", "s.bin"},
                                    {"dest_dir", link.string()},
                                    {"segments", 4}});
  EXPECT_EQ(dest_of(b), link / "s (1).bin");
  expect_state(b, "completed");
  expect_idle(b);

  ok("remove_download", {{"id", a}});
  EXPECT_TRUE(fs::is_directory(downloads_dir()));
  EXPECT_TRUE(holds(downloads_dir() / "s (1).bin", served));
  expect_sidecar(downloads_dir() / "s (1).bin", b, "completed");
  EXPECT_EQ(view_of(b)["state"], "completed");

  const json listed = listed_after_restart();
  EXPECT_EQ(listed.size(), 1u) << listed.dump();
  const json again = view_in(listed, b);
  ASSERT_TRUE(again.is_object()) << listed.dump();
  EXPECT_EQ(again["state"], "completed");
  EXPECT_EQ(again["filename"], "s (1).bin");
}

// A download claimed through a link L -> A; then L or A changes. A run is refused saying what
// became of the folder, naming each place once, and where the download's files still are (or that
// their folder is gone); the files a clean-up reaches are those in A whatever L leads to.
TEST(MovedFolder, TheRefusalSaysWhatBecameOfTheFolder) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& link, const fs::path& other)> change;
    std::string says;  // what the message tells of L; "{other}" stands for B, "{files}" for A
    bool files_gone = false;
  };
  const Case cases[] = {
      {"re-pointed",
       [](const fs::path& link, const fs::path& other) {
         fs::remove(link);
         fs::create_directory_symlink(other, link);
       },
       "ahora lleva a otro lugar ({other})"},
      {"deleted", [](const fs::path& link, const fs::path&) { fs::remove(link); }, "ya no existe"},
      {"replaced by a folder",
       [](const fs::path& link, const fs::path&) {
         fs::remove(link);
         fs::create_directory(link);
       },
       "ya no es la carpeta donde están sus archivos"},
      {"its target deleted",
       [](const fs::path& link, const fs::path&) { fs::remove_all(fs::read_symlink(link)); },
       "lleva a {files}, que ya no existe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    const fs::path a = home / "A", b = home / "B", link = home / "L";
    fs::create_directories(a);
    fs::create_directories(b);
    fs::create_directory_symlink(a, link);
    auto manager = test::make_manager(home.path());
    auto e = test::make_entry(manager->data_dir, link, "d1", "f.bin");
    ASSERT_TRUE(
        claim_destination(*manager->reserved_paths.lock(), prepare_claim(e->dest_path), e->id));
    ASSERT_EQ(refused_destination(*manager, *e), std::nullopt);
    Result<ClaimedFiles> before = files_for_run(*manager, *e);
    ASSERT_TRUE(before) << before.error();

    c.change(link, b);
    std::string says = c.says;
    if (const std::size_t at = says.find("{other}"); at != std::string::npos) {
      says.replace(at, 7, b.string());
    }
    if (const std::size_t at = says.find("{files}"); at != std::string::npos) {
      says.replace(at, 7, a.string());
    }
    const std::string where =
        c.files_gone
            ? "La carpeta donde estaban sus archivos, " + a.string() +
                  ", ya no existe: vuelve a crearla para descargarla de nuevo, o elimina "
                  "la descarga"
            : "Sus archivos siguen en " + a.string() +
                  ": devuelve la carpeta a ese lugar para reanudarla, o elimina la descarga";
    const std::string expected =
        "la carpeta de destino " + link.string() + " " + says +
        "; la descarga no escribe allí para no sobrescribir archivos que no son suyos. " + where;
    EXPECT_EQ(refused_destination(*manager, *e).value_or(""), expected);
    Result<ClaimedFiles> run = files_for_run(*manager, *e);
    EXPECT_FALSE(run);
    if (!run) {
      EXPECT_EQ(run.error(), expected);
    }
    if (c.files_gone) continue;
    // The files a clean-up reaches are still those in A.
    write_file(a / "f.bin.part0", "own");
    remove_unfinished_files(*manager, *e);
    EXPECT_FALSE(fs::exists(a / "f.bin.part0"));
  }
}

// The card's actions on a completed download claimed through a link L -> A: while L leads there,
// comparing reads A's file; once L leads to B, which holds another file of the same name, a rehash,
// a comparison and showing the folder are all refused in the same words, and B's file is never
// taken for the download's.
TEST_F(OwnershipTest, CardActionsThroughARePointedLinkActOnTheClaimedFiles) {
  const fs::path a = home / "A", b = home / "B", link = home / "L";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directory_symlink(a, link);
  write_file(a / "f.bin", "the download");
  write_file(b / "f.bin", "someone else's");
  write_file(home / "copy.bin", "the download");
  list_completed(link);
  const json same = {{"a", (link / "f.bin").string()}, {"b", (home / "copy.bin").string()}};
  const json before = ok("compare_files", same);
  EXPECT_EQ(before["identical"], true);
  EXPECT_EQ(before["a_path"], (link / "f.bin").string());

  fs::remove(link);
  fs::create_directory_symlink(b, link);
  const std::optional<std::string> refusal = refused_destination(*manager, *entry("d1"));
  ASSERT_TRUE(refusal);
  // Nothing is written or resumed for a finished download: the words say where its file is.
  EXPECT_EQ(*refusal, "la carpeta de destino " + link.string() + " ahora lleva a otro lugar (" +
                          b.string() + "); el archivo de la descarga no está allí. Sigue en " +
                          a.string() +
                          ": haz que la carpeta de destino vuelva a llevar a ese lugar, o elimina "
                          "la descarga");
  EXPECT_EQ(err("rehash_download", {{"id", "d1"}}), *refusal);
  EXPECT_EQ(err("compare_files", same), *refusal);
  EXPECT_EQ(err("compare_files",
                {{"a", (home / "copy.bin").string()}, {"b", " " + (link / "f.bin").string()}}),
            *refusal);
  EXPECT_EQ(err("reveal_in_finder", {{"id", "d1"}}), *refusal);
}

// The card's actions on a completed download whose folder was renamed (or is on a disk that is
// out): a rehash, a comparison and showing the folder all say what became of the folder, and
// nothing is made or opened at its place.
TEST_F(OwnershipTest, CardActionsOnAFinishedDownloadWhoseFolderWentSaySo) {
  const fs::path folder = home / "D";
  fs::create_directories(folder);
  write_file(folder / "f.bin", "the download");
  write_file(home / "copy.bin", "the download");
  list_completed(folder);
  fs::rename(folder, home / "D-renamed");

  const std::string gone =
      "la carpeta de destino " + folder.string() +
      " ya no está en su lugar: se movió, se eliminó o está en un disco que no está conectado, y "
      "con ella el archivo descargado. Devuélvela a su lugar o conecta el disco para volver a "
      "usarlo desde aquí, o elimina la descarga";
  EXPECT_EQ(err("rehash_download", {{"id", "d1"}}), gone);
  EXPECT_EQ(err("compare_files",
                {{"a", (folder / "f.bin").string()}, {"b", (home / "copy.bin").string()}}),
            gone);
  EXPECT_EQ(err("reveal_in_finder", {{"id", "d1"}}), gone);
  EXPECT_FALSE(fs::exists(folder));
}

// A name that is another listed download's sidecar or part file, or whose own sidecar or part
// files are another's file, is not free: each download keeps its own bytes, through resumes and
// removals of the other.
TEST_F(OwnershipTest, ANameIsNotAnotherDownloadsSidecarOrPartFile) {
  struct Case {
    const char* what;
    std::string first;   // listed first, cancelled before the second is added
    std::string second;  // requested
    std::string chosen;  // what the second gets
  };
  const Case cases[] = {
      {"named like the other's sidecar", "m10.bin", "m10.bin.tovrin.json",
       "m10.bin.tovrin (1).json"},
      {"named like the other's sidecar being written", "m10.bin", "m10.bin.tovrin.json.tmp",
       "m10.bin.tovrin.json (1).tmp"},
      {"named like the other's part file", "m10.bin", "m10.bin.part2", "m10.bin (1).part2"},
      {"its part file is the other's file", "r.bin.part1", "r.bin", "r (1).bin"},
      {"its sidecar is the other's file", "r.bin.tovrin.json", "r.bin", "r (1).bin"},
  };
  test::TempDir root;
  const std::string served = test::pattern_bytes(4 * kMiB + 77, 6);
  const std::string later = test::pattern_bytes(4 * kMiB + 5, 8);
  publish(root.path(), "ok/x.bin", served);
  test::NginxPeer nginx(root.path());

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string late = "late" + std::to_string(n) + "/x.bin";
    const fs::path folder = downloads_dir() / ("case" + std::to_string(n++));
    const std::string first = start_with({{"url", nginx.http_url("/" + late)},
                                          {"dest_dir", folder.string()},
                                          {"filename", c.first},
                                          {"segments", 4}});
    expect_state(first, "failed");
    expect_idle(first);
    ok("cancel_download", {{"id", first}});
    expect_state(first, "cancelled");

    const std::string second = start_with({{"url", nginx.http_url("/ok/x.bin")},
                                           {"dest_dir", folder.string()},
                                           {"filename", c.second},
                                           {"segments", 4}});
    EXPECT_EQ(dest_of(second), folder / c.chosen);
    expect_state(second, "completed");
    expect_idle(second);

    publish(root.path(), late, later);
    ok("resume_download", {{"id", first}});
    expect_state(first, "completed");
    expect_idle(first);
    EXPECT_EQ(dest_of(first), folder / c.first);
    EXPECT_TRUE(holds(folder / c.first, later));
    EXPECT_TRUE(holds(dest_of(second), served));
    expect_sidecar(dest_of(first), first, "completed");
    expect_sidecar(dest_of(second), second, "completed");

    // Removing a completed download deletes its sidecar and part files and keeps its file.
    const fs::path second_dest = dest_of(second);
    ok("remove_download", {{"id", first}});
    EXPECT_TRUE(holds(second_dest, served));
    expect_sidecar(second_dest, second, "completed");
    ok("remove_download", {{"id", second}});
    EXPECT_TRUE(holds(folder / c.first, later));
  }
}

// Two such names started together: whichever is chosen first, the other avoids its files.
TEST_F(OwnershipTest, NamesStartedTogetherNeverShareAFile) {
  test::TempDir root;
  const std::string one = test::pattern_bytes(4 * kMiB + 11, 1);
  const std::string two = test::pattern_bytes(3 * kMiB + 13, 2);
  publish(root.path(), "one.bin", one);
  publish(root.path(), "two.bin", two);
  test::NginxPeer nginx(root.path());
  const fs::path folder = downloads_dir() / "together";
  for (const std::string& second : {"m10.bin.tovrin.json", "m10.bin.part1"}) {
    SCOPED_TRACE(second);
    fs::remove_all(folder);
    auto a = route("start_download", {{"meta",
                                       {{"url", nginx.http_url("/one.bin")},
                                        {"dest_dir", folder.string()},
                                        {"filename", "m10.bin"},
                                        {"segments", 4}}}});
    auto b = route("start_download", {{"meta",
                                       {{"url", nginx.http_url("/two.bin")},
                                        {"dest_dir", folder.string()},
                                        {"filename", second},
                                        {"segments", 4}}}});
    Result<std::string> id_a = a->wait("first start");
    Result<std::string> id_b = b->wait("second start");
    ASSERT_TRUE(id_a && id_b);
    const std::string first = json::parse(*id_a);
    const std::string other = json::parse(*id_b);
    expect_state(first, "completed");
    expect_state(other, "completed");
    expect_idle(first);
    expect_idle(other);
    EXPECT_TRUE(holds(dest_of(first), one));
    EXPECT_TRUE(holds(dest_of(other), two));
    expect_sidecar(dest_of(first), first, "completed");
    expect_sidecar(dest_of(other), other, "completed");
    ok("remove_download", {{"id", first}});
    ok("remove_download", {{"id", other}});
  }
}

// A name too long for the files beside it is shortened when the download is added, keeping its
// extension and whole characters, so that its sidecar and part files fit too: the download
// completes with its sidecar and is listed under that name again after a restart.
TEST_F(OwnershipTest, ALongNameLeavesRoomForTheFilesBesideIt) {
  struct Case {
    const char* what;
    std::string requested;
    std::string listed;
  };
  auto times = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const Case cases[] = {
      {"239 bytes are left as they are", times("a", 235) + ".bin", times("a", 235) + ".bin"},
      {"240 bytes", times("b", 236) + ".bin", times("b", 235) + ".bin"},
      {"250 bytes", times("c", 246) + ".bin", times("c", 235) + ".bin"},
      {"the same 250 bytes again take a number", times("c", 246) + ".bin",
       times("c", 231) + " (1).bin"},
      {"255 bytes", times("d", 251) + ".bin", times("d", 235) + ".bin"},
      {"two-byte characters across the cut", times("é", 124) + ".bin", times("é", 117) + ".bin"},
      {"three-byte characters across the cut", "x" + times("€", 82) + ".iso",
       "x" + times("€", 78) + ".iso"},
      {"four-byte characters across the cut", times("😀", 62) + ".bin", times("😀", 58) + ".bin"},
  };
  test::TempDir root;
  const std::string served = test::pattern_bytes(4 * kMiB + 99, 3);
  publish(root.path(), "long.bin", served);
  test::NginxPeer nginx(root.path());

  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(start_with(
        {{"url", nginx.http_url("/long.bin")}, {"filename", c.requested}, {"segments", 16}}));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    expect_state(ids[i], "completed");
    expect_idle(ids[i]);
    const json view = view_of(ids[i]);
    EXPECT_EQ(view["filename"], c.listed);
    EXPECT_EQ(dest_of(ids[i]), downloads_dir() / c.listed);
    EXPECT_TRUE(holds(downloads_dir() / c.listed, served));
    expect_sidecar(downloads_dir() / c.listed, ids[i], "completed");
  }

  const json listed = listed_after_restart();
  EXPECT_EQ(listed.size(), ids.size()) << listed.dump();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const json again = view_in(listed, ids[i]);
    ASSERT_TRUE(again.is_object());
    EXPECT_EQ(again["filename"], cases[i].listed);
    EXPECT_EQ(again["state"], "completed");
  }
}

}  // namespace
}  // namespace tdm
