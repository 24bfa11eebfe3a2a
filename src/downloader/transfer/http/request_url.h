// The form of a URL that is handed to the HTTP client. Users paste URLs from browsers, which
// show them decoded (spaces, accented letters) and encode them only when they send them.
#pragma once

#include <string>
#include <string_view>

namespace tdm {

// `url` with every byte that may not appear in a URL as it is sent (controls, space, bytes
// above 0x7E, and " < > \ ^ ` { | }) percent-encoded, everywhere but in the host and port.
// Escapes already there ("%20") and lone "%" signs are left as they are.
std::string encode_request_url(std::string_view url);

}  // namespace tdm
