// The built-in assets: a custom scheme, secure and open to CORS, whose every answer (the asset,
// or "Not Found") carries the content-security policy.
#include "app_internal.h"

namespace veltrane::webview {

// The context holds `this` as a bare pointer with no destroy notify, so the application object has
// to outlive every request for the scheme. init calls this before create returns the application,
// hence before a window can ask for an asset.
void GtkApplication::register_asset_scheme(WebKitWebContext* web) {
  std::string scheme(ASSET_SCHEME);
  webkit_web_context_register_uri_scheme(
      web, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkApplication*>(self)->serve_asset(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void GtkApplication::serve_asset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The closing slash belongs to the prefix, so a longer host or an added port does not match it.
  // Such an address ends as the 404 below, as does a missing asset or an unset `assets` callback.
  std::string expected = asset_origin() + "/";
  std::optional<Asset> asset;
  if (uri && std::string_view(uri).starts_with(expected) && options_.assets) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    asset = options_.assets(path && *path ? path : "/");
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!options_.content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy",
                                options_.content_security_policy.c_str());
  // Moving the body out leaves `asset` itself engaged, so the status and the MIME type below can
  // still be chosen by testing it.
  std::string body = asset ? std::move(asset->body) : std::string("Not Found");
  // The bytes take over this heap string and delete it with their last reference, which spares a
  // copy of the asset.
  auto* heap = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, nullptr);
  webkit_uri_scheme_response_set_content_type(response,
                                              asset ? asset->mime_type.c_str() : "text/plain");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only this function's own references; the stream keeps the bytes for as long as it is
  // read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace veltrane::webview
