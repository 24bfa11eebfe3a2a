/*
 * Comparisons of prefixes and suffixes that ignore case decide which URIs are the page's own or
 * web links, and which type a file gets. Nothing is parsed or decoded, so a leading space is
 * enough for a URI to match neither test.
 */
#include "app/shell_config.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tdm {
namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    // tolower is undefined for negative values, which bytes above 127 are where char is signed.
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  // The authority must end right after the host: "app://localhost.example/" or
  // "app://localhost:1/" are other origins.
  const std::string prefix = std::string(kAppOrigin);
  if (!starts_with_ci(uri, prefix)) return false;
  std::string_view rest = uri.substr(prefix.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_web_link(std::string_view uri) {
  return starts_with_ci(uri, "http://") || starts_with_ci(uri, "https://");
}

std::string_view content_type_for(std::string_view path) {
  // The size must equal the number of rows: a spare slot would hold an empty extension, which
  // matches any path.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      // Module scripts are refused under any other type.
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  for (const auto& [extension, type] : kTypes) {
    // The length goes first: on a shorter path the subtraction would wrap around.
    if (path.size() >= extension.size() &&
        starts_with_ci(path.substr(path.size() - extension.size()), extension)) {
      return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace tdm
