// Start-up progress held back until the page says it listens.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop_core/app_handle.h"

namespace veltrane::desktop {

inline constexpr std::string_view BOOT_PROGRESS_EVENT = "boot-progress";
inline constexpr std::string_view SERVER_READY_EVENT = "server-ready";

// Copies share one state, so the managed state, the boot task and the environment set-up see
// the same values. No operation fails towards its caller; emission failures are ignored.
class BootProgressTracker {
 public:
  BootProgressTracker();
  static BootProgressTracker create() { return BootProgressTracker(); }

  // Clamps to [0, 1] (NaN passes) and sends it, or holds only the latest value until ready.
  void set_progress(AppHandle& app, float value);
  // Sends "server-ready", or remembers it until the page is ready.
  void emit_server_ready(AppHandle& app);
  // The page listens: flush the held progress value, then held readiness. Later calls only log.
  void mark_frontend_ready(AppHandle& app);

  // Read-only views for callers and tests.
  float progress() const;
  bool frontend_ready() const;
  std::optional<float> pending_progress() const;
  bool pending_server_ready() const;

 private:
  template <class T>
  struct Guarded {
    mutable std::mutex mutex;
    T value{};
  };
  // Four parts each behind its own lock. The readiness test and the storing of a held report
  // happen under `frontend_ready_`'s lock, and so does the flag flip with the taking of the
  // held reports, so nothing can stay held after the flush.
  std::shared_ptr<Guarded<float>> progress_;
  std::shared_ptr<Guarded<bool>> frontend_ready_;
  std::shared_ptr<Guarded<std::optional<float>>> pending_progress_;
  std::shared_ptr<Guarded<bool>> pending_server_ready_;
};

// The JSON text of a progress payload: the shortest text that reads back as the same 32-bit
// float, or null for NaN and infinities.
std::string progress_payload(float value);

}  // namespace veltrane::desktop
