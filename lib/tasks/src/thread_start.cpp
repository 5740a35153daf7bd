#include "tasks/thread_start.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

namespace veltrane::tasks {
namespace {

constexpr std::size_t MAX_STEPS = 16;
std::array<std::atomic<ThreadPrepare>, MAX_STEPS> g_steps{};
std::atomic<std::size_t> g_step_count{0};

// Its first touch also brings this module's whole thread-local block into being, when the module
// was loaded late (dlopen) and its blocks are made on demand.
thread_local bool t_prepared = false;

// The kernel keeps 15 bytes of a thread's name.
constexpr std::size_t NAME_BYTES = 15;

struct Named {
  std::array<char, NAME_BYTES + 1> name{};
  explicit Named(std::string_view text) {
    const std::size_t n = std::min(text.size(), NAME_BYTES);
    std::memcpy(name.data(), text.data(), n);
  }
  void apply() const {
    if (name[0] != '\0') pthread_setname_np(pthread_self(), name.data());
  }
};

std::function<void()> prepared(Named named, std::function<void()> body) {
  return [named, body = std::move(body)] {
    named.apply();
    prepare_this_thread();
    body();
  };
}

}  // namespace

void add_thread_prepare(ThreadPrepare step) {
  const std::size_t i = g_step_count.fetch_add(1);
  if (i < MAX_STEPS) g_steps[i].store(step);
}

void prepare_this_thread() {
  if (t_prepared) return;
  t_prepared = true;
  // The C++ runtime keeps its exception and call_once state in its own thread-local block.
  (void)std::uncaught_exceptions();
  const std::size_t n = std::min(g_step_count.load(), MAX_STEPS);
  for (std::size_t i = 0; i < n; ++i)
    if (ThreadPrepare step = g_steps[i].load()) step();
}

std::thread start_joinable_thread(std::string_view name, std::function<void()> body) {
  return std::thread(prepared(Named(name), std::move(body)));
}

std::thread start_joinable_thread(std::function<void()> body) {
  return start_joinable_thread(std::string_view(), std::move(body));
}

void start_thread(std::string_view name, std::function<void()> body) {
  start_joinable_thread(name, std::move(body)).detach();
}

void start_thread(std::function<void()> body) {
  start_joinable_thread(std::string_view(), std::move(body)).detach();
}

std::string thread_start_failure(std::string_view name, int err) {
  return "the thread " + std::string(name) + " could not start: " + std::strerror(err);
}

std::expected<pthread_t, std::string> start_sized_thread(std::string_view name,
                                                         std::size_t stack_bytes, ThreadJoin join,
                                                         std::function<void()> body) {
  std::unique_ptr<std::function<void()>> run;
  try {
    run = std::make_unique<std::function<void()>>(prepared(Named(name), std::move(body)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(thread_start_failure(name, ENOMEM));
  }
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0)
    return std::unexpected(thread_start_failure(name, err));
  int err = stack_bytes ? pthread_attr_setstacksize(&attr, stack_bytes) : 0;
  if (err == 0 && join == ThreadJoin::Detached)
    err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  if (err == 0)
    err = pthread_create(
        &thread, &attr,
        [](void* raw) -> void* {
          std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
          (*body)();
          return nullptr;
        },
        run.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(thread_start_failure(name, err));
  run.release();  // the thread owns it now
  return thread;
}

}  // namespace veltrane::tasks
