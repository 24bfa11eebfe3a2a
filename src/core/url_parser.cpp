/*
 * Breaks a URL into its components by cutting pieces off the front of a cleaned copy. parse_url()
 * takes the scheme, drops the query and fragment, reads the authority and passes what is left on
 * as the path. The steps share a view into the local `body` that shrinks as they go, so their
 * order decides what each one sees. Hosts go through parse_host(), whose errors are passed on;
 * user name, password and path are percent-encoded, the first two with a wider byte set.
 */
#include "core/url_parser.h"

#include <arpa/inet.h>

#include <cctype>
#include <vector>

#include "core/url.h"

namespace tdm {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Schemes whose URLs always carry an authority. ftps is read like ftp.
bool is_special(const std::string& scheme) {
  return scheme == "ftp" || scheme == "ftps" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss" || scheme == "file";
}

// ftps has no default here, so a port given with it is reported whatever its value.
std::optional<std::uint16_t> default_port(const std::string& scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// "%" is not in the set, so escapes already in the input survive: "a%20b" stays as it is instead
// of becoming "a%2520b".
bool in_path_set(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         c == '?' || c == '`' || c == '{' || c == '}';
}

bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

// Applied to the decoded host, so an escaped delimiter is refused as well: "a%2Fb" turns into
// "a/b" and fails on the slash.
bool is_forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
         c == '|';
}

Result<std::string> parse_host(std::string_view text) {
  if (text.empty()) return make_error("host vacío");
  if (text.front() == '[') {
    if (text.back() != ']') return make_error("dirección IPv6 no válida");
    std::string inner(text.substr(1, text.size() - 2));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, inner.c_str(), buf) != 1) {
      return make_error("dirección IPv6 no válida");
    }
    // Printing the parsed bytes back gives one spelling per address: "[0:0:0:0:0:0:0:1]" comes out
    // as "[::1]".
    char canonical[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, buf, canonical, sizeof canonical);
    return "[" + std::string(canonical) + "]";
  }
  auto decoded = percent_decode(text);
  if (!decoded) return make_error("host no válido");
  std::string host;
  for (unsigned char c : *decoded) {
    // Internationalised names would need IDNA; they are refused instead of mangled.
    if (c > 0x7F) return make_error("nombre de host internacional no admitido");
    if (is_forbidden_host_char(c)) return make_error("carácter no válido en el host");
    host += static_cast<char>(std::tolower(c));
  }
  if (host.empty()) return make_error("host vacío");
  return host;
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
  // The longest spelling, "%2e%2e", has six bytes, so longer segments are turned away before the
  // copy is made.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Splits the path into segments, resolving "." and ".." as the URL rules do.
std::string normalise_path(std::string_view raw, bool special) {
  if (raw.empty()) return special ? "/" : "";
  std::vector<std::string> segments;
  // The leading slash is skipped because the output loop writes one before each segment; kept, it
  // would produce an empty first segment.
  std::size_t start = raw.front() == '/' ? 1 : 0;
  for (;;) {
    std::size_t end = raw.find('/', start);
    const bool last = end == std::string_view::npos;
    std::string_view segment = raw.substr(start, last ? std::string_view::npos : end - start);
    if (is_double_dot(segment)) {
      // A ".." with nothing left to remove is ignored, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment behind, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, in_path_set));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  if (out.empty() && special) out = "/";
  return out;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view input) {
  // Leading and trailing controls and spaces go, and so does every tab and line break.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  ParsedUrl url;
  std::size_t colon = 0;
  if (text.empty() || !is_alpha(text[0])) return make_error("falta el esquema");
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return make_error("falta el esquema");
  for (std::size_t i = 0; i < colon; ++i) {
    url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);
  const bool special = is_special(url.scheme);

  // Query and fragment are not part of anything the engine reads.
  const std::size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string body(rest);
  if (special) {
    for (char& c : body) {
      if (c == '\\') c = '/';
    }
  }
  std::string_view view = body;

  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!view.empty() && view.front() == '/') view.remove_prefix(1);
    has_authority = true;
  } else if (view.substr(0, 2) == "//") {
    view.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    const std::size_t end = view.find('/');
    std::string_view authority = view.substr(0, end);
    view = end == std::string_view::npos ? std::string_view() : view.substr(end);
    // The last "@" ends the user info; earlier ones belong to it and are encoded, so "u@x:p@host"
    // has the user name "u%40x".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const std::size_t sep = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, sep), in_userinfo_set);
      if (sep != std::string_view::npos) {
        url.password = percent_encode(userinfo.substr(sep + 1), in_userinfo_set);
      }
    }
    std::string_view host_text = authority;
    std::string_view port_text;
    // The colon search starts at the closing bracket, past the colons of an IPv6 address: in
    // "[::1]:8080" the bracket is at 4 and the port colon at 5.
    const std::size_t bracket = authority.find(']');
    const std::size_t port_colon =
        authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
    if (port_colon != std::string_view::npos) {
      host_text = authority.substr(0, port_colon);
      port_text = authority.substr(port_colon + 1);
    }
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return make_error("número de puerto no válido");
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so `port` never exceeds 655359 (65535 * 10 + 9) and cannot
        // wrap, however many digits follow.
        if (port > 65535) return make_error("número de puerto no válido");
      }
      // An http URL with port 80 leaves `port` absent, one with 8080 stores it.
      if (default_port(url.scheme) != static_cast<std::uint16_t>(port)) {
        url.port = static_cast<std::uint16_t>(port);
      }
    }
    if (host_text.empty()) {
      if (special && url.scheme != "file") return make_error("host vacío");
      // An empty host is allowed only when it stands alone, without user info or a port. It is
      // stored as an empty string, which differs from the absent host of a URL without an
      // authority.
      if (!port_text.empty() || at != std::string_view::npos) return make_error("host vacío");
      url.host = std::string();
    } else {
      auto host = parse_host(host_text);
      if (!host) return make_error(host.error());
      url.host = std::move(host).value();
    }
  }
  // A non-special path without a leading slash is not split into segments, so its dots stay:
  // "x:a/../b" keeps "a/../b".
  url.path = (special || view.empty() || view.front() == '/') ? normalise_path(view, special)
                                                              : percent_encode(view, in_path_set);
  return url;
}

}  // namespace tdm
