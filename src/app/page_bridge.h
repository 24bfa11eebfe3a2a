// The page's side door into the program: the injected `shellBridge` script and the handler of
// its messages. Commands go to the download manager, except the window's own (clipboard, open
// dialog); app-icon progress goes to the launcher. Only the program's own page is answered.
#pragma once

typedef struct _WebKitWebView WebKitWebView;

namespace tdm {

class CommandTable;
class AppIconProgress;

// Call before the view loads its first page. Everything given lives as long as the process.
void attach_page_bridge(WebKitWebView* view, CommandTable& commands, AppIconProgress& progress);

}  // namespace tdm
