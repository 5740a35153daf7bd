/*
 * Writes a desktop record through quennet::write_log with the caller's file and line and no
 * extras.
 */
#include "desktop_core/log.h"

namespace veltrane::desktop {

void dsk_log(quennet::Level level, std::string_view message, std::source_location where) noexcept {
  quennet::write_log(DESKTOP_TAG, level, where.file_name(), where.line(), message, {},
                     quennet::ALL);
}

}  // namespace veltrane::desktop
