#include "downloader/manager/download_folder.h"

#include <string_view>

#include "core/utf8.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

// `rest` under `home`; leading slashes are dropped, as joining an absolute path would replace
// the home folder instead of going into it.
fs::path under_home(const fs::path& home, std::string_view rest) {
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest.empty() ? home : home / fs::path(std::string(rest));
}

}  // namespace

Result<fs::path> download_folder(const std::optional<std::string>& requested, const fs::path& home,
                                 const fs::path& default_dir) {
  if (!requested || trim(*requested).empty()) return default_dir;
  const std::string& text = *requested;
  if (text.starts_with('~')) {
    if (text.size() > 1 && text[1] != '/') {
      // Only the name is echoed, and no more of it than a message can show.
      std::string_view user = std::string_view(text).substr(0, text.find('/'));
      return make_error("carpeta de destino no admitida: «" + std::string(utf8_prefix(user, 64)) +
                        "» sería la carpeta personal de otro usuario; escribe ~/ para la tuya o "
                        "una ruta absoluta");
    }
    return under_home(home, std::string_view(text).substr(1));
  }
  fs::path folder(text);
  if (folder.is_absolute()) return folder;
  return under_home(home, text);
}

}  // namespace tdm
