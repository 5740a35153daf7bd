// What the embedded Python runtime uses of the desktop application around it: the application
// handle (resource and data directories, events, tasks) and the start-up progress tracker,
// both from the desktop's core library.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "desktop_core/app_handle.h"
#include "desktop_core/boot_progress.h"

namespace veltrane::runtime {

using desktop::AppHandle;
using desktop::AppPtr;
using desktop::BootProgressTracker;

// The application data directory as every runtime operation resolves it:
// "Failed to get app data directory: {}" when the framework cannot name it.
std::expected<std::filesystem::path, std::string> get_app_data_dir(const AppHandle& app);

}  // namespace veltrane::runtime
