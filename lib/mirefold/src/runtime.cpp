#include "mirefold/runtime.h"

#include <exception>
#include <thread>

namespace veltrane::mirefold {
namespace {

thread_local tasks::Runtime* t_current = nullptr;

}  // namespace

std::expected<MirefoldRuntime, MirefoldIssue> MirefoldRuntime::create() {
  try {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    auto runtime = std::make_shared<tasks::Runtime>(workers);
    tasks::Runtime* raw = runtime.get();
    return MirefoldRuntime(raw, std::move(runtime));
  } catch (const std::exception& e) {
    return std::unexpected(MirefoldIssue::with_text(MirefoldIssue::Kind::Runtime, e.what()));
  }
}

std::expected<MirefoldRuntime, MirefoldIssue> MirefoldRuntime::current() {
  if (t_current == nullptr) {
    return std::unexpected(MirefoldIssue::with_text(
        MirefoldIssue::Kind::Runtime, "the calling thread does not run inside a runtime"));
  }
  return MirefoldRuntime(t_current, nullptr);
}

void MirefoldRuntime::spawn_blocking(std::function<void()> job) const {
  tasks::Runtime* runtime = handle_;
  // The job holds no share of the runtime: the last share released on one of the runtime's own
  // threads would wait for that thread to end.
  handle_->blocking().spawn([runtime, job = std::move(job)] {
    t_current = runtime;
    job();
    t_current = nullptr;
  });
}

}  // namespace veltrane::mirefold
