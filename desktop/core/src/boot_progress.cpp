/*
 * Tracks start-up progress and server readiness, sending each report at once if the page listens
 * and holding it otherwise. mark_frontend_ready flips the flag and collects what was held in one
 * critical section. Where locks nest, frontend_ready_ is taken first and a pending lock second;
 * keep that order to avoid deadlock. Events go out after the locks are released, so a listener may
 * call back into the tracker.
 */
#include "desktop_core/boot_progress.h"

#include <charconv>
#include <cmath>

#include "desktop_core/log.h"

namespace veltrane::desktop {

std::string progress_payload(float value) {
  if (!std::isfinite(value)) return "null";
  // 32 bytes are ample for the shortest form of a float; 0.1f becomes "0.1", without the digits a
  // widening to double would show.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "null";
  return std::string(buffer, end);
}

// Each value starts value-initialised: progress 0, both flags false, no pending progress.
BootProgressTracker::BootProgressTracker()
    : progress_(std::make_shared<Guarded<float>>()),
      frontend_ready_(std::make_shared<Guarded<bool>>()),
      pending_progress_(std::make_shared<Guarded<std::optional<float>>>()),
      pending_server_ready_(std::make_shared<Guarded<bool>>()) {}

void BootProgressTracker::set_progress(AppHandle& app, float value) {
  // NaN fails both comparisons and passes unchanged.
  if (value < 0.0f) value = 0.0f;
  if (value > 1.0f) value = 1.0f;
  {
    std::lock_guard lock(progress_->mutex);
    progress_->value = value;
  }
  {
    // Holding this lock across test and store keeps the flag from flipping in between, which would
    // strand the value after the flush.
    std::lock_guard ready(frontend_ready_->mutex);
    if (!frontend_ready_->value) {
      std::lock_guard pending(pending_progress_->mutex);
      // Overwrites any earlier value: 0.2 then 0.5 before the page is ready flushes only 0.5.
      pending_progress_->value = value;
      return;
    }
  }
  (void)app.emit(BOOT_PROGRESS_EVENT, progress_payload(value));
}

void BootProgressTracker::emit_server_ready(AppHandle& app) {
  {
    std::lock_guard ready(frontend_ready_->mutex);
    if (!frontend_ready_->value) {
      std::lock_guard pending(pending_server_ready_->mutex);
      pending_server_ready_->value = true;
      return;
    }
  }
  (void)app.emit(SERVER_READY_EVENT, "null");
}

void BootProgressTracker::mark_frontend_ready(AppHandle& app) {
  std::optional<float> held;
  bool server_ready = false;
  {
    std::lock_guard ready(frontend_ready_->mutex);
    bool was_ready = frontend_ready_->value;
    frontend_ready_->value = true;
    if (was_ready) {
      dsk_log(quennet::Level::Trace, "Frontend called mark_frontend_ready again, ignoring");
      return;
    }
    {
      std::lock_guard pending(pending_progress_->mutex);
      held = pending_progress_->value;
      pending_progress_->value.reset();
    }
    {
      // The flag stays set: it records that readiness was reported before the page listened.
      std::lock_guard pending(pending_server_ready_->mutex);
      server_ready = pending_server_ready_->value;
    }
  }
  dsk_log(quennet::Level::Trace, "Frontend ready, flushing buffered events");
  // Within this flush, progress goes out before readiness.
  if (held) (void)app.emit(BOOT_PROGRESS_EVENT, progress_payload(*held));
  if (server_ready) (void)app.emit(SERVER_READY_EVENT, "null");
}

float BootProgressTracker::progress() const {
  std::lock_guard lock(progress_->mutex);
  return progress_->value;
}
bool BootProgressTracker::frontend_ready() const {
  std::lock_guard lock(frontend_ready_->mutex);
  return frontend_ready_->value;
}
std::optional<float> BootProgressTracker::pending_progress() const {
  std::lock_guard lock(pending_progress_->mutex);
  return pending_progress_->value;
}
bool BootProgressTracker::pending_server_ready() const {
  std::lock_guard lock(pending_server_ready_->mutex);
  return pending_server_ready_->value;
}

}  // namespace veltrane::desktop
