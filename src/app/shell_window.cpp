#include "app/shell_window.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_icon_progress.h"
#include "app/asset_scheme.h"
#include "app/bounded_call.h"
#include "app/page_assets.h"
#include "app/page_bridge.h"
#include "app/page_theme.h"
#include "downloader/manager/command_table.h"

namespace tdm {
namespace {

struct Shell {
  WindowConfig config;
  CommandTable* commands;
  std::shared_ptr<PageEventSink> events;
  ShellOptions options;
  AppIconProgress progress;
  GtkApplication* app = nullptr;
  bool window_built = false;
  GtkWindow* window = nullptr;  // null again once the window is destroyed
  WebKitWebView* view = nullptr;
};

// The exit save waits for locks that downloads and commands hold for short moments; this bounds
// the wait so that a closed window always ends the program.
constexpr std::chrono::seconds kExitSaveLimit{10};

void save_for_exit(CommandTable& commands) {
  if (!run_within([&commands] { commands.on_exit_event(); }, kExitSaveLimit)) {
    std::fprintf(stderr, "the exit save did not finish within %lld s; ending without it\n",
                 static_cast<long long>(kExitSaveLimit.count()));
  }
}

// The page's background, from its own style sheet.
GdkRGBA page_background_rgba() {
  Rgb rgb = kFallbackBackground;
  if (Result<PageAsset> sheet = find_page_asset("/styles.css")) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(sheet->bytes, &size));
    if (std::optional<Rgb> found = page_background(std::string_view(data, size))) rgb = *found;
    g_bytes_unref(sheet->bytes);
  }
  return GdkRGBA{rgb.red, rgb.green, rgb.blue, 1.0};
}

[[noreturn]] void fail_to_build(const std::string& why) {
  std::fprintf(stderr, "error while building the application: %s\n", why.c_str());
  std::exit(101);
}

void open_in_browser(Shell& shell, const char* uri) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(shell.window, uri, GDK_CURRENT_TIME, &error)) {
    std::fprintf(stderr, "could not open %s in the browser: %s\n", uri, error->message);
    g_error_free(error);
  }
}

// The view never leaves the page's own origin: a link elsewhere goes to the desktop's browser
// (http and https only), anything else nowhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  Shell& shell = *static_cast<Shell*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (uri && is_web_link(uri) &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    open_in_browser(shell, uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window, ever
}

// The page's alert and confirm as native dialogs; confirm answers with the user's choice.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  Shell& shell = *static_cast<Shell*>(data);
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(
      shell.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), shell.config.title.c_str());
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(box), "_Cancelar", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), "_Aceptar", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // The page waits for the answer, as it does for the browser's own dialogs.
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  return TRUE;
}

// An automation session's end closes the view: close the window as a user would.
void on_view_close(WebKitWebView*, gpointer data) {
  gtk_window_close(static_cast<Shell*>(data)->window);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // Exit requested: unfinished downloads are saved as paused before the window goes.
  save_for_exit(*static_cast<Shell*>(data)->commands);
  return FALSE;
}

// The window is gone: the program ends, whatever else the application still holds.
void on_window_destroy(GtkWidget*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  shell.window = nullptr;
  shell.view = nullptr;
  g_application_quit(G_APPLICATION(shell.app));
}

// The page's process ended under it (a crash, or the system ended it for memory). An automation
// session dies with it and can never close the window; a user gets the page back.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  std::fprintf(stderr, "the page's web process ended (%s)\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
               : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                                                                  : "ended by the program");
  if (shell.options.automation) {
    if (shell.window) gtk_window_close(shell.window);
  } else {
    webkit_web_view_load_uri(view, shell.config.page_uri.c_str());
  }
  return TRUE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

// A driver that went away without ending its session (killed, or its connection lost) leaves a
// window nobody drives: close it as the session's end would.
void on_automation_session_gone(gpointer data, GObject*) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.window) gtk_window_close(shell.window);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(shell.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell.config.automation_name.c_str());
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), &shell);
  g_object_weak_ref(G_OBJECT(session), on_automation_session_gone, &shell);
}

void on_event_batch_evaluated(GObject* view, GAsyncResult* result, gpointer) {
  // Nothing to read; finishing releases the result. A page between loads drops the batch.
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  g_clear_error(&error);
}

// Sets one of WebKit's named features; one this WebKit does not know is left alone.
void set_feature(WebKitSettings* settings, const char* identifier, bool enabled) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::strcmp(webkit_feature_get_identifier(feature), identifier) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
  }
  webkit_feature_list_unref(features);
}

// Each frame composes only what changed on the page, not the whole window: on a machine that
// renders GL in software, composing the window at every frame of the progress bars' animations
// took more than a core.
void compose_only_damage(WebKitSettings* settings) {
  set_feature(settings, "UseDamagingInformationForCompositing", true);
}

WebKitWebView* create_view(Shell& shell) {
  WebKitWebContext* context = webkit_web_context_get_default();
  register_asset_scheme(context);
  if (shell.options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
      "is-controlled-by-automation", shell.options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  compose_only_damage(settings);
  // The page's own background, so no white frame shows before it paints.
  const GdkRGBA background = page_background_rgba();
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(on_create_window), &shell);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &shell);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
  return WEBKIT_WEB_VIEW(view);
}

// The page starts loading before the window exists, so WebKit's helper processes start while
// the application registers and the window is built.
void start_page(Shell& shell) {
  shell.view = create_view(shell);
  g_object_ref_sink(shell.view);  // held until the window takes it
  attach_page_bridge(shell.view, *shell.commands, shell.progress);
  WebKitWebView* view = shell.view;
  shell.events->set_deliver([view](const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, on_event_batch_evaluated,
                                        nullptr);
  });
  webkit_web_view_load_uri(view, shell.config.page_uri.c_str());
}

// The window itself wears the page's background too, for the frames before the view has drawn.
void paint_background(GtkWidget* window) {
  const GdkRGBA rgba = page_background_rgba();
  gchar* colour = gdk_rgba_to_string(&rgba);
  const std::string css = std::string("window { background-color: ") + colour + "; }";
  g_free(colour);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

void build_window(GtkApplication* app, Shell& shell) {
  const WindowConfig& config = shell.config;
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
  shell.window = window;
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_role(window, config.label.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry minimum = {};
  minimum.min_width = config.min_width;
  minimum.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon =
          gdk_pixbuf_new_from_resource(page_resource_path("/icon.png").c_str(), nullptr)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  paint_background(GTK_WIDGET(window));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &shell);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &shell);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  g_object_unref(shell.view);
  gtk_widget_show_all(GTK_WIDGET(window));
}

void on_activate(GtkApplication* app, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.window) {
    gtk_window_present(shell.window);  // a second start shows the running window
    return;
  }
  if (shell.window_built) return;  // closed: the program is ending
  shell.window_built = true;
  build_window(app, shell);
  // The setup hook runs once, after the window exists.
  shell.commands->on_setup();
}

}  // namespace

void run_shell(const WindowConfig& config, CommandTable& commands,
               std::shared_ptr<PageEventSink> events, const ShellOptions& options) {
  g_set_prgname(config.automation_name.c_str());
  g_set_application_name(config.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) fail_to_build("cannot open the display");

  auto* shell =
      new Shell{config, &commands, std::move(events), options, AppIconProgress(config.desktop_id)};
  // Test sessions run side by side, each with its own home; a user start stays single.
  GtkApplication* app = gtk_application_new(
      config.application_id.c_str(),
      options.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  shell->app = app;
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), shell);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    fail_to_build(error->message);
  }
  // A second start only asks the running window to show itself.
  const bool built = !g_application_get_is_remote(G_APPLICATION(app));
  if (built) start_page(*shell);
  const int status = g_application_run(G_APPLICATION(app), 0, nullptr);

  if (built) {
    // The exit event: save again, as downloads may have moved on since the request.
    save_for_exit(commands);
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  }
  std::fflush(nullptr);
  // Runners are not awaited: their downloads are already saved as paused.
  std::_Exit(status);
}

void hand_over_to_running_window(const WindowConfig& config,
                                 const std::filesystem::path& data_folder) {
  g_set_prgname(config.automation_name.c_str());
  // Only a running window that owns the application's name on the session bus can be raised;
  // without a bus (or without a display) there is nothing to ask.
  if (gtk_init_check(nullptr, nullptr)) {
    GtkApplication* app =
        gtk_application_new(config.application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    if (g_application_register(G_APPLICATION(app), nullptr, nullptr) &&
        g_application_get_is_remote(G_APPLICATION(app))) {
      const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
  std::fprintf(stderr, "%s is already running on the data folder %s\n", config.title.c_str(),
               data_folder.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace tdm
