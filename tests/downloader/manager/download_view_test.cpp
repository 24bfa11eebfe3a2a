#include "downloader/manager/download_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/entry_fixture.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tdm {
namespace {

using nlohmann::json;
using test::TempDir;

std::vector<std::pair<std::string, std::uint64_t>> pairs(const std::vector<IfaceSpeed>& list) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const IfaceSpeed& s : list) out.emplace_back(s.name, s.speed_bps);
  return out;
}

TEST(DownloadView, JsonHasTheTwentySevenKeysInOrderWithoutWhiteSpace) {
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
  EXPECT_TRUE(text.ends_with(",\"range_fallback\":false}")) << text;
  // The only spaces are the one inside the file name and its path.
  std::string without_name = text;
  for (std::size_t at; (at = without_name.find("a b.bin")) != std::string::npos;) {
    without_name.erase(at, 7);
  }
  EXPECT_EQ(without_name.find_first_of(" \n\t"), std::string::npos) << text;

  json view = json::parse(text);
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  // nlohmann::json sorts keys, so compare as sets and check the order on the text itself.
  EXPECT_EQ(keys.size(), 27u);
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
                                          "range_fallback"};
  std::size_t last = 0;
  for (const std::string& key : order) {
    std::size_t at = text.find("\"" + key + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key << " out of order";
    last = at;
  }
  EXPECT_EQ(view["state"], "completed");
  EXPECT_EQ(view["expected_sha256"], "ABC");
  EXPECT_EQ(view["hash_valid"], true);
  EXPECT_EQ(view["hashing"], false);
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
  EXPECT_EQ(pairs(fresh.iface_speeds),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"eth1", 0}, {"eth0", 0}}));
  EXPECT_EQ(fresh.bound_iface, "eth1");
  EXPECT_EQ(fresh.bound_ifaces, (std::vector<std::string>{"eth1", "eth0", "eth1"}));

  e->iface_speeds.set({{"eth0", 500}, {"wlan0", 70}});
  DownloadInfo ticked = make_download_info(*e);
  EXPECT_EQ(pairs(ticked.iface_speeds), (std::vector<std::pair<std::string, std::uint64_t>>{
                                            {"eth1", 0}, {"eth0", 500}, {"wlan0", 70}}));
}

TEST(DownloadView, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  TempDir dir;
  auto e = test::make_entry(dir / "data", dir / "dl", "id-3");
  e->dest_path = std::filesystem::path("/tmp/bad\xff.bin");
  json view = json::parse(download_info_to_json(make_download_info(*e)));
  EXPECT_EQ(view["dest_path"], "/tmp/bad\xEF\xBF\xBD.bin");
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
  EXPECT_EQ(sink->events()[0].name, "download-updated");
}

}  // namespace
}  // namespace tdm
