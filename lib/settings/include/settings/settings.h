// Build settings: every built-in URL, host, key and digest, with the test-only run-time overrides.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "veltrane/settings_generated.h"

namespace veltrane::settings {

enum class Setting {
#define VELTRANE_SETTING_ENUM(name, value) name,
  VELTRANE_SETTINGS(VELTRANE_SETTING_ENUM)
#undef VELTRANE_SETTING_ENUM
};

// The setting's name without the VELTRANE_ prefix, e.g. "PRODUCT_API_BASE".
std::string_view name(Setting s);

// The compiled-in value.
std::string_view built_in(Setting s);

// The value in force: in non-production build types VELTRANE_OVERRIDE_<NAME> replaces the
// compiled-in value when it is set (an empty override clears the setting); production ignores it.
std::string value(Setting s);

// The build type text: "prod-release", "prod-debug", "prod-local" or a non-production type.
std::string_view build_type();
bool is_production_build_type(std::string_view type);
bool is_production();

// A test override of a run-time knob that is not a build setting (LOG_POLICY, SERVICE_PORT, ...):
// the value of VELTRANE_OVERRIDE_<name> in non-production builds, empty otherwise.
std::string test_override(std::string_view name);

// A test override that holds a time in milliseconds: its value when it is a whole number above
// zero, else nothing (also in production builds, which read no override).
std::optional<std::chrono::milliseconds> test_override_ms(std::string_view name);

// The overall limit a transfer gets in force: `limit`, or the test setting
// TRANSFER_TIME_LIMIT_MS where that is shorter (tests make a trickling peer fail in reasonable
// time). Zero, no limit, stays zero, so that a transfer that has none still shows in a test.
std::chrono::milliseconds transfer_time_limit(std::chrono::milliseconds limit);

// Plain http:// is accepted only for loopback hosts; https:// always.
bool url_allowed(std::string_view url);

}  // namespace veltrane::settings
