// A URL reader after the WHATWG URL rules, reduced to scheme, user name, password, host, port
// and path. Components come back in their serialised (percent-encoded)
// form; the query and the fragment are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tdm {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  std::optional<std::string> host;    // lower case; an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;  // absent when not given (or the scheme's default)
  std::string path;
};

// The error is the parser's description of what is wrong.
Result<ParsedUrl> parse_url(std::string_view input);

}  // namespace tdm
