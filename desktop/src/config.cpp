/*
 * Assembles the context the web view starts from: names, content security policy, plug-in
 * settings, icon, access list and a lookup into the embedded assets. run_inner gathers it, passing
 * the API base, the local port and the generated script hashes to content_security_policy. One
 * list of payment origins supplies both the policy's frame-src and the context's frame origins, so
 * the two stay equal. The page's configuration script and the dataset check stand apart from that
 * path and work from their arguments.
 */
#include "desktop/config.h"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

#include "assets_generated.h"
#include "codec/json_string.h"
#include "desktop/build_stamp.h"
#include "desktop_core/app_handle.h"
#include "settings/settings.h"

namespace veltrane::desktop {
namespace {

// Hosts the policy names by their role.
constexpr std::string_view PAYMENTS_SCRIPT_HOST = "https://js.stripe.com";
constexpr std::string_view PAYMENTS_HOOKS_HOST = "https://hooks.stripe.com";
// The only other origins the page shows, in its frames (the payment forms).
constexpr std::array<std::string_view, 2> FRAME_ORIGINS = {PAYMENTS_SCRIPT_HOST,
                                                           PAYMENTS_HOOKS_HOST};
constexpr std::string_view PAYMENTS_API_HOST = "https://api.stripe.com";
constexpr std::string_view PAYMENTS_EXTRA_HOST = "https://m.stripe.network";
// Listed under script-src and connect-src, while the ingest host below is only a connection
// target.
constexpr std::string_view ANALYTICS_ASSETS_HOST = "https://us-assets.i.posthog.com";
constexpr std::string_view ANALYTICS_INGEST_HOST = "https://us.i.posthog.com";
constexpr std::string_view FONT_STYLESHEET_HOST = "https://fonts.googleapis.com";
constexpr std::string_view FONT_FILE_HOST = "https://fonts.gstatic.com";

using codec::json_string;

// The file system reports metadata for the path itself (a dangling link counts too).
bool marker_exists(const std::filesystem::path& path) {
  // The error_code overload does not throw: a missing path and a directory that cannot be searched
  // both give false.
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

// Writes a JavaScript assignment, not JSON, so the keys are bare. Text values go through
// json_string, which has to supply the quotes and escapes as none are added here; a new text field
// must take the same route or a quote in it would break the script. Numbers and booleans are
// written raw.
std::string page_config_script(const PageConfig& c) {
  std::string s = "window.__VELTRANE_CONFIG__ = { ";
  s += "apiPort: " + std::to_string(c.api_port);
  s += std::string(", isProduction: ") + (c.is_production ? "true" : "false");
  s += ", cloudBaseUrl: " + json_string(c.cloud_base_url);
  s += ", stripePublishableKey: " + json_string(c.stripe_publishable_key);
  s += ", posthogProjectKey: " + json_string(c.posthog_project_key);
  s += ", machineId: " + json_string(c.machine_id);
  s += ", machineIdReadable: " + json_string(c.machine_id_readable);
  s += ", appVersion: " + json_string(c.app_version);
  s += ", gitSha: " + json_string(c.git_sha);
  s += ", os: \"linux\", arch: \"x86_64\"";
  s += std::string(", hasDatasets: ") + (c.has_datasets ? "true" : "false");
  s += " };";
  return s;
}

// Tries the data directory, the cache directory and the cache base in that order and stops at the
// first marker. An absent directory ends the search, so without data_dir the caches are not looked
// at even when given.
bool has_datasets(const std::optional<std::filesystem::path>& data_dir,
                  const std::optional<std::filesystem::path>& cache_dir,
                  const std::optional<std::filesystem::path>& cache_base) {
  constexpr std::string_view MARKER = ".has-datasets";
  if (!data_dir) return false;
  if (marker_exists(*data_dir / MARKER)) return true;
  if (!cache_dir) return false;
  if (marker_exists(*cache_dir / MARKER)) return true;
  if (!cache_base) return false;
  return marker_exists(*cache_base / "veltrane" / MARKER);
}

std::string content_security_policy(const CspInputs& in) {
  const std::string origin = webview::asset_origin();
  const std::string scheme(webview::ASSET_SCHEME);
  const std::string port = std::to_string(in.local_service_port);
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) {
      // Skipping empty parts keeps the list to single blanks: 'self', an empty hash and blob: give
      // "'self' blob:;".
      if (p.empty()) continue;
      if (!out.empty()) out += ' ';
      out += p;
    }
    return out + ";";
  };
  // Works on its own copy and drops every trailing slash; a base left empty is then skipped by
  // join.
  std::string api = in.product_api_base;
  while (api.ends_with('/')) api.pop_back();
  // A kind of load with its own directive ignores default-src, so a new origin belongs in the
  // directive for its use. Inline scripts run only when they match one of the two hashes, and
  // 'wasm-unsafe-eval' admits WebAssembly without admitting eval. The local service is listed
  // under both loopback names and both protocols because the policy compares host names as text
  // and does not equate localhost with 127.0.0.1.
  std::vector<std::string> directives = {
      "default-src " + join({"'self'", origin}),
      "base-uri " + join({"'self'"}),
      "object-src " + join({"'none'"}),
      "frame-src " + join({"'self'", FRAME_ORIGINS[0], FRAME_ORIGINS[1]}),
      "form-action " + join({"'none'"}),
      "script-src " +
          join({"'self'", "'wasm-unsafe-eval'", in.inline_script_hashes[0],
                in.inline_script_hashes[1], ANALYTICS_ASSETS_HOST, PAYMENTS_SCRIPT_HOST}),
      "style-src " + join({"'self'", "'unsafe-inline'", FONT_STYLESHEET_HOST}),
      "img-src " + join({"'self'", "data:", "blob:", origin}),
      "font-src " + join({"'self'", "data:", FONT_FILE_HOST}),
      "media-src " + join({"'self'", "blob:"}),
      "worker-src " + join({"'self'", "blob:"}),
      "connect-src " + join({"'self'", "http://127.0.0.1:" + port, "http://localhost:" + port,
                             "ws://127.0.0.1:" + port, "ws://localhost:" + port,
                             "ws://" + scheme + ".localhost:" + port, api, ANALYTICS_INGEST_HOST,
                             ANALYTICS_ASSETS_HOST, PAYMENTS_API_HOST, PAYMENTS_EXTRA_HOST,
                             "http://" + std::string(webview::IPC_HOST), "ipc:", scheme + ":"}),
  };
  std::string policy;
  for (const auto& d : directives) {
    if (!policy.empty()) policy += ' ';
    policy += d;
  }
  return policy;
}

// A further inline script in the start page needs a larger array here and another entry in
// script-src, or the policy blocks it.
std::array<std::string, 2> index_inline_script_hashes() {
  return {assets_generated::INDEX_SCRIPT_HASHES[0], assets_generated::INDEX_SCRIPT_HASHES[1]};
}

// Compares endings case-sensitively, so "A.PNG" gets the fallback type. The order of the table is
// free, as no ending closes another: "a.json" does not end in ".js".
std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},    {".js", "text/javascript"},  {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},       {".woff2", "font/woff2"},
      {".woff", "font/woff"},    {".whl", "application/zip"}, {".json", "application/json"},
  };
  for (auto [ext, type] : types)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

std::optional<webview::Asset> get_asset(std::string_view path) {
  using assets_generated::ENTRIES;
  auto end = ENTRIES + assets_generated::ENTRY_COUNT;
  // The binary search relies on the table being sorted by path. It yields the first entry not less
  // than the path, hence the equality check after it.
  auto it = std::lower_bound(ENTRIES, end, path,
                             [](const auto& e, std::string_view p) { return e.path < p; });
  if (it == end || it->path != path) return std::nullopt;
  // Decoded on every request; no decoded copy is kept.
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  size_t available_in = it->size;
  const uint8_t* next_in = it->data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[65536];
  // Each pass yields at most 65,536 bytes, so an asset of 150,000 needs at least three. All input
  // is offered from the start, so a request for more input means truncated data and ends the loop
  // as a failure.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), next_out - buffer);
  }
  BrotliDecoderDestroyInstance(state);
  // Tested after the decoder is destroyed, so success and failure both release it; partial output
  // is discarded.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return webview::Asset{std::string(mime_type_for(path)), std::move(out)};
}

std::vector<std::string> asset_paths() {
  std::vector<std::string> out;
  for (size_t i = 0; i < assets_generated::ENTRY_COUNT; ++i)
    out.emplace_back(assets_generated::ENTRIES[i].path);
  return out;
}

AppContext run_inner() {
  AppContext c;
  c.product_name = PRODUCT_NAME;
  c.main_binary_name = MAIN_BINARY_NAME;
  c.identifier = APP_IDENTIFIER;
  c.dev_url = DEV_URL;
  // Checks just the two ends of the URL and throws before anything else is built.
  if (!c.dev_url.starts_with("http://") || !c.dev_url.ends_with("/"))
    throw std::logic_error("development URL does not parse");
  std::string api = settings::value(settings::Setting::PRODUCT_API_BASE);
  // In test builds a moved service port moves the policy's local sources with it, so the
  // test's page can reach the service it started; shipped builds name 8742 only.
  std::uint16_t local_port = PRODUCTION_PORT;
  // An override that service_port rejects, such as "abc", selects the build's own port, which may
  // differ from PRODUCTION_PORT.
  if (!settings::test_override("SERVICE_PORT").empty()) local_port = service_port();
  c.content_security_policy =
      content_security_policy({api, local_port, index_inline_script_hashes()});
  while (api.ends_with('/')) api.pop_back();
  // The endpoint path is appended as it stands, so the base was trimmed again above; the policy
  // had trimmed only its copy.
  c.plugins = {
      {"deep-link", {{"desktop", {{"schemes", {std::string(DEEP_LINK_SCHEME)}}}}}},
      {"updater",
       {{"endpoints", {api + std::string(UPDATER_ENDPOINT_PATH)}},
        {"pubkey", settings::value(settings::Setting::UPDATER_PUBKEY)}}},
  };
  c.package = {std::string(PRODUCT_NAME), std::string(BUILD_STAMP().app_version), "", "",
               "desktop"};
  auto icon = default_window_icon();
  // The size is stated apart from the image data, so an icon of other dimensions needs these
  // numbers changed too.
  c.default_icon = {32, 32, icon};
  c.frame_origins.assign(FRAME_ORIGINS.begin(), FRAME_ORIGINS.end());
  // Passed as a callback, so building the context decompresses nothing.
  c.assets = [](std::string_view path) { return get_asset(path); };
  c.plugin_scripts = plugin_scripts();
  c.access = main_window_access();
  return c;
}

}  // namespace veltrane::desktop
