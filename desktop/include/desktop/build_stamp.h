// The compile-time build record and the service port it implies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::desktop {

struct BuildStamp {
  std::string_view build_type;
  std::string_view app_version;
  std::string_view git_sha;  // 7 hexadecimal characters
  std::string_view stamp_epoch;

  // 8742 for "prod-release", "prod-debug" and "prod-local" (whole text), else 8743.
  std::uint16_t server_port() const;
  bool is_production() const;
};

const BuildStamp& BUILD_STAMP();

inline constexpr std::uint16_t PRODUCTION_PORT = 8742;
inline constexpr std::uint16_t DEVELOPMENT_PORT = 8743;

// The port the service uses in this run: server_port(), or VELTRANE_OVERRIDE_SERVICE_PORT in
// test builds (when it is a port number).
std::uint16_t service_port();

}  // namespace veltrane::desktop
