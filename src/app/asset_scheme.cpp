/*
 * Answers the web view's requests for the program's own URI scheme with page assets looked up by
 * path. Registration ties serve_asset to a web context; each request then ends once, either in
 * fail() or with a response carrying the asset's bytes, type and headers.
 */
#include "app/asset_scheme.h"

#include <string>

#include <webkit2/webkit2.h>

#include "app/page_assets.h"
#include "app/shell_config.h"

namespace tdm {
namespace {

void fail(WebKitURISchemeRequest* request, const std::string& why) {
  // Finishing the request does not take over the error, so it is freed here afterwards.
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_uri(uri)) return fail(request, std::string("not a page of this program: ") + uri);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is looked up as "/".
  Result<PageAsset> asset = find_page_asset(path ? path : "/");
  if (!asset) return fail(request, asset.error());

  // The stream keeps its own reference to the bytes, so the one held by asset can be dropped at
  // the end.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(asset->bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(asset->bytes)));
  std::string type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // fetch() and module loading read the type from the headers, not only from the response.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own reference to the response, and the response one to the stream; only
  // the local references go here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(asset->bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure keeps WebKit from treating these assets as mixed content; CORS-enabled lets
  // cross-origin requests to the scheme be made.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tdm
