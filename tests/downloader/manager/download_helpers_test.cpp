/*
 * Checks the small helpers that the download commands build on: finding an entry, choosing its
 * interfaces, making an HTTP client from the proxy setting and tidying a destination path. Each
 * test sets up its own manager or entry and changes the shared settings between calls, so the
 * helpers must read them anew each time.
 */
#include "downloader/manager/download_helpers.h"

#include <gtest/gtest.h>

#include "support/entry_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

using test::TempDir;

TEST(FindDownload, UnknownIdIsRefused) {
  TempDir home;
  auto manager = test::make_manager(home.path());
  auto e = test::make_entry(manager->data_dir, manager->default_dir, "known");
  manager->downloads.lock()->emplace("known", e);
  // The stored entry itself comes back, so changes made through it reach the list.
  EXPECT_EQ(find_download(*manager, "known").value(), e);
  auto missing = find_download(*manager, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "descarga no encontrada");
}

TEST(EffectiveInterfaces, TrimsDropsBlanksAndFallsBackToTheSetting) {
  TempDir home;
  auto manager = test::make_manager(home.path());
  manager->settings.write()->interface = " eth0 ";
  EXPECT_EQ(effective_interfaces(*manager, {" ", ""}), std::vector<std::string>{"eth0"});
  // Names are trimmed but repeats are kept, so asking for eth0 twice gives two items.
  EXPECT_EQ(effective_interfaces(*manager, {" eth0 ", "eth0"}),
            (std::vector<std::string>{"eth0", "eth0"}));
  manager->settings.write()->interface = "  ";
  EXPECT_TRUE(effective_interfaces(*manager, {}).empty());
}

TEST(CurrentInterfaces, BoundListWinsEvenWhenEmpty) {
  TempDir home;
  auto e = test::make_entry(home / "d", home / "dl", "x");
  e->interfaces = {"eth0"};
  EXPECT_EQ(current_interfaces(*e), std::vector<std::string>{"eth0"});
  // A bound list that is set but empty differs from one not set: only the latter falls back to the
  // requested interfaces.
  e->bound_ifaces.set(std::vector<std::string>{});
  EXPECT_TRUE(current_interfaces(*e).empty());
}

TEST(HttpClientBuild, ClientFromProxyUsesTheManagersCurrentProxy) {
  DownloadManager manager;
  auto client = client_from_proxy(manager);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->options().proxy_url, std::nullopt);
  *manager.proxy.write() = ProxyConfig{true, "http", "proxy.example", 3128, "u", "p"};
  client = client_from_proxy(manager);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->options().proxy_url, "http://proxy.example:3128");
  // The password travels as its own option and does not appear in the proxy URL above.
  EXPECT_EQ((*client)->options().proxy_password, "p");
  *manager.proxy.write() = ProxyConfig{true, "http", "a b", 3128, {}, {}};
  EXPECT_TRUE(client_from_proxy(manager).error().starts_with("proxy inválido: "));
}

TEST(NormalizeDestPath, FoldsAFolderNamedLikeItsFile) {
  EXPECT_EQ(normalize_dest_path("/home/u/Downloads/report/report"), "/home/u/Downloads/report");
  EXPECT_EQ(normalize_dest_path("/home/u/Downloads/report.pdf"), "/home/u/Downloads/report.pdf");
  EXPECT_EQ(normalize_dest_path("report"), "report");
  EXPECT_EQ(normalize_dest_path("/report"), "/report");
  // The last two names are equal, but they are not valid UTF-8 and the path is left as it is.
  EXPECT_EQ(normalize_dest_path("/a/\xff/\xff"), "/a/\xff/\xff");
}

}  // namespace
}  // namespace tdm
