#include "downloader/manager/sidecar_trust.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "downloader/records/atomic_file.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::optional<fs::path> normal_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  return absolute.lexically_normal();
}

}  // namespace

bool is_uuid_v4_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

bool is_trusted_sidecar(const FoundSidecar& sidecar) {
  if (!is_uuid_v4_text(sidecar.record.id)) return false;
  std::optional<fs::path> found = normal_absolute(sidecar.path);
  std::optional<fs::path> expected = normal_absolute(sidecar_path(sidecar.record.dest_path));
  return found && expected && found->native() == expected->native();
}

}  // namespace tdm
