#include "app/page_bridge.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_icon_progress.h"
#include "app/bridge_message.h"
#include "app/bridge_script.h"
#include "app/shell_config.h"
#include "downloader/manager/command_table.h"
#include "downloader/manager/download_folder.h"

namespace tdm {
namespace {

struct Bridge {
  WebKitWebView* view;
  CommandTable* commands;
  AppIconProgress* progress;
};

// One page promise waiting for its answer. Settled exactly once, on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCValue* message)
      : reply_(webkit_script_message_reply_ref(reply)),
        // Reply values must come from the message's own context.
        context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void settle(const Result<std::string>& json_or_error) {
    if (json_or_error) {
      JSCValue* value = jsc_value_new_string(context_, json_or_error->c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, json_or_error.error().c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

gboolean delete_on_main_loop(gpointer pending) {
  delete static_cast<PendingReply*>(pending);
  return G_SOURCE_REMOVE;
}

// WebKit's objects may only be released on the main thread, but a command's thread can hold the
// last reference (its copy of the reply callback); the deleter hands the release over.
std::shared_ptr<PendingReply> make_pending_reply(WebKitScriptMessageReply* reply,
                                                 JSCValue* message) {
  return std::shared_ptr<PendingReply>(new PendingReply(reply, message), [](PendingReply* pending) {
    // Not g_main_context_invoke: a worker may acquire the idle default context and run it there.
    if (g_main_context_is_owner(g_main_context_default())) {
      delete pending;
    } else {
      g_idle_add_full(G_PRIORITY_DEFAULT, delete_on_main_loop, pending, nullptr);
    }
  });
}

// Hands a result from a command's own thread to the main thread.
struct ReplyHop {
  std::shared_ptr<PendingReply> pending;
  Result<std::string> result;
};

gboolean settle_on_main_loop(gpointer data) {
  std::unique_ptr<ReplyHop> hop(static_cast<ReplyHop*>(data));
  hop->pending->settle(hop->result);
  return G_SOURCE_REMOVE;
}

CommandReply reply_from_any_thread(std::shared_ptr<PendingReply> pending) {
  return [pending = std::move(pending)](Result<std::string> result) {
    auto* hop = new ReplyHop{pending, std::move(result)};
    g_idle_add_full(G_PRIORITY_DEFAULT, settle_on_main_loop, hop, nullptr);
  };
}

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<std::shared_ptr<PendingReply>> pending(
      static_cast<std::shared_ptr<PendingReply>*>(data));
  (*pending)->settle(json_string_or_null(text ? std::optional<std::string>(text) : std::nullopt));
}

void read_clipboard(std::shared_ptr<PendingReply> pending) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_text(clipboard, on_clipboard_text,
                             new std::shared_ptr<PendingReply>(std::move(pending)));
}

void write_clipboard(const std::string& args_json, PendingReply& pending) {
  Result<ClipboardWriteArgs> args = decode_clipboard_write_args(args_json);
  if (!args) return pending.settle(make_error(args.error()));
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, args->text.c_str(), static_cast<gint>(args->text.size()));
  // Lets a clipboard manager keep the text after the window closes.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  pending.settle(std::string("null"));
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<std::shared_ptr<PendingReply>> pending(
      static_cast<std::shared_ptr<PendingReply>*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = path;
      g_free(path);
    }
  }
  (*pending)->settle(json_string_or_null(chosen));
  g_object_unref(dialog);
}

void open_dialog(const Bridge& bridge, const std::string& args_json,
                 std::shared_ptr<PendingReply> pending) {
  Result<DialogOpenArgs> args = decode_dialog_open_args(args_json);
  if (!args) return pending->settle(make_error(args.error()));
  // Modal over the window that holds the page.
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(bridge.view));
  GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      args->title.c_str(), parent,
      args->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      args->directory ? "_Seleccionar" : "_Abrir", "_Cancelar");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, args->can_create_directories);
  // The folder field's text is read as a download reads it ("~" is the home folder), so the
  // dialog opens where the download would go.
  const DownloadManager& manager = *bridge.commands->manager();
  Result<std::filesystem::path> typed =
      download_folder(args->default_path, manager.home_dir, manager.default_dir);
  if (args->default_path && !args->default_path->empty() && typed) {
    std::error_code ec;
    const std::filesystem::path& start = *typed;
    if (std::filesystem::is_directory(start, ec)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else if (std::filesystem::exists(start, ec)) {
      gtk_file_chooser_set_filename(chooser, start.c_str());
    } else if (std::filesystem::is_directory(start.parent_path(), ec)) {
      gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response),
                   new std::shared_ptr<PendingReply>(std::move(pending)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void run_command(const Bridge& bridge, const InvokeMessage& call,
                 std::shared_ptr<PendingReply> pending) {
  if (call.command == kClipboardRead) return read_clipboard(std::move(pending));
  if (call.command == kClipboardWrite) return write_clipboard(call.args_json, *pending);
  if (call.command == kDialogOpen) return open_dialog(bridge, call.args_json, std::move(pending));
  // Never waits: the command runs as a task of its own and answers from there.
  if (!bridge.commands->route_command(call.command, call.args_json,
                                      reply_from_any_thread(pending))) {
    pending->settle(make_error(command_not_found_text(call.command)));
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  const Bridge& bridge = *static_cast<Bridge*>(data);
  std::shared_ptr<PendingReply> pending = make_pending_reply(reply, message);
  // The view never leaves the program's own origin, so its address is the sender's.
  const char* uri = webkit_web_view_get_uri(bridge.view);
  if (!uri || !is_app_uri(uri)) {
    pending->settle(make_error("the bridge answers only the program's own page"));
    return TRUE;
  }
  if (!jsc_value_is_string(message)) {
    pending->settle(make_error("bridge message is not a text"));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(message);
  Result<BridgeMessage> decoded = decode_bridge_message(text);
  g_free(text);
  if (!decoded) {
    pending->settle(make_error(decoded.error()));
  } else if (auto* call = std::get_if<InvokeMessage>(&*decoded)) {
    run_command(bridge, *call, std::move(pending));
  } else {
    bridge.progress->set(std::get<ProgressMessage>(*decoded).percent);
    pending->settle(std::string("null"));
  }
  return TRUE;
}

}  // namespace

void attach_page_bridge(WebKitWebView* view, CommandTable& commands, AppIconProgress& progress) {
  auto* bridge = new Bridge{view, &commands, &progress};  // lives as long as the process
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);

  // Only pages of the program's own origin ever get `shellBridge`.
  const std::string allowed = std::string(kAppOrigin) + "/*";
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  const std::string source(bridge_script_source());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  const std::string handler(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), bridge);
}

}  // namespace tdm
