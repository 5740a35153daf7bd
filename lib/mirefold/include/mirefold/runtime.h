// The runtime a sink and its uploads run on: threads the library owns (a share keeps them alive)
// or the runtime the calling thread already runs in (borrowed, not kept alive).
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "mirefold/issue.h"
#include "tasks/tasks.h"

namespace veltrane::mirefold {

class MirefoldRuntime {
 public:
  // A new runtime with one worker per logical processor and a pool for blocking work.
  static std::expected<MirefoldRuntime, MirefoldIssue> create();
  // The runtime whose job the calling thread is running; Runtime issue on any other thread.
  static std::expected<MirefoldRuntime, MirefoldIssue> current();

  // Runs a job that may block (a sink's loop, a schema fetch) on the runtime's pool; the job
  // sees this runtime as current().
  void spawn_blocking(std::function<void()> job) const;

  // The same runtime without a share of it.
  MirefoldRuntime borrowed() const { return MirefoldRuntime(handle_, nullptr); }

  tasks::Runtime& handle() const { return *handle_; }
  // Present when the library created the runtime.
  const std::shared_ptr<tasks::Runtime>& owned() const { return owned_; }

 private:
  MirefoldRuntime(tasks::Runtime* handle, std::shared_ptr<tasks::Runtime> owned)
      : handle_(handle), owned_(std::move(owned)) {}
  tasks::Runtime* handle_;
  std::shared_ptr<tasks::Runtime> owned_;
};

}  // namespace veltrane::mirefold
