// What the web engine may load and reach: the compiled content filter that keeps a window's top
// frame on the built-in origin, the start-up scripts that only the built-in origin's top frames
// run, the start page held until the filter is settled, and the proxy setting (with the network
// gate) that lets the engine connect only to the hosts of the content-security policy and the
// frame origins, each at its own port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "app_internal.h"
#include "base/no_destructor.h"
#include "bridge_internal.h"
#include "network_gate.h"

namespace veltrane::webview {
namespace {

// A loopback port of this process's own on which nothing listens: the kernel refuses every
// connection to it at once, and no other program can listen there while the socket is held (for
// the life of the process). Nothing when no such port can be had.
std::optional<std::uint16_t> refusing_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

// The documents the layer's start-up scripts may enter: the built-in origin's only.
std::string built_in_origin_pattern() { return asset_origin() + "/*"; }

// The text as a content rule's URL pattern matches it literally.
std::string literal_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

// A document load of a window's top frame for any address but the built-in origin's is blocked
// before its request is made: navigation decisions cannot tell the top frame from a child frame,
// content rules can. They add this to the navigation decision, which admits the frame origins
// in every frame; child frames load as that decision and the page's policy let them.
std::string top_frame_content_rules() {
  auto top_frame_documents = [](std::string url_filter) {
    return nlohmann::json{{"url-filter", std::move(url_filter)},
                          {"resource-type", {"document"}},
                          {"load-context", {"top-frame"}}};
  };
  // The origin followed by a path, a query or a fragment, or by nothing (the rules' patterns
  // have no alternation).
  std::string origin = "^" + literal_pattern(asset_origin());
  return nlohmann::json::array(
             {{{"trigger", top_frame_documents(".*")}, {"action", {{"type", "block"}}}},
              {{"trigger", top_frame_documents(origin + "[/?#]")},
               {"action", {{"type", "ignore-previous-rules"}}}},
              {{"trigger", top_frame_documents(origin + "$")},
               {"action", {{"type", "ignore-previous-rules"}}}}})
      .dump();
}

}  // namespace

WebKitUserContentManager* GtkApplication::new_user_content(const WindowOptions& o) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The nonce and the page configuration reach no other origin's document. The bridge's world
  // and the page's may start in either order; the page's side holds early calls until the
  // bridge says it is ready.
  add_script(content, bridge_world_script(nonce_, options_.max_message_bytes), BRIDGE_WORLD);
  add_script(content, bridge_page_script());
  for (const auto& s : options_.plugin_scripts) add_script(content, s);
  for (const auto& s : o.init_scripts) add_script(content, s);
  return content;
}

void GtkApplication::add_script(WebKitUserContentManager* content, const std::string& source,
                                const char* world) {
  // Read on the main thread only; never destroyed, like every process-wide object here.
  static const base::NoDestructor<std::string> pattern(built_in_origin_pattern());
  const char* allowed[] = {pattern->c_str(), nullptr};
  constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world
          ? webkit_user_script_new_for_world(source.c_str(), frames, when, world, allowed, nullptr)
          : webkit_user_script_new(source.c_str(), frames, when, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Loads a new window's start page now when the content rules are settled; otherwise
// on_content_rules loads it once they are.
void GtkApplication::start_page(Window& w) {
  if (rules_settled_) {
    if (top_frame_rules_) webkit_user_content_manager_add_filter(w.content, top_frame_rules_);
    if (!w.start_url.empty()) webkit_web_view_load_uri(w.view, w.start_url.c_str());
  } else {
    w.load_held = !w.start_url.empty();
  }
}

// The rules are compiled into a folder of the program's own; the windows' start pages wait
// for them, so no top-frame request leaves before they apply.
void GtkApplication::compile_content_rules() {
  std::filesystem::path dir = options_.private_dir.empty()
                                  ? std::filesystem::path(g_get_user_cache_dir()) /
                                        (g_get_prgname() ? g_get_prgname() : "webview")
                                  : options_.private_dir;
  std::error_code ec;
  std::filesystem::create_directories(dir / "content-rules", ec);
  for (const auto& d : {dir, dir / "content-rules"})
    if (!ec) std::filesystem::permissions(d, std::filesystem::perms::owner_all, ec);
  dir /= "content-rules";
  if (ec) {
    // Settled from the main loop like a compiled rule set, by when the program's log is set
    // up: a record written now, before the program has named its log folder, would be lost.
    std::string why = "no folder for them (" + dir.string() + "): " + ec.message();
    invoke_on_main([this, why] { on_content_rules(nullptr, why); });
    return;
  }
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
  std::string rules = top_frame_content_rules();
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(
      store, "top-frame", source, nullptr,
      +[](GObject* store, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
        instance()->on_content_rules(filter, error ? error->message : "unknown error");
        if (error) g_error_free(error);
        g_object_unref(store);
      },
      nullptr);
  g_bytes_unref(source);
}

void GtkApplication::on_content_rules(WebKitUserContentFilter* filter, const std::string& failure) {
  if (!filter)
    log(quennet::Level::Error,
        "webview: the content rules could not be stored or compiled: " + failure +
            "; navigations are still refused at their decision, and a top frame's "
            "document of another origin on its response");
  top_frame_rules_ = filter;
  rules_settled_ = true;
  for (auto& [label, w] : windows_) {
    if (filter) webkit_user_content_manager_add_filter(w->content, filter);
    if (w->load_held) webkit_web_view_load_uri(w->view, w->start_url.c_str());
    w->load_held = false;
  }
}

// Every connection of the web engine (loads, resource hints, speculative loads, sockets) goes
// through one proxy setting: the admitted IP addresses go direct (GLib's list matches an address
// and port exactly), every other connection goes to the gate, which lets through only the
// admitted names at their admitted ports and is the only one to look a name up. Through a proxy
// the engine looks no name up itself, so a page's chosen host name reaches no resolver. Without
// a gate, a loopback port that refuses every connection stands in for it.
void GtkApplication::limit_network(WebKitWebContext* web) {
  DirectSplit direct =
      split_direct_hosts(network_hosts(options_.content_security_policy, options_.frame_origins));
  std::vector<const char*> ignore;
  for (const auto& host : direct.addresses) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  gate_ = NetworkGate::start(
      std::move(direct.names),
      [this](quennet::Level level, const std::string& message) { log(level, message); });
  std::optional<std::uint16_t> port =
      gate_ ? std::optional(gate_->port()) : refusing_loopback_port();
  if (!gate_)
    invoke_on_main([this, refusing = port.has_value()] {
      log(quennet::Level::Error,
          std::string("webview: the network gate could not start; the web engine "
                      "reaches only the admitted addresses") +
              (refusing ? "" : ", and no loopback port refuses the rest (port 1)"));
    });
  std::string proxy = "http://127.0.0.1:" + std::to_string(port.value_or(1));
  WebKitNetworkProxySettings* settings =
      webkit_network_proxy_settings_new(proxy.c_str(), ignore.data());
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(web), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

// The engine's own look-ups and connections ahead of use, for names and hosts the page writes
// in its hints: a lookup would carry a name of the page's choosing to the resolver (a channel
// out through DNS), whatever the proxy setting, since the engine asks the resolver itself for
// them. The settings switch for prefetching that older engines read does nothing in this one;
// the features below are what hold. A feature this engine does not have is named in the log.
void GtkApplication::limit_view_network(WebKitSettings* settings) {
  static constexpr const char* PAGE_NAMED_LOOKUPS[] = {"LinkDNSPrefetch", "LinkPreconnect",
                                                       "LinkPreconnectEarlyHints", "LinkPrefetch"};
  g_object_set(settings, "enable-dns-prefetching", FALSE, nullptr);
  // Peer connections gather their candidates and look their servers' names up past any proxy.
  webkit_settings_set_enable_webrtc(settings, FALSE);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (const char* wanted : PAGE_NAMED_LOOKUPS) {
    bool found = false;
    for (gsize i = 0, n = webkit_feature_list_get_length(features); i < n && !found; ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (std::string_view(webkit_feature_get_identifier(feature)) != wanted) continue;
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      found = true;
    }
    if (!found)
      log(quennet::Level::Warn, std::string("webview: the web engine has no feature ") + wanted +
                                    " to switch off; its connections still meet the proxy setting");
  }
  webkit_feature_list_unref(features);
}

}  // namespace veltrane::webview
