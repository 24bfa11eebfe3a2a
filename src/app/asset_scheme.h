// Serves the page's files from the program's resources on the "app" scheme.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace tdm {

// Registers the scheme on `context`, as a secure, CORS-enabled origin.
void register_asset_scheme(WebKitWebContext* context);

}  // namespace tdm
