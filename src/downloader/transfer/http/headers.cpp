#include "downloader/transfer/http/headers.h"

#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include "core/utf8.h"

namespace tdm {
namespace {

std::string_view trim_ascii(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string_view> header_text(const HttpResponse& response, std::string_view name) {
  const std::string* value = response.header(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return std::string_view(*value);
}

std::optional<std::uint64_t> content_length(const HttpResponse& response) {
  auto value = header_text(response, "content-length");
  if (!value) return std::nullopt;
  return parse_u64(*value);
}

std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto slash = value->rfind('/');
  return parse_u64(slash == std::string_view::npos ? *value : value->substr(slash + 1));
}

std::optional<std::uint64_t> parse_content_range(std::string_view value) {
  std::string text = ascii_lower(trim_ascii(value));
  std::string_view rest(text);
  if (rest.starts_with("bytes")) rest.remove_prefix(5);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '=')) {
    rest.remove_prefix(1);
  }
  rest = rest.substr(0, rest.find('/'));
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u64(rest.substr(0, dash));
}

std::optional<long> parse_status_line(std::string_view line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!line.starts_with("HTTP/")) return std::nullopt;
  line.remove_prefix(5);
  std::size_t i = 0;
  while (i < line.size() && digit(line[i])) ++i;
  if (i == 0) return std::nullopt;
  if (i < line.size() && line[i] == '.') {
    const std::size_t minor = ++i;
    while (i < line.size() && digit(line[i])) ++i;
    if (i == minor) return std::nullopt;
  }
  if (i >= line.size() || line[i] != ' ') return std::nullopt;
  std::string_view rest = line.substr(i + 1);
  if (rest.size() < 3 || !digit(rest[0]) || !digit(rest[1]) || !digit(rest[2])) return std::nullopt;
  if (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\r' && rest[3] != '\n') return std::nullopt;
  return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

bool answer_starts_at(std::uint64_t asked_from, std::optional<std::string_view> content_range) {
  if (!content_range) return asked_from == 0;
  return parse_content_range(*content_range) == asked_from;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // Split at spaces, commas, dashes and colons: every form then holds a month name, a day, a
  // year and the three parts of the time, in one of two orders.
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || text[i] == ',' || text[i] == '-' || text[i] == ':') {
      if (i > begin) parts.push_back(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto month_of = [](std::string_view name) -> std::optional<unsigned> {
    for (std::size_t m = 0; m < kMonths.size(); ++m) {
      if (name == kMonths[m]) return static_cast<unsigned>(m + 1);
    }
    return std::nullopt;
  };
  if (parts.size() < 7) return std::nullopt;
  std::optional<unsigned> month;
  std::optional<std::uint64_t> day, year, hour, minute, second;
  if ((month = month_of(parts[2]))) {  // preferred and RFC 850 forms: weekday, day, month, year
    if (parts.size() != 8 || parts[7] != "GMT") return std::nullopt;
    day = parse_u64(parts[1]);
    year = parse_u64(parts[3]);
    hour = parse_u64(parts[4]);
    minute = parse_u64(parts[5]);
    second = parse_u64(parts[6]);
    // Two-digit years of the RFC 850 form.
    if (year && parts[3].size() == 2) *year += *year < 70 ? 2000 : 1900;
  } else if ((month = month_of(parts[1]))) {  // asctime form: weekday, month, day, time, year
    if (parts.size() != 7) return std::nullopt;
    day = parse_u64(parts[2]);
    hour = parse_u64(parts[3]);
    minute = parse_u64(parts[4]);
    second = parse_u64(parts[5]);
    year = parse_u64(parts[6]);
  }
  if (!month || !day || !year || !hour || !minute || !second || *year > 9999 || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(*month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return days * 86400 + static_cast<std::int64_t>(*hour * 3600 + *minute * 60 + *second);
}

std::string normalize_validator(std::string_view value) {
  std::string_view text = trim(value);
  if (text.size() >= 2 && text.starts_with("W/")) text.remove_prefix(2);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(trim(text));
}

}  // namespace tdm
