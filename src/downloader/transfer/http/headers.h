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

// The status code of a response's status line ("HTTP/1.1 206 Partial Content", "HTTP/2 200"):
// "HTTP/", a version of digits and at most one dot, a space and exactly three digits, then the
// end of the line or a space. Any other line is not a status line.
std::optional<long> parse_status_line(std::string_view line);

// Whether a 206 answer to a request from `asked_from` starts there. `content_range` is its
// Content-Range value when present and readable. Without one, only a range from 0 can be taken
// at its word: a server that sends the whole file under 206 also starts at 0.
bool answer_starts_at(std::uint64_t asked_from, std::optional<std::string_view> content_range);

// The moment an HTTP date names, in seconds since 1970 (UTC): the preferred form ("Sun, 06 Nov
// 1994 08:49:37 GMT") and the two obsolete ones ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6
// 08:49:37 1994"), each read exactly as its grammar writes it (fixed digit counts, no signs).
// Absent for anything else. A two-digit year that would lie more than 50 years after
// `this_year` names the latest past year with those digits.
std::optional<std::int64_t> parse_http_date(std::string_view text, int this_year);
// The same with the current year.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The comparable form of an ETag or Last-Modified value: trimmed, without the weak prefix and
// without surrounding double quotes.
std::string normalize_validator(std::string_view value);

}  // namespace tdm
