// Native dialogs over a window: a message, a yes/no or ok/cancel question, or a file chooser,
// answered once on the main thread when the dialog closes; and the page's print requests and
// script dialogs, which the engine shows only on the user's press.
#include <filesystem>

#include "app_internal.h"

namespace veltrane::webview {

void GtkApplication::show_dialog(std::string_view label, DialogRequest request,
                                 std::function<void(DialogAnswer)> done) {
  auto it = windows_.find(std::string(label));
  GtkWindow* parent = it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
  using Kind = DialogRequest::Kind;
  auto* callback = new std::function<void(DialogAnswer)>(std::move(done));
  if (request.kind == Kind::Open || request.kind == Kind::Save) {
    bool save = request.kind == Kind::Save;
    GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.empty() ? nullptr : request.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, !save && request.multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!request.default_path.empty()) {
      std::filesystem::path p(request.default_path);
      if (save && !std::filesystem::is_directory(p)) {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      } else {
        gtk_file_chooser_set_current_folder(fc, p.c_str());
      }
    }
    for (const auto& [name, extensions] : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       auto* cb = static_cast<std::function<void(DialogAnswer)>*>(data);
                       DialogAnswer answer;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         for (GSList* f = files; f; f = f->next) {
                           answer.paths.emplace_back(static_cast<char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                         answer.agreed = !answer.paths.empty();
                       }
                       (*cb)(std::move(answer));
                       delete cb;
                       g_object_unref(dialog);
                     }),
                     callback);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return;
  }
  GtkMessageType type = request.level == "error"        ? GTK_MESSAGE_ERROR
                        : request.level == "warning"    ? GTK_MESSAGE_WARNING
                        : request.kind == Kind::Message ? GTK_MESSAGE_INFO
                                                        : GTK_MESSAGE_QUESTION;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             request.message.c_str());
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  auto label_or = [](const std::string& given, const char* fallback) {
    return given.empty() ? fallback : given.c_str();
  };
  if (request.kind != Kind::Message)
    gtk_dialog_add_button(
        GTK_DIALOG(dialog),
        label_or(request.cancel_label, request.kind == Kind::Ask ? "_No" : "_Cancel"),
        GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog),
                        label_or(request.ok_label, request.kind == Kind::Ask ? "_Yes" : "_OK"),
                        GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* cb = static_cast<std::function<void(DialogAnswer)>*>(data);
                     (*cb)(DialogAnswer{response == GTK_RESPONSE_OK, {}});
                     delete cb;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   callback);
  gtk_widget_show(dialog);
}

namespace {

// How soon after the user's press a print request or a script's dialog still counts as the
// user's: the press that ran the page's handler and the handler's work after it, on a machine
// that may be slow just then (the span a browser gives a user's activation).
constexpr std::int64_t PRESS_GESTURE_US = 5'000'000;

}  // namespace

bool GtkApplication::pressed_recently(WebKitWebView* view) {
  Window* w = window_of(view);
  return w && w->last_user_press_us != 0 &&
         g_get_monotonic_time() - w->last_user_press_us <= PRESS_GESTURE_US;
}

void GtkApplication::connect_page_dialogs(Window& w) {
  // Run before the view's own handlers, which may take the event; the press is only noted.
  auto note = +[](GtkWidget* view, GdkEvent*, gpointer) -> gboolean {
    if (Window* w = instance()->window_of(WEBKIT_WEB_VIEW(view)))
      w->last_user_press_us = g_get_monotonic_time();
    return FALSE;
  };
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(note), nullptr);
  g_signal_connect(w.view, "key-press-event", G_CALLBACK(note), nullptr);
  g_signal_connect(
      w.view, "print",
      G_CALLBACK(+[](WebKitWebView* view, WebKitPrintOperation*, gpointer) -> gboolean {
        return instance()->print_requested(view);
      }),
      nullptr);
  g_signal_connect(
      w.view, "script-dialog",
      G_CALLBACK(+[](WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) -> gboolean {
        return instance()->script_dialog_requested(view, dialog);
      }),
      nullptr);
}

// TRUE: handled here, and no dialog opens. The engine's own dialog runs a loop of its own, which
// the exit does not wait for (request_exit).
bool GtkApplication::print_requested(WebKitWebView* view) {
  if (pressed_recently(view)) return false;
  log(quennet::Level::Warn, "webview: refused a print request that the user did not start");
  return true;
}

// A script's alert, confirm or prompt that the user did not start is answered at once, as if
// dismissed (a confirmation no, a prompt no text); a page being left is let go.
bool GtkApplication::script_dialog_requested(WebKitWebView* view, WebKitScriptDialog* dialog) {
  if (pressed_recently(view)) return false;
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  else if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  log(quennet::Level::Warn,
      "webview: answered a script's dialog that the user did not start, unshown");
  return true;
}

}  // namespace veltrane::webview
