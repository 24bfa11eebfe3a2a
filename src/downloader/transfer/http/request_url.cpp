#include "downloader/transfer/http/request_url.h"

#include <algorithm>

#include "core/url.h"

namespace tdm {
namespace {

bool must_encode(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string encode_request_url(std::string_view url) {
  std::size_t authority = url.find("://");
  if (authority == std::string_view::npos) return percent_encode(url, must_encode);
  // The host (after any user information, up to the path) is the client's to read: a name in
  // other scripts goes through IDNA there, not through percent-encoding.
  authority += 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  const std::size_t host = at != std::string_view::npos && at >= authority ? at + 1 : authority;
  return std::string(url.substr(0, authority)) +
         percent_encode(url.substr(authority, host - authority), must_encode) +
         std::string(url.substr(host, authority_end - host)) +
         percent_encode(url.substr(authority_end), must_encode);
}

}  // namespace tdm
