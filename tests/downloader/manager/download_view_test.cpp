/*
 * Checks the view of a download that the page receives: a snapshot of the entry is taken, given a
 * revision and written as compact JSON. The tests fix the key order, the merging of interface
 * speeds and the replacement of bytes that are not UTF-8, and compare the JSON with what the
 * nlohmann library writes for the same values. The rest covers what surrounds the text: rising
 * revisions, updates sent through the entry's handle, and a fixed order of locks when several
 * snapshots read one entry.
 */
#include "downloader/manager/download_view.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "downloader/records/history.h"
#include "downloader/records/persistence.h"

#include "support/entry_fixture.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using nlohmann::json;
using test::TempDir;

// Pairs have == and can be written as a plain list, which lets a test compare names, speeds and
// order in one step.
std::vector<std::pair<std::string, std::uint64_t>> pairs(const std::vector<IfaceSpeed>& list) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const IfaceSpeed& s : list) out.emplace_back(s.name, s.speed_bps);
  return out;
}

TEST(DownloadView, JsonHasTheTwentyEightKeysInOrderWithoutWhiteSpace) {
  TempDir dir;
  auto e = test::make_entry(dir / "data", dir / "dl", "id-1", "a b.bin");
  e->expected_sha256 = "ABC";
  e->hash_valid.set(true);
  e->sha256.set("abc");
  e->state.set(DownloadState::completed);
  e->progress->total.set(10);
  e->progress->received.store(10);
  e->progress->src_ips.set({"127.0.0.1"});

  std::string text = download_info_to_json(make_download_info(*e));
  EXPECT_TRUE(text.starts_with("{\"id\":\"id-1\",")) << text;
  EXPECT_TRUE(text.find(",\"range_fallback\":false,\"revision\":") != std::string::npos) << text;
  // The only spaces are the one inside the file name and its path.
  std::string without_name = text;
  // The name occurs in both `filename` and `dest_path`. Each occurrence, 7 characters long, is cut
  // out so that any white space still found comes from the writer.
  for (std::size_t at; (at = without_name.find("a b.bin")) != std::string::npos;) {
    without_name.erase(at, 7);
  }
  EXPECT_EQ(without_name.find_first_of(" \n\t"), std::string::npos) << text;

  json view = json::parse(text);
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  // nlohmann::json sorts keys, so compare as sets and check the order on the text itself.
  EXPECT_EQ(keys.size(), 28u);
  const std::vector<std::string> order = {"id",
                                          "url",
                                          "filename",
                                          "dest_path",
                                          "total",
                                          "received",
                                          "speed_bps",
                                          "segments",
                                          "connections",
                                          "max_connections",
                                          "max_speed_kbps",
                                          "interface",
                                          "bound_iface",
                                          "bound_ifaces",
                                          "seg_progress",
                                          "state",
                                          "error",
                                          "created_at",
                                          "completed_at",
                                          "sha256",
                                          "expected_sha256",
                                          "hash_valid",
                                          "hashing",
                                          "src_ips",
                                          "iface_speeds",
                                          "iface_avg_speeds",
                                          "range_fallback",
                                          "revision"};
  std::size_t last = 0;
  for (const std::string& key : order) {
    // The quotes and the colon make the search match a whole key: "interface" cannot be found
    // inside another name, nor "segments" in a value. Each key must come no earlier than the one
    // before it.
    std::size_t at = text.find("\"" + key + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key << " out of order";
    last = at;
  }
  EXPECT_EQ(view["state"], "completed");
  EXPECT_EQ(view["expected_sha256"], "ABC");
  EXPECT_EQ(view["hash_valid"], true);
  EXPECT_EQ(view["hashing"], false);
  // An entry with no interfaces shows null for the single name but an empty array for the list, so
  // a reader of the list needs no null check.
  EXPECT_EQ(view["bound_iface"], nullptr);
  EXPECT_EQ(view["bound_ifaces"], json::array());
  EXPECT_EQ(view["max_connections"], nullptr);
}

TEST(DownloadView, InterfaceSpeedsFollowTheListThenTheMeasuredOnes) {
  TempDir dir;
  auto e = test::make_entry(dir / "data", dir / "dl", "id-2");
  e->interfaces = {"eth1", "eth0", "eth1"};
  // Not ticked yet: each requested interface once, in order, at 0.
  DownloadInfo fresh = make_download_info(*e);
  // The speeds list each name once, while `bound_ifaces` below keeps the repeated eth1 as
  // requested. `bound_iface` is simply the first of that list.
  EXPECT_EQ(pairs(fresh.iface_speeds),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"eth1", 0}, {"eth0", 0}}));
  EXPECT_EQ(fresh.bound_iface, "eth1");
  EXPECT_EQ(fresh.bound_ifaces, (std::vector<std::string>{"eth1", "eth0", "eth1"}));

  e->iface_speeds.set({{"eth0", 500}, {"wlan0", 70}});
  DownloadInfo ticked = make_download_info(*e);
  // The requested names keep their places and take the measured value if there is one: eth1 stays
  // at 0 and eth0 becomes 500. wlan0 was measured but not requested, so it follows at the end.
  EXPECT_EQ(pairs(ticked.iface_speeds), (std::vector<std::pair<std::string, std::uint64_t>>{
                                            {"eth1", 0}, {"eth0", 500}, {"wlan0", 70}}));
}

TEST(DownloadView, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  TempDir dir;
  auto e = test::make_entry(dir / "data", dir / "dl", "id-3");
  e->dest_path = std::filesystem::path("/tmp/bad\xff.bin");
  json view = json::parse(download_info_to_json(make_download_info(*e)));
  // The one bad byte becomes U+FFFD, three bytes in UTF-8. Left as it was, it would make the text
  // invalid JSON and the parse would throw.
  EXPECT_EQ(view["dest_path"], "/tmp/bad\xEF\xBF\xBD.bin");
}

// The view as nlohmann writes it, member by member in the order of the table.
std::string dumped(const DownloadInfo& info) {
  // The ordered type keeps members as they are inserted, so the order of the assignments below is
  // the expected key order. A new field has to go in at the same place here as in the writer.
  OrderedJson j = OrderedJson::object();
  j["id"] = info.id;
  j["url"] = info.url;
  j["filename"] = info.filename;
  j["dest_path"] = info.dest_path;
  // Fields that can be absent go through to_json_value, which has to give null for them.
  j["total"] = to_json_value(info.total);
  j["received"] = info.received;
  j["speed_bps"] = info.speed_bps;
  j["segments"] = info.segments;
  j["connections"] = info.connections;
  j["max_connections"] = to_json_value(info.max_connections);
  j["max_speed_kbps"] = to_json_value(info.max_speed_kbps);
  j["interface"] = to_json_value(info.interface);
  j["bound_iface"] = to_json_value(info.bound_iface);
  j["bound_ifaces"] = to_json_value(info.bound_ifaces);
  j["seg_progress"] = to_json_value(info.seg_progress);
  j["state"] = std::string(state_word(info.state));
  j["error"] = to_json_value(info.error);
  j["created_at"] = info.created_at;
  j["completed_at"] = to_json_value(info.completed_at);
  j["sha256"] = to_json_value(info.sha256);
  j["expected_sha256"] = to_json_value(info.expected_sha256);
  j["hash_valid"] = to_json_value(info.hash_valid);
  j["hashing"] = info.hashing;
  j["src_ips"] = to_json_value(info.src_ips);
  auto speeds = [](const std::vector<IfaceSpeed>& list) {
    OrderedJson array = OrderedJson::array();
    for (const IfaceSpeed& s : list) {
      array.push_back(OrderedJson{{"name", s.name}, {"speed_bps", s.speed_bps}});
    }
    return array;
  };
  j["iface_speeds"] = speeds(info.iface_speeds);
  j["iface_avg_speeds"] = speeds(info.iface_avg_speeds);
  j["range_fallback"] = info.range_fallback;
  j["revision"] = info.revision;
  return dump_compact(j);
}

TEST(DownloadView, JsonIsByteForByteWhatDumpWrites) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::vector<DownloadInfo> views(6);
  // Every optional absent, every list empty.
  views[0].state = DownloadState::queued;
  // Quotes, backslashes, control characters, non-ASCII and ill-formed UTF-8 in every text.
  DownloadInfo& texts = views[1];
  texts.id = "\"q\"\\";
  texts.url = "https://h/a?b=\"c\"&d=\\e\x01\x1f\x7f/";
  // Sequences of two, three and four bytes are valid UTF-8 and must pass through, while the tab
  // and the newline need escapes.
  texts.filename = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\tname\n.bin";
  // Several ways to be ill-formed: a byte that never occurs in UTF-8, a lead byte followed by "(",
  // a sequence cut short by "/", an encoded surrogate, and a sequence cut off by the end of the
  // text. How many replacement characters each one gives must agree with the library.
  texts.dest_path = "/tmp/\xff\xC3(\xE2\x82/\xED\xA0\x80\xF0\x9F\x98";
  texts.interface = "\b\f\r";
  texts.bound_iface = "";
  texts.bound_ifaces = {"", "\"", "\x80"};
  // The length of 10 (3 + 1 + 6) keeps the NUL inside the text; without it the string would end
  // after "nul".
  texts.error = std::string("nul\0inside", 10);
  texts.sha256 = std::string(64, 'a');
  texts.expected_sha256 = " ABC\u00e9 ";
  texts.src_ips = {"::1", "127.0.0.1"};
  texts.iface_speeds = {{"e\"th0", 1}, {"", 0}};
  // An overlong encoding of "/", which is not valid UTF-8 either.
  texts.iface_avg_speeds = {{"\xC0\xAF", kMax}};
  texts.state = DownloadState::failed;
  // Big numbers and every boolean set.
  DownloadInfo& numbers = views[2];
  // The largest 64-bit value, 18446744073709551615, fits neither a signed integer nor a double
  // exactly, so a writer going through either would print other digits.
  numbers.total = kMax;
  numbers.received = kMax - 1;
  numbers.speed_bps = 1000000000000;
  numbers.segments = 16;
  numbers.connections = 0;
  // A zero that is present must be written as 0 and not as null; the same goes for `completed_at`
  // below.
  numbers.max_connections = 0;
  numbers.max_speed_kbps = kMax;
  numbers.seg_progress = {0, 1, kMax, 10};
  numbers.created_at = 1700000000;
  numbers.completed_at = 0;
  numbers.hash_valid = true;
  numbers.hashing = true;
  numbers.range_fallback = true;
  numbers.revision = kMax;
  numbers.state = DownloadState::completed;
  // A false that is set differs from an absent value, which gives null. The remaining views are
  // there for their state words.
  views[3].hash_valid = false;
  views[3].state = DownloadState::running;
  views[4].state = DownloadState::paused;
  views[5].state = DownloadState::cancelled;
  for (const DownloadInfo& view : views) {
    EXPECT_EQ(download_info_to_json(view), dumped(view)) << state_word(view.state);
  }
}

// A page keeps the view with the higher revision, so every later view of a download must carry a
// higher one, whether it went out as an update or in a `get_state` answer.
TEST(DownloadView, EveryLaterViewHasAHigherRevision) {
  TempDir dir;
  auto sink = std::make_shared<test::RecordingSink>();
  auto a = test::make_entry(dir / "data", dir / "dl", "id-a");
  auto b = test::make_entry(dir / "data", dir / "dl", "id-b");
  a->app_handle = sink;
  // Making a view already takes a revision, even if the view is not sent, because it may be the
  // answer to a get_state.
  std::uint64_t first = make_download_info(*a).revision;
  EXPECT_GT(first, 0u);
  emit_update(*a);
  std::uint64_t emitted = sink->updates_of("id-a").at(0)["revision"];
  EXPECT_GT(emitted, first);
  // Views of other downloads share the sequence: it never goes back.
  std::uint64_t other = make_download_info(*b).revision;
  EXPECT_GT(other, emitted);
  EXPECT_GT(make_download_info(*a).revision, other);
}

TEST(EmitUpdate, SendsTheViewThroughTheEntrysHandle) {
  TempDir dir;
  auto sink = std::make_shared<test::RecordingSink>();
  auto e = test::make_entry(dir / "data", dir / "dl", "id-4");
  e->app_handle = sink;
  e->state.set(DownloadState::running);
  emit_update(*e);
  auto updates = sink->updates_of("id-4");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["state"], "running");
  // The page listens for this event name, so it is part of the interface.
  EXPECT_EQ(sink->events()[0].name, "download-updated");
}

// Every snapshot of one entry takes its locks in the order documented on DownloadEntry. Under
// ThreadSanitizer (scripts/sanitize.sh tsan) a snapshot that takes two of them the other way
// round is reported as a lock-order inversion, even here on one thread.
TEST(DownloadView, SnapshotsOfOneEntryTakeItsLocksInOneOrder) {
  TempDir dir;
  auto manager = test::make_manager(dir.path());
  auto e = test::make_entry(manager->data_dir, dir / "dl", "id-1");
  // The optional fields are filled in so that the snapshots have real values to copy from behind
  // the entry's locks.
  e->state.set(DownloadState::completed);
  e->progress->total.set(10);
  e->error.set("e");
  e->sha256.set("abc");
  fs::create_directories(dir / "dl");
  // The calls run in a row and then again, so that each kind of snapshot is taken both before and
  // after the others.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(make_download_info(*e).total, 10u);
    EXPECT_EQ(outcome_snapshot(*e).total, 10u);
    EXPECT_EQ(paused_snapshot(*e).total, 10u);
    record_history(*manager, *e);
  }
  // The history was written in both rounds under the same id, and the second write replaced the
  // first instead of adding a row.
  EXPECT_EQ(manager->history.lock()->size(), 1u);
}

}  // namespace
}  // namespace tdm
