#include <quennet/writer.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app_state.h"
#include "desktop_core/log.h"
#include "settings/settings.h"
#include "tasks/tasks.h"

namespace veltrane::desktop {

std::expected<void, std::string> DesktopApp::emit(std::string_view event, std::string payload) {
  if (!web_) return std::unexpected(std::string("the application is not running"));
  web_->emit(event, std::move(payload));
  return {};
}

std::expected<std::filesystem::path, std::string> DesktopApp::resource_dir() const {
  if (auto dir = settings::test_override("RESOURCE_DIR"); !dir.empty())
    return std::filesystem::path(dir);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the program: " + ec.message());
  // The build tree and the installed program keep the resources next to the program's folder.
  auto beside = exe.parent_path().parent_path() / "resources";
  if (std::filesystem::is_directory(beside, ec)) return beside;
  return exe.parent_path();
}

std::expected<std::filesystem::path, std::string> DesktopApp::app_data_dir() const {
  return resolve_app_dirs().data;
}
std::expected<std::filesystem::path, std::string> DesktopApp::app_cache_dir() const {
  return resolve_app_dirs().cache;
}
std::expected<std::filesystem::path, std::string> DesktopApp::app_log_dir() const {
  return resolve_app_dirs().log;
}

void DesktopApp::spawn(std::function<void()> task) {
  try {
    tasks::runtime().blocking().spawn(std::move(task));
  } catch (const std::exception& e) {
    // A thread that cannot start (a process or memory limit) costs its task, not the program.
    dsk_log(quennet::Level::Error, std::string("Failed to start a task: ") + e.what());
  }
}

void end_process(int code) {
  std::fflush(nullptr);
  std::quick_exit(code);
}

void DesktopApp::exit(int code) {
  if (!web_) end_process(code);
  web_->exit(code);
}

void DesktopApp::restart() {
  // exec keeps no buffer of this instance: the last records go out first.
  quennet::writer::drain();
  if (web_) web_->restart();
  std::_Exit(1);
}

}  // namespace veltrane::desktop
