/*
 * Runs the history functions against the fixture's manager: listing lines, writing them as JSON,
 * removing one and starting a download again from one. The tests put lines straight into
 * manager->history, call one function, then compare what it returns with what is left in memory,
 * in history.json or in manager->downloads. Lists are mostly compared through their ids, so those
 * checks are about order and membership, while the redownload tests also follow the new entry and
 * its file on disk.
 */
#include "downloader/manager/history_commands.h"

#include <gtest/gtest.h>

#include "downloader/manager/settings_commands.h"
#include "downloader/records/history_entry.h"
#include "support/manager_fixture.h"
#include "support/peers/peers.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using test::read_file;
using test::write_file;

HistoryEntry line(const std::string& id, std::uint64_t created_at) {
  HistoryEntry h;
  h.id = id;
  h.url = "https://example.test/" + id;
  h.filename = id;
  h.dest_path = "/tmp/" + id;
  h.segments = 1;
  h.created_at = created_at;
  h.state = "completed";
  return h;
}

std::vector<std::string> ids(const std::vector<HistoryEntry>& lines) {
  std::vector<std::string> out;
  for (const HistoryEntry& h : lines) out.push_back(h.id);
  return out;
}

class HistoryCommandsTest : public test::ManagerTest {};

// Sorting is by created_at, newest first, and must be stable: b and d share 300 and b is stored
// before d, so the answer is b, d, c, a.
TEST_F(HistoryCommandsTest, NewestFirstAndEqualTimesKeepTheirOrder) {
  EXPECT_TRUE(get_history(*manager).empty());
  *manager->history.lock() = {line("a", 100), line("b", 300), line("c", 200), line("d", 300)};
  EXPECT_EQ(ids(get_history(*manager)), (std::vector<std::string>{"b", "d", "c", "a"}));
  // The stored order is the file's order; reading does not change it.
  EXPECT_EQ(ids(manager->history.get()), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// The text must equal, byte for byte, both the dump of the same list as a JSON value and
// history_to_json, so a faster writer cannot drift from the library in escapes, number format or
// handling of broken UTF-8.
TEST_F(HistoryCommandsTest, TheAnswerIsTheListWrittenAsTheJsonLibraryWouldWriteIt) {
  EXPECT_EQ(get_history_json(*manager), "[]");
  HistoryEntry odd = line("odd", 300);
  // The space after \x01 is needed: a hex escape takes every hex digit that follows, so "\x01e"
  // would be the single byte 0x1e. The bytes \xff and \xfe can never occur in valid UTF-8.
  odd.filename = "comillas \" barra \\ tab\t ctl\x01 eñe \xff\xfe roto";
  // Ends with the first two bytes of a three-byte UTF-8 sequence, so the string stops in the
  // middle of a character.
  odd.url = "https://example.test/a b?c=\xe2\x82";
  // The largest 64-bit unsigned value, which a trip through a signed integer or a double would
  // change.
  odd.total = 18446744073709551615ull;
  odd.max_connections = 0;
  odd.interfaces = {"eth0", "wlan0"};
  odd.error = "línea\nnueva";
  odd.hash_valid = false;
  odd.range_fallback = true;
  *manager->history.lock() = {line("a", 100), odd, line("c", 200), line("d", 300)};
  const std::string answer = get_history_json(*manager);
  EXPECT_EQ(answer, dump_compact(to_json_value(get_history(*manager))));
  EXPECT_EQ(answer, history_to_json(get_history(*manager)));
  EXPECT_EQ(ids(*history_list_from_json(answer)), (std::vector<std::string>{"odd", "d", "c", "a"}));
}

// Two lines share the id "a" and one call removes both. Ids are compared with their case, so "A"
// is not found. The placeholder text in history.json shows whether a failed removal wrote
// anything.
TEST_F(HistoryCommandsTest, RemovingALineRewritesTheFileAndAnUnknownIdTouchesNothing) {
  *manager->history.lock() = {line("a", 100), line("b", 200), line("a", 300)};
  write_file(manager->data_dir / "history.json", "untouched");

  Status missing = remove_history(*manager, "A");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "la entrada no está en el historial");
  EXPECT_EQ(read_file(manager->data_dir / "history.json"), "untouched");

  ASSERT_TRUE(remove_history(*manager, "a"));
  EXPECT_EQ(ids(get_history(*manager)), std::vector<std::string>{"b"});
  EXPECT_EQ(read_file(manager->data_dir / "history.json"), history_to_json({line("b", 200)}));
}

// The folder is taken from dest_path, and max_connections becomes the request's connections. An
// override the line lacks stays unset in the request instead of turning into zero.
TEST_F(HistoryCommandsTest, RequestFromALineCarriesUrlNameFolderAndOverrides) {
  HistoryEntry h = line("x", 1);
  h.url = "http://host/file.iso";
  h.filename = "file.iso";
  h.dest_path = "/data/isos/file.iso";
  h.segments = 6;
  h.max_connections = 3;
  h.max_speed_kbps = 250;
  h.interface = "eth0";
  h.interfaces = {"eth0", "wlan0"};
  h.expected_sha256 = "ABC";
  h.total = 99;
  h.sha256 = "def";
  NewDownloadMeta meta = meta_from_history(h);
  EXPECT_EQ(meta.url, "http://host/file.iso");
  EXPECT_EQ(meta.filename, "file.iso");
  EXPECT_EQ(meta.dest_dir, "/data/isos");
  EXPECT_EQ(meta.segments, 6u);
  EXPECT_EQ(meta.connections, 3u);
  EXPECT_EQ(meta.max_speed_kbps, 250u);
  EXPECT_EQ(meta.interface, "eth0");
  EXPECT_EQ(meta.interfaces, (std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_EQ(meta.expected_sha256, "ABC");

  h.dest_path = "file.iso";
  h.max_connections.reset();
  meta = meta_from_history(h);
  EXPECT_FALSE(meta.dest_dir) << "a path without a folder leaves the default folder";
  EXPECT_FALSE(meta.connections);
}

// The lookup fails before an entry is made, so nothing is left listed in manager->downloads.
TEST_F(HistoryCommandsTest, UnknownLineStartsNothing) {
  Result<std::string> id = redownload(manager, sink, "nope");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "la entrada no está en el historial");
  EXPECT_TRUE(manager->downloads.lock()->empty());
}

// The line keeps no max_connections, so the new entry takes 2 connections from the settings and
// its own max_connections stays unset. The taken name song.ogg becomes "song (1).ogg" in the same
// folder.
TEST_F(HistoryCommandsTest, RedownloadOfAFinishedFileTakesTheNextFreeNameAndTheCurrentSettings) {
  test::TempDir root;
  const std::string content = test::pattern_bytes(300000, 3);
  write_file(root / "song.ogg", content);
  test::NginxPeer nginx(root.path());

  const fs::path folder = home / "music";
  fs::create_directories(folder);
  // Differs from what the server sends, so overwriting the earlier file would show in the checks
  // below.
  write_file(folder / "song.ogg", "the first download's file");
  HistoryEntry old = line("old-id", 5);
  old.url = nginx.http_url("/song.ogg");
  old.filename = "song.ogg";
  old.dest_path = (folder / "song.ogg").string();
  old.segments = 4;
  manager->history.lock()->push_back(old);
  set_settings(*manager, {2, 0, std::nullopt, false, 3});

  Result<std::string> id = redownload(manager, sink, "old-id");
  ASSERT_TRUE(id) << id.error();
  EXPECT_NE(*id, "old-id");
  expect_state(*id, "completed");
  expect_idle(*id);
  auto e = entry(*id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->dest_path, folder / "song (1).ogg");
  EXPECT_EQ(read_file(e->dest_path), content);
  EXPECT_EQ(read_file(folder / "song.ogg"), "the first download's file");
  EXPECT_EQ(e->url, old.url);
  EXPECT_EQ(e->connections, 2u);
  EXPECT_FALSE(e->max_connections);
  std::vector<HistoryEntry> lines = get_history(*manager);
  ASSERT_EQ(lines.size(), 2u);
  // The old line was created at 5, far earlier than the new run, so the new one sorts first. The
  // old line must stay equal in every compared field.
  EXPECT_EQ(lines[0].id, *id);
  EXPECT_EQ(lines[1].id, "old-id");
  EXPECT_EQ(lines[1], old);
}

TEST_F(HistoryCommandsTest, AddingErrorsComeBackUnchanged) {
  // A regular file cannot hold a subfolder, so creating blocker/sub fails whatever rights the test
  // runs with.
  write_file(home / "blocker", "a file where the folder should be");
  HistoryEntry old = line("old-id", 5);
  old.dest_path = (home / "blocker" / "sub" / "f.bin").string();
  manager->history.lock()->push_back(old);
  Result<std::string> id = redownload(manager, sink, "old-id");
  ASSERT_FALSE(id);
  // rfind with position 0 matches at the start alone, so this is a prefix check. The rest of the
  // message is left open.
  EXPECT_EQ(id.error().rfind("no se pudo crear la carpeta", 0), 0u) << id.error();
  EXPECT_TRUE(manager->downloads.lock()->empty());
}

}  // namespace
}  // namespace tdm
