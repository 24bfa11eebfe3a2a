/*
 * Turns text into a filesystem path after one check, which can also be run alone; empty text
 * passes and gives an empty path.
 */
#include "core/path_text.h"

namespace tdm {

Status check_path_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return make_error("la ruta contiene un carácter nulo");
  }
  return ok_status();
}

Result<std::filesystem::path> path_from_text(std::string_view text) {
  Status checked = check_path_text(text);
  if (!checked) return make_error(checked.error());
  return std::filesystem::path(text);
}

}  // namespace tdm
