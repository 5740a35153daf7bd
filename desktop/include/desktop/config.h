// The built-in application configuration: identity, content-security policy, the page's
// start-up configuration line, the built-in assets, the window icon and the plug-in scripts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webview/webview.h"

namespace veltrane::desktop {

inline constexpr std::string_view PRODUCT_NAME = "Veltrane";
inline constexpr std::string_view MAIN_BINARY_NAME = "veltrane";
inline constexpr std::string_view DEV_URL = "http://localhost:3000/";
inline constexpr std::string_view DEEP_LINK_SCHEME = "veltrane";
inline constexpr std::string_view UPDATER_ENDPOINT_PATH =
    "/releases/check/{{target}}/{{current_version}}";

// What the page finds in window.__VELTRANE_CONFIG__.
struct PageConfig {
  std::uint16_t api_port = 0;
  bool is_production = false;
  std::string cloud_base_url;
  std::string stripe_publishable_key;
  std::string posthog_project_key;
  std::string machine_id;
  std::string machine_id_readable;
  std::string app_version;
  std::string git_sha;
  bool has_datasets = false;
};
std::string page_config_script(const PageConfig& config);

// Whether `.has-datasets` exists, looked for in the data, then the cache directory, then the
// `veltrane` folder below the cache base.
bool has_datasets(const std::optional<std::filesystem::path>& data_dir,
                  const std::optional<std::filesystem::path>& cache_dir,
                  const std::optional<std::filesystem::path>& cache_base);

struct CspInputs {
  std::string product_api_base;  // empty: left out
  std::uint16_t local_service_port = 8742;
  std::array<std::string, 2> inline_script_hashes;  // 'sha256-...' sources of /index.html
};
std::string content_security_policy(const CspInputs& inputs);

// The two hash sources of the built start page, computed by the build.
std::array<std::string, 2> index_inline_script_hashes();

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string source_package_name;  // the source package the program is built from
};

// The application context handed to the web-view framework.
struct AppContext {
  std::string product_name;
  std::string main_binary_name;
  std::string identifier;
  std::string dev_url;
  std::string content_security_policy;
  std::vector<std::string> frame_origins;  // the policy's frame sources but the page's own
  nlohmann::json plugins;                  // "deep-link" and "updater"
  PackageInfo package;
  webview::Icon default_icon;
  webview::AssetLookup assets;
  std::vector<std::string> plugin_scripts;
  std::shared_ptr<const webview::AccessAuthority> access;  // the main window's access list
};
AppContext run_inner();

// The built-in asset table (exact, case-sensitive path lookup; decoded on every get).
std::optional<webview::Asset> get_asset(std::string_view path);
std::vector<std::string> asset_paths();
std::string_view mime_type_for(std::string_view path);

// The 32x32 RGBA default window icon.
std::span<const std::uint8_t> default_window_icon();

// The main window's command access list and scopes. Command scope ids of the opener; the HTTP
// plug-in's commands have 3 to 6.
inline constexpr std::uint64_t OPEN_URL_SCOPE = 1;
inline constexpr std::uint64_t OPEN_PATH_SCOPE = 2;
struct ScopeHosts {
  std::string product_api_base;  // empty: not in any scope
  std::string snowflake_docs, snowflake_console, snowflake_account_domain;
};
ScopeHosts scope_hosts();  // from the build settings
webview::AccessTables main_window_access_tables(const ScopeHosts& hosts);
// Built on first use from the build settings, shared for the life of the process.
std::shared_ptr<const webview::AccessAuthority> main_window_access();

// The nine start-up scripts: the global API object, then one per plug-in.
std::vector<std::string> plugin_scripts();

}  // namespace veltrane::desktop
