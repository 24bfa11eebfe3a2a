/*
 * Finds the page's files among the program's GLib resources by putting a fixed prefix before the
 * URL path. Registration comes before the lookups and also checks that the entry document is
 * present.
 */
#include "app/page_assets.h"

#include <gio/gio.h>

#include "app/shell_config.h"

extern "C" void tdm_page_register_resource(void);

namespace tdm {
namespace {

constexpr std::string_view kPrefix = "/tdm/page";

}  // namespace

Status register_page_assets() {
  // A repeated call skips the registration but still checks for the entry document.
  static bool registered = false;
  if (!registered) {
    tdm_page_register_resource();
    registered = true;
  }
  std::string index = page_resource_path("/index.html");
  if (!g_resources_get_info(index.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr,
                            nullptr)) {
    return make_error("the page's index.html is missing from the program's resources");
  }
  return ok_status();
}

std::string page_resource_path(std::string_view url_path) {
  return std::string(kPrefix) + std::string(url_path);
}

Result<PageAsset> find_page_asset(std::string_view url_path) {
  // The empty test has to precede front(), which is undefined on an empty view. Rewriting url_path
  // itself also makes the content type below that of index.html.
  if (url_path.empty() || url_path == "/") url_path = "/index.html";
  if (url_path.front() != '/') return make_error("not a page path");
  std::string resource_path = page_resource_path(url_path);
  GError* error = nullptr;
  GBytes* bytes =
      g_resources_lookup_data(resource_path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!bytes) {
    // Copied first, because g_clear_error frees the message.
    std::string why = error ? error->message : "not found";
    g_clear_error(&error);
    return make_error(why);
  }
  return PageAsset{bytes, content_type_for(url_path)};
}

}  // namespace tdm
