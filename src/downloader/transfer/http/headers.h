// Readers of response header values shared by the HTTP engine: numbers, Content-Range and the
// comparable form of validators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/transfer/http/client.h"

namespace tdm {

// An unsigned 64-bit decimal number: digits only, an optional leading "+", no spaces.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The header's value when every byte is visible ASCII (0x20 to 0x7E) or a tab; absent otherwise.
std::optional<std::string_view> header_text(const HttpResponse& response, std::string_view name);

// The Content-Length of a response, when present, readable and a number.
std::optional<std::uint64_t> content_length(const HttpResponse& response);

// The total of a Content-Range value: the text after its last "/" (the whole value when it has
// none), as a number.
std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value);

// The start offset of a Content-Range value ("bytes 100-199/1000" gives 100).
std::optional<std::uint64_t> parse_content_range(std::string_view value);

// The comparable form of an ETag or Last-Modified value: trimmed, without the weak prefix and
// without surrounding double quotes.
std::string normalize_validator(std::string_view value);

}  // namespace tdm
