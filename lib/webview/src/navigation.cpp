// Navigation policy: which loads of a window's frames may make their request, which new windows
// a page may open (none), how the top frame is kept on the built-in origin, and which refused
// addresses go to the system browser.
#include <malloc.h>

#include <cstdio>

#include "app_internal.h"
#include "url/url.h"

namespace veltrane::webview {

void GtkApplication::connect_navigation(WebKitWebView* view) {
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                     instance()->on_load_changed(view, event);
                   }),
                   nullptr);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error,
                                  gpointer) -> gboolean {
                     return instance()->on_load_failed(view, uri, error);
                   }),
                   nullptr);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     return instance()->decide_policy(view, decision, type);
                   }),
                   nullptr);
}

void GtkApplication::on_load_changed(WebKitWebView* view, WebKitLoadEvent event) {
  const char* uri = webkit_web_view_get_uri(view);
  log(quennet::Level::Debug, "webview: load event " + std::to_string(int(event)) + " for " +
                                 veltrane::url::loggable(uri ? uri : ""));
  // Start-up (GTK, WebKit, the page's first load) frees much of what it allocated; give that
  // back to the system once the page is in, instead of keeping it for the life of the program.
  if (event == WEBKIT_LOAD_FINISHED) ::malloc_trim(0);
  Window* w = window_of(view);
  if (event != WEBKIT_LOAD_COMMITTED || !uri || !w) return;
  if (on_built_in_origin(uri)) {
    w->page_shown = true;
    return;
  }
  // A document that comes without a request (about:blank) meets neither the content rules nor
  // a response decision: bring the window's own page back instead of leaving the top frame
  // off the built-in origin.
  if (on_built_in_origin(w->start_url)) {
    log(quennet::Level::Warn, "webview: the top frame left the built-in origin for " +
                                  veltrane::url::loggable(uri) + "; loading the start page again");
    webkit_web_view_load_uri(view, w->start_url.c_str());
  }
}

// Every failed load of a top frame. Once the window has shown its page, that page stays
// whatever the load ended in (no error page over it); a web address the load was for goes to
// the browser under the hand-off's rules.
gboolean GtkApplication::on_load_failed(WebKitWebView* view, const gchar* uri, GError* error) {
  Window* w = window_of(view);
  bool cancelled =
      error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  log(quennet::Level::Debug, "webview: the top frame's load of " +
                                 veltrane::url::loggable(uri ? uri : "") +
                                 " failed: " + (error ? error->message : "unknown error"));
  if (uri && on_built_in_origin(uri)) {
    if (w && !w->page_shown) {
      // The start page itself did not load and the window stays hidden: say so where a
      // person can see it, and let the view show why.
      std::fprintf(stderr, "webview: loading %s failed: %s\n", veltrane::url::loggable(uri).c_str(),
                   error ? error->message : "unknown error");
      return FALSE;
    }
    return TRUE;
  }
  // A refused navigation was offered to the browser at its decision already.
  if (uri && !cancelled && w && navigation_admitted(uri, options_.frame_origins))
    hand_off(*w, uri, navigations_.started_by_user(uri));
  return TRUE;
}

// A navigation of any frame (a download among them: a link's download attribute turns the
// navigation into one only once it is admitted here) makes its request only to an admitted
// address, whatever state the content rules are in; the decision does not tell the top frame
// from a child frame, so the rule holds for both. A refused one the user started may go to the
// browser. An admitted one elsewhere (a frame origin) is remembered with whether the user
// started it: in the top frame the content rules block it, and its failure decides the
// hand-off. The response decision keeps the top frame on a page of the built-in origin.
gboolean GtkApplication::decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool by_user = webkit_navigation_action_is_user_gesture(action);
    if (!uri || !navigation_admitted(uri, options_.frame_origins)) {
      webkit_policy_decision_ignore(decision);
      if (Window* w = window_of(view)) hand_off(*w, uri ? uri : "", by_user);
      return TRUE;
    }
    if (!on_built_in_origin(uri)) navigations_.remember(uri, by_user);
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    std::string address = uri ? uri : "";
    if (judge_top_frame_navigation(address) == TopFrameNavigation::Allow) {
      Window* w = window_of(view);
      if (!w || same_document(address, w->start_url)) return FALSE;
      // The bare origin, a path with no asset, an asset that is no page, another built-in
      // page (one made for a frame or a picture, with no page script): none is the window's
      // own page with its scripts at work, and the window would be left without a way home.
      webkit_policy_decision_ignore(decision);
      log(quennet::Level::Warn, "webview: no page at " + veltrane::url::loggable(address) +
                                    " for the top frame; loading the start page again");
      invoke_on_main([this, label = w->label] {
        if (auto it = windows_.find(label); it != windows_.end())
          webkit_web_view_load_uri(it->second->view, it->second->start_url.c_str());
      });
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);  // the load fails, and its failure decides
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The layer opens no second window for a page.
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    webkit_policy_decision_ignore(decision);
    if (Window* w = window_of(view))
      hand_off(*w, uri ? uri : "", webkit_navigation_action_is_user_gesture(action));
    return TRUE;
  }
  return FALSE;
}

// Whether an address is the window's start page, whatever query or fragment it carries.
bool GtkApplication::same_document(std::string_view address, std::string_view start) {
  auto document = [](std::string_view uri) { return uri.substr(0, uri.find_first_of("?#")); };
  return document(address) == document(start);
}

// An address the top frame may not show goes to the system browser only when the user
// started the navigation and the program admits the address; anything else stays here.
void GtkApplication::hand_off(const Window& window, const std::string& uri, bool by_user) {
  std::string where = veltrane::url::loggable(uri);
  const char* refusal = nullptr;
  if (judge_top_frame_navigation(uri) != TopFrameNavigation::OpenInBrowser)
    refusal = "not a web address";
  else if (!by_user)
    refusal = "not started by the user";
  else if (!options_.open_external || !options_.open_external(window.label, uri))
    refusal = "outside what the opener admits";
  if (refusal)
    log(quennet::Level::Warn, "webview: refused a navigation to " + where + ": " + refusal);
  else
    log(quennet::Level::Debug, "webview: handed " + where + " to the browser");
}

}  // namespace veltrane::webview
