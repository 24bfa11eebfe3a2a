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

// The real folder (links resolved) joined with the file's own name: the file itself is judged
// by where it lies, not by where a link named like it points.
std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec || !absolute.has_filename()) return std::nullopt;
  fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return std::nullopt;
  return folder / absolute.filename();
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
  std::optional<fs::path> found = real_path(sidecar.path);
  std::optional<fs::path> expected = real_path(sidecar_path(sidecar.record.dest_path));
  return found && expected && found->native() == expected->native();
}

}  // namespace tdm
