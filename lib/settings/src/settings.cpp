/*
 * Answers setting lookups from a table compiled into the program and, outside production builds,
 * lets VELTRANE_OVERRIDE_ environment variables take precedence. The built-in build type gates
 * those overrides, so it is read from the table directly. Time limits and URLs follow rules of
 * their own: an override can only shorten a limit, and plain http passes only for loopback hosts.
 */
#include "settings/settings.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "procenv/procenv.h"
#include "url/url.h"

namespace veltrane::settings {
namespace {

struct Entry {
  std::string_view name;
  std::string_view value;
};

// Indexed by the numeric value of Setting without a bounds check, so the entries must stand in the
// enum's order.
constexpr std::array ENTRIES = {
#define VELTRANE_SETTING_ENTRY(n, v) Entry{#n, v},
    VELTRANE_SETTINGS(VELTRANE_SETTING_ENTRY)
#undef VELTRANE_SETTING_ENTRY
};

std::optional<std::string> env(const std::string& key) { return procenv::get(key); }

}  // namespace

std::string_view name(Setting s) { return ENTRIES[static_cast<size_t>(s)].name; }
std::string_view built_in(Setting s) { return ENTRIES[static_cast<size_t>(s)].value; }

std::string_view build_type() { return built_in(Setting::BUILD_TYPE); }

bool is_production_build_type(std::string_view type) {
  return type == "prod-release" || type == "prod-debug" || type == "prod-local";
}

bool is_production() { return is_production_build_type(build_type()); }

std::string test_override(std::string_view key) {
  if (is_production()) return {};
  return env("VELTRANE_OVERRIDE_" + std::string(key)).value_or(std::string());
}

std::optional<std::chrono::milliseconds> test_override_ms(std::string_view key) {
  std::string v = test_override(key);
  if (v.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll leaves errno alone on success, so a stale error would reject a good number.
  errno = 0;
  long long ms = std::strtoll(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || *end != 0 || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds transfer_time_limit(std::chrono::milliseconds limit) {
  // Zero or less means no limit, and an override must not introduce one.
  if (limit.count() <= 0) return limit;
  auto shorter = test_override_ms("TRANSFER_TIME_LIMIT_MS");
  return shorter && *shorter < limit ? *shorter : limit;
}

std::string value(Setting s) {
  // The build type itself is never overridden: production behaviour must not be switchable.
  if (s != Setting::BUILD_TYPE && !is_production()) {
    // An override set to an empty string still wins; only an unset one falls through to the table.
    if (auto v = env("VELTRANE_OVERRIDE_" + std::string(name(s)))) return *v;
  }
  return std::string(built_in(s));
}

bool url_allowed(std::string_view text) {
  auto u = url::Url::parse(text);
  if (!u) return false;
  return u->scheme() == "https" || (u->scheme() == "http" && url::is_loopback_host(u->host()));
}

}  // namespace veltrane::settings
