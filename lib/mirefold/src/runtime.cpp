#include "mirefold/runtime.h"

#include <exception>
#include <thread>

#include "base/thread_slot.h"
#include "tasks/thread_start.h"

namespace veltrane::mirefold {
namespace {

// The runtime whose blocking job the calling thread runs. Its place is made as our threads start
// (see base/thread_slot.h); a job on a thread without one finds no current runtime.
base::ThreadValue<tasks::Runtime*> g_current;
void reserve_current() { (void)g_current.reserve(); }
[[maybe_unused]] const bool current_prepared = (tasks::add_thread_prepare(&reserve_current), true);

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
  tasks::Runtime* const current = g_current.get();
  if (current == nullptr) {
    return std::unexpected(MirefoldIssue::with_text(
        MirefoldIssue::Kind::Runtime, "the calling thread does not run inside a runtime"));
  }
  return MirefoldRuntime(current, nullptr);
}

void MirefoldRuntime::spawn_blocking(std::function<void()> job) const {
  tasks::Runtime* runtime = handle_;
  // The job holds no share of the runtime: the last share released on one of the runtime's own
  // threads would wait for that thread to end.
  handle_->blocking().spawn([runtime, job = std::move(job)] {
    const bool noted = g_current.set(runtime);
    job();
    if (noted) (void)g_current.set(nullptr);
  });
}

}  // namespace veltrane::mirefold
