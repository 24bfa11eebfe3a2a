/*
 * Cuts names by bytes without splitting a UTF-8 character.
 */
#include "downloader/manager/name_length.h"

#include "core/utf8.h"

namespace tdm {

std::string fitted_name(std::string_view stem, std::string_view tag,
                        const std::optional<std::string>& ext, std::size_t most_bytes) {
  const std::size_t room = most_bytes > tag.size() ? most_bytes - tag.size() : 0;
  // With 10 bytes, tag " (1)" and extension "zip", room is 6 and the stem keeps 2: "ab (1).zip".
  if (ext && ext->size() + 1 < room) {
    std::string name(utf8_prefix(stem, room - ext->size() - 1));
    if (!name.empty()) return name.append(tag).append(".").append(*ext);
  }
  std::string whole(stem);
  if (ext) whole.append(".").append(*ext);
  return std::string(utf8_prefix(whole, room)).append(tag);
}

}  // namespace tdm
