// The page's files, compiled into the program as a compressed resource bundle.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

typedef struct _GBytes GBytes;

namespace tdm {

// Registers the bundle once; fails when it lacks the page's entry document.
Status register_page_assets();

struct PageAsset {
  GBytes* bytes = nullptr;  // owned by the caller (g_bytes_unref)
  std::string_view content_type;
};

// The resource path of a page file, for toolkit loaders ("/icon.png" -> its bundle path).
std::string page_resource_path(std::string_view url_path);

// The file at `url_path` ("/index.html"; "/" means the entry document), or an error text.
Result<PageAsset> find_page_asset(std::string_view url_path);

}  // namespace tdm
