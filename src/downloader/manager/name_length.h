// Fitting a download's name into the bytes its files leave it, as the system counts them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tdm {

// "{stem}{tag}.{ext}", or "{stem}{tag}" without an extension, in at most `most_bytes` bytes: the
// stem is shortened, never the tag nor the extension. An extension too long to leave a character
// of stem is no extension: then "{stem}.{ext}" is shortened as a whole before the tag.
std::string fitted_name(std::string_view stem, std::string_view tag,
                        const std::optional<std::string>& ext, std::size_t most_bytes);

}  // namespace tdm
