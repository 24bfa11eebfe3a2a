/*
 * Turns the text of HTTP responses into values: numbers, range positions, status codes, dates and
 * validators. The parsers share no state and return nullopt for text they cannot read, so a caller
 * can tell a missing value from a zero. Header values are first looked up in the HttpResponse and
 * then parsed as views into it, without a copy. The date parser works through small helpers that
 * each take a piece off the front of one view, so their calls must follow the order of the text.
 */
#include "downloader/transfer/http/headers.h"

#include <array>
#include <chrono>
#include <limits>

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
  // One leading plus sign is allowed, but "+" alone, a minus sign or a space is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With value at
    // 1844674407370955161, a digit of 5 still fits and gives the maximum, while a 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string_view> header_text(const HttpResponse& response, std::string_view name) {
  const std::string* value = response.header(name);
  if (!value) return std::nullopt;
  // A single control or non-ASCII byte makes the whole header count as absent; a tab is allowed.
  // The view returned points into the response and must not outlive it.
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
  // The minor version is optional, so both "HTTP/1.1 206 Partial Content" and "HTTP/2 200" are
  // read; a dot with no digit after it is refused.
  if (i < line.size() && line[i] == '.') {
    const std::size_t minor = ++i;
    while (i < line.size() && digit(line[i])) ++i;
    if (i == minor) return std::nullopt;
  }
  if (i >= line.size() || line[i] != ' ') return std::nullopt;
  std::string_view rest = line.substr(i + 1);
  if (rest.size() < 3 || !digit(rest[0]) || !digit(rest[1]) || !digit(rest[2])) return std::nullopt;
  // The code must end after three digits: "2000" is refused rather than read as 200. The reason
  // phrase may be missing.
  if (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\r' && rest[3] != '\n') return std::nullopt;
  return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

bool answer_starts_at(std::uint64_t asked_from, std::optional<std::string_view> content_range) {
  // An answer without the header is taken to start at byte 0, so it only suits a request from
  // there. A header that is present but unreadable matches no position, not even 0.
  if (!content_range) return asked_from == 0;
  return parse_content_range(*content_range) == asked_from;
}

namespace {

// Reads exactly `count` digits at the front of `text`, moving past them.
std::optional<unsigned> take_digits(std::string_view& text, std::size_t count) {
  // The view moves only on success, so after a failure the caller still holds the text it had.
  if (text.size() < count) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  text.remove_prefix(count);
  return value;
}

bool take(std::string_view& text, std::string_view expected) {
  if (!text.starts_with(expected)) return false;
  text.remove_prefix(expected.size());
  return true;
}

// One of `names` at the front of `text`; its position from 1.
template <std::size_t N>
std::optional<unsigned> take_name(std::string_view& text,
                                  const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (take(text, names[i])) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Longest first, so that "Sun" does not stop "Sunday".
constexpr std::array<std::string_view, 14> kDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday",
    "Mon",    "Tue",     "Wed",       "Thu",      "Fri",    "Sat",      "Sun"};

// A field left empty marks a time that could not be read; parse_http_date tests all three before
// using them.
struct Clock {
  std::optional<unsigned> hour, minute, second;
};

// "HH:MM:SS", two digits each.
Clock take_time(std::string_view& text) {
  Clock clock;
  clock.hour = take_digits(text, 2);
  if (!clock.hour || !take(text, ":")) return {};
  clock.minute = take_digits(text, 2);
  if (!clock.minute || !take(text, ":")) return {};
  clock.second = take_digits(text, 2);
  return clock;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text, int this_year) {
  // The three forms, read exactly as written: the preferred "Sun, 06 Nov 1994 08:49:37 GMT",
  // RFC 850's "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's "Sun Nov  6 08:49:37 1994".
  if (!take_name(text, kDays)) return std::nullopt;
  std::optional<unsigned> day, month, year;
  Clock clock;
  if (take(text, ", ")) {
    day = take_digits(text, 2);
    // The character after the day tells the two comma forms apart: a dash means RFC 850, with
    // dashes as separators and a two-digit year.
    const bool rfc850 = text.starts_with("-");
    if (!day || !take(text, rfc850 ? "-" : " ")) return std::nullopt;
    month = take_name(text, kMonths);
    if (!month || !take(text, rfc850 ? "-" : " ")) return std::nullopt;
    year = take_digits(text, rfc850 ? 2 : 4);
    if (!year || !take(text, " ")) return std::nullopt;
    clock = take_time(text);
    if (!take(text, " GMT") || !text.empty()) return std::nullopt;
    if (rfc850) {
      // A two-digit year more than 50 years ahead is the latest past year with those digits.
      unsigned full = static_cast<unsigned>(this_year / 100 * 100) + *year;
      // With this_year 2025, "94" first becomes 2094, which is past 2075, and so ends as 1994;
      // "75" stays 2075.
      if (static_cast<int>(full) > this_year + 50) full -= 100;
      year = full;
    }
  } else if (take(text, " ")) {
    month = take_name(text, kMonths);
    if (!month || !take(text, " ")) return std::nullopt;
    // asctime pads the day to two columns: a second space, as in "Nov  6", leaves one digit to
    // read, while "Nov 16" has two.
    if (take(text, " ")) {
      day = take_digits(text, 1);
    } else {
      day = take_digits(text, 2);
    }
    if (!day || !take(text, " ")) return std::nullopt;
    clock = take_time(text);
    if (!take(text, " ")) return std::nullopt;
    year = take_digits(text, 4);
    if (!text.empty()) return std::nullopt;
  }
  // Also catches a weekday followed by neither separator, which leaves every field empty. Second
  // 60 is let through for leap seconds and counts as the first second of the next minute.
  if (!day || !month || !year || !clock.hour || !clock.minute || !clock.second ||
      *clock.hour > 23 || *clock.minute > 59 || *clock.second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(*month), std::chrono::day(*day)};
  // Refuses days the month does not have, such as 31 February, before the conversion to a day
  // count. The weekday read earlier is not compared with the date.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // For "Sun, 06 Nov 1994 08:49:37 GMT" this is 9075 days * 86400 + 31777 = 784111777 seconds
  // since 1970.
  return days * 86400 +
         static_cast<std::int64_t>(*clock.hour * 3600 + *clock.minute * 60 + *clock.second);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // The current year, in UTC, matters only for the two-digit years of RFC 850.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return parse_http_date(text, static_cast<int>(std::chrono::year_month_day(today).year()));
}

std::string normalize_validator(std::string_view value) {
  std::string_view text = trim(value);
  // The weak mark stands outside the quotes and so must go first. W/"abc" and "abc" both come out
  // as abc: the result no longer tells a weak tag from a strong one.
  if (text.size() >= 2 && text.starts_with("W/")) text.remove_prefix(2);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(trim(text));
}

}  // namespace tdm
