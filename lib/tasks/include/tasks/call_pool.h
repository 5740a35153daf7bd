// Long calls (a batch of model requests, a key check) share a few threads: each call is a fiber of
// one of them and gives its thread to the others at every wait, so a thousand calls at once cost a
// thousand small stacks, not a thousand threads. Calls start in their order of arrival.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace veltrane::base {
template <typename T>
class NoDestructor;
}

namespace veltrane::tasks {

class CallPool {
 public:
  using Call = std::function<void()>;
  // Called instead of the call, on a pool thread, when it can never start (below).
  using Refused = std::function<void(const std::string& cause)>;

  // The process-wide pool; its threads start on demand, at most `max_threads()`, and end after a
  // while without calls.
  static CallPool& instance();
  static std::size_t max_threads();

  // Queues `call` on the least busy thread of the pool. Beside other calls, a call starts only
  // while, once its stack is taken, room is left for what each running call may still need; else
  // it waits, first in its thread's line, and looks again as soon as any call ends (they give
  // memory back), so several start at once where they fit. A call whose stack, or whose fiber,
  // cannot be had with nothing else running gets `refused` with the cause instead. Throws
  // std::system_error when the pool has no thread and none can start (nothing is queued then),
  // std::bad_alloc when there is no memory to queue it.
  void submit(Call call, Refused refused);

  struct Impl;

 private:
  friend class base::NoDestructor<CallPool>;
  CallPool();
  Impl* impl_;  // never destroyed: pool threads may still run while the process exits
};

// From a fiber: runs `body(i)` for every i below `count` beside the calling fiber, each on a
// fiber of the calling fiber's scheduler (the first on the calling fiber itself), and returns once
// every one has finished. What a body throws lands in `errors[i]`; a body whose fiber cannot be
// made gets `refused(i, cause)` and does not run.
void run_beside(std::size_t count, const std::function<void(std::size_t)>& body,
                std::vector<std::exception_ptr>& errors,
                const std::function<void(std::size_t, const std::string&)>& refused);

}  // namespace veltrane::tasks
