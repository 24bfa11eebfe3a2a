// The folder a new download goes into: "~" is the home folder, other relative folders go under
// it, and nothing is ever taken relative to the program's working folder.
#include "downloader/manager/download_folder.h"

#include <gtest/gtest.h>

namespace tdm {
namespace {

namespace fs = std::filesystem;

TEST(DownloadFolder, ReadsTheFolderTheUserTyped) {
  const fs::path home = "/home/u";
  const fs::path default_dir = "/home/u/Downloads";
  struct Case {
    std::optional<std::string> requested;
    fs::path folder;
  };
  // A blank text counts as none. In "~//iso/" the second slash must be dropped too, since joining
  // home with an absolute "/iso/" would replace home altogether. A "~" that does not come first is
  // an ordinary name, and "./rel" is joined without being normalised.
  const Case cases[] = {
      {std::nullopt, default_dir},
      {" \t", default_dir},
      {"~", home},
      {"~/", home},
      {"~/Descargas", "/home/u/Descargas"},
      {"~//iso/", "/home/u/iso/"},
      {"rel/sub", "/home/u/rel/sub"},
      {"./rel", "/home/u/./rel"},
      {"a/~/b", "/home/u/a/~/b"},
      {"/srv/iso", "/srv/iso"},
      {"/tmp/~x", "/tmp/~x"},
  };
  for (const Case& c : cases) {
    Result<fs::path> folder = download_folder(c.requested, home, default_dir);
    ASSERT_TRUE(folder) << c.requested.value_or("(none)") << ": " << folder.error();
    EXPECT_EQ(*folder, c.folder) << c.requested.value_or("(none)");
  }
}

TEST(DownloadFolder, RefusesAnotherUsersHome) {
  for (const std::string requested : {"~bob", "~bob/x", "~root/.ssh"}) {
    Result<fs::path> folder = download_folder(requested, "/home/u", "/home/u/Downloads");
    ASSERT_FALSE(folder) << requested << " gave " << folder->string();
    // The message names only the user part: "~bob/x" gives "~bob". Without a slash find returns
    // npos and substr keeps the whole text. The folder is refused rather than created under home
    // with a literal "~bob" name.
    const std::string user = requested.substr(0, requested.find('/'));
    EXPECT_EQ(folder.error(), "carpeta de destino no admitida: «" + user +
                                  "» sería la carpeta personal de otro usuario; escribe ~/ para "
                                  "la tuya o una ruta absoluta");
  }
}

}  // namespace
}  // namespace tdm
