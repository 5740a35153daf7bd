#include "tasks/thread_start.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "base/thread_slot.h"

namespace veltrane::tasks {
namespace {

constexpr std::size_t MAX_STEPS = 16;
template <typename Step>
struct Steps {
  std::array<std::atomic<Step>, MAX_STEPS> steps{};
  std::atomic<std::size_t> count{0};
  void add(Step step) {
    const std::size_t i = count.fetch_add(1);
    if (i < MAX_STEPS) steps[i].store(step);
  }
  void run() const {
    const std::size_t n = std::min(count.load(), MAX_STEPS);
    for (std::size_t i = 0; i < n; ++i)
      if (Step step = steps[i].load()) step();
  }
};
Steps<ThreadPrepare> g_prepare;
Steps<ThreadEnd> g_end;

// What the calling thread has done here: its prepare steps ran; it was started here and runs the
// end steps when its body returns. Held under a key, not in a `thread_local` of this library,
// whose block the C library would make lazily (see base/thread_slot.h).
enum ThreadMarks : std::uintptr_t { PREPARED = 1, ENDS_HERE = 2 };
const base::ThreadValue<std::uintptr_t> g_marks;

// Runs the end steps when the body returns, also when the thread is ended by pthread_exit or a
// cancel (which unwind it).
struct ThreadEndSteps {
  bool armed;
  ~ThreadEndSteps() {
    if (!armed) return;
    g_end.run();
    (void)g_marks.set(g_marks.get() & ~std::uintptr_t{ENDS_HERE});
  }
};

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
    // A thread that cannot note the mark runs no end steps, and what needs them is not kept.
    const ThreadEndSteps end{g_marks.set(ENDS_HERE)};
    prepare_this_thread();
    body();
  };
}

}  // namespace

void add_thread_prepare(ThreadPrepare step) { g_prepare.add(step); }

void add_thread_end(ThreadEnd step) { g_end.add(step); }

bool thread_ends_here() noexcept { return (g_marks.get() & ENDS_HERE) != 0; }

void prepare_this_thread() {
  const std::uintptr_t marks = g_marks.get();
  if (marks & PREPARED) return;
  // A thread that cannot note it runs the steps again at its next call; they may run twice.
  (void)g_marks.set(marks | PREPARED);
  // The C++ runtime keeps its exception and call_once state in its own thread-local block, which
  // the C library makes on the thread's first throw (when memory is short, a bad_alloc's) unless
  // it is made here. The call is declared pure: a result that is not kept would drop the call.
  [[maybe_unused]] volatile int touched = std::uncaught_exceptions();
  g_prepare.run();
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
