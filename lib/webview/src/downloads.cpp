// Downloads: the page writes no file, so every download the engine would make on its own is
// refused before it has a destination. Also where the user's own downloads folder is, for the
// program's file scopes.
#include <filesystem>
#include <optional>

#include "app_internal.h"
#include "url/url.h"

namespace veltrane::webview {

void GtkApplication::refuse_downloads(WebKitWebContext* web) {
  // The page writes no file: every download the engine would make on its own (a link with a
  // download attribute, an attachment answered in any frame) is refused.
  g_signal_connect(web, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     instance()->refuse_download(download);
                   }),
                   nullptr);
}

// A download that came with its response (an attachment) is refused at once; one that did not
// yet (a link's download attribute) when its name is known, before any byte is written: it
// never gets a destination.
void GtkApplication::refuse_download(WebKitDownload* download) {
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    const char* name = webkit_uri_response_get_suggested_filename(response);
    cancel_download(download, name ? name : "");
    return;
  }
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* name, gpointer) -> gboolean {
                     instance()->cancel_download(d, name ? name : "");
                     return TRUE;
                   }),
                   nullptr);
}

void GtkApplication::cancel_download(WebKitDownload* download, std::string_view name) {
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  log(quennet::Level::Warn,
      "webview: refused a download of " + veltrane::url::loggable(uri ? uri : "") + " as " +
          nlohmann::json(std::string(name))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  webkit_download_cancel(download);
}

std::optional<std::filesystem::path> user_download_dir() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir)
    return std::filesystem::path(dir);
  const char* home = g_get_home_dir();
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / "Downloads";
}

}  // namespace veltrane::webview
