// Where the HTTP engine sends its requests: one client per network interface of a pinned
// download, or the download's own client without an interface name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloader/transfer/http/client.h"

namespace tdm {

struct HttpSource {
  std::optional<std::string> interface_name;
  std::shared_ptr<HttpClient> client;
};

using HttpSources = std::vector<HttpSource>;

}  // namespace tdm
