/*
 * Describes the running build and chooses its service port. The stamp is built from the settings
 * on first use and then shared; its build type selects one of two fixed ports, unless a test
 * override supplies another.
 */
#include "desktop/build_stamp.h"

#include <charconv>

#include "settings/build_record.h"
#include "settings/settings.h"
#include "veltrane/settings_generated.h"

namespace veltrane::desktop {

std::uint16_t BuildStamp::server_port() const {
  return is_production() ? PRODUCTION_PORT : DEVELOPMENT_PORT;
}

bool BuildStamp::is_production() const { return settings::is_production_build_type(build_type); }

const BuildStamp& BUILD_STAMP() {
  static const BuildStamp stamp{settings::build_type(), VELTRANE_APP_VERSION,
                                settings::git_sha().substr(0, 7), settings::stamp_epoch()};
  return stamp;
}

std::uint16_t service_port() {
  std::string text = settings::test_override("SERVICE_PORT");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Accepts only a whole number from 1 to 65535: "9000" passes, while "9000x", "0" and "70000"
  // fall through to the build's port.
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && value > 0 &&
      value <= 65535)
    return static_cast<std::uint16_t>(value);
  return BUILD_STAMP().server_port();
}

}  // namespace veltrane::desktop
