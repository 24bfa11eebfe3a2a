// What one FTP download asks of its server, read once from the download's URL.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace tdm {

struct FtpRequest {
  std::string host;      // the URL's host text
  std::string user;      // percent-decoded; "anonymous" when the URL has none
  std::string password;  // percent-decoded; empty when the URL has none
  std::string path;      // percent-decoded, with its leading "/"
  std::uint16_t port = 21;
  bool secure = false;  // ftps: explicit TLS on the same port
};

// Reads an ftp or ftps URL. The error is the user's message ("URL FTP inválida: …", …).
Result<FtpRequest> parse_ftp_request(const std::string& url);

}  // namespace tdm
