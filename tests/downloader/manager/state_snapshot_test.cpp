/*
 * Checks the JSON text that get_state builds from a manager: the downloads, the proxy, the
 * settings and the default folder. The fixture puts entries straight into the manager's download
 * map, so no transfer runs, and each test parses the returned text. List entries are compared with
 * the views that update events carry.
 */
#include "downloader/manager/state_snapshot.h"

#include <gtest/gtest.h>

#include "downloader/manager/download_view.h"
#include "support/entry_fixture.h"
#include "support/manager_fixture.h"

namespace tdm {
namespace {

class StateSnapshotTest : public test::ManagerTest {
 protected:
  std::shared_ptr<DownloadEntry> put(const std::string& id, std::uint64_t created_at) {
    auto e = test::make_entry(manager->data_dir, manager->default_dir, id, id + ".bin");
    e->created_at = created_at;
    e->state.set(DownloadState::paused);
    manager->downloads.lock()->emplace(id, e);
    return e;
  }
};

TEST_F(StateSnapshotTest, NoDownloadsStillCarriesProxySettingsAndFolder) {
  nlohmann::json state = nlohmann::json::parse(get_state(*manager));
  EXPECT_EQ(state["downloads"], nlohmann::json::array());
  EXPECT_EQ(state["proxy"], nullptr);
  EXPECT_EQ(state["settings"]["max_connections"], 4);
  EXPECT_EQ(state["default_dir"], manager->default_dir.string());
}

TEST_F(StateSnapshotTest, DownloadsComeNewestFirstAsFullViews) {
  // Ids and times disagree in order, so sorting by id would fail. c and d tie at 200, which is why
  // just the first and last places are checked.
  put("b", 300);
  put("a", 100);
  put("c", 200);
  put("d", 200);
  const std::string text = get_state(*manager);
  nlohmann::json state = nlohmann::json::parse(text);
  ASSERT_EQ(state["downloads"].size(), 4u);
  EXPECT_EQ(state["downloads"][0]["id"], "b");
  EXPECT_EQ(state["downloads"][3]["id"], "a");
  EXPECT_EQ(state["downloads"][0].size(), 28u);
  EXPECT_EQ(state["downloads"][0]["state"], "paused");
  // Each view exactly as the update event carries it, with the revision it was built with.
  DownloadInfo later = make_download_info(*entry("b"));
  // A view built later gets a higher revision, so the snapshot's number is copied over before the
  // texts are compared.
  EXPECT_LT(state["downloads"][0]["revision"].get<std::uint64_t>(), later.revision);
  later.revision = state["downloads"][0]["revision"];
  EXPECT_TRUE(text.starts_with("{\"downloads\":[" + download_info_to_json(later) + ",")) << text;
}

TEST_F(StateSnapshotTest, DefaultFolderThatIsNotUtf8IsShownWithReplacementCharacters) {
  manager->default_dir = home.path() / std::string(
                                           "Down\xff"
                                           "loads");
  nlohmann::json state = nlohmann::json::parse(get_state(*manager));
  // The lone 0xFF byte becomes EF BF BD, the UTF-8 form of U+FFFD, because JSON text must be valid
  // UTF-8.
  EXPECT_EQ(state["default_dir"], (home.path() / "Down\xEF\xBF\xBDloads").string());
}

}  // namespace
}  // namespace tdm
