// Every thread of our libraries and of the program starts here. What a thread's first use of some
// per-thread data would allocate (the C++ runtime's exception state) the C library cannot refuse:
// it ends the process when memory is short just then. So a new thread sets that up first, the
// moment it starts, while the memory its start just found is still there, and makes the places of
// the keys that hold our own per-thread state (the modules keep none in `thread_local`: see
// base/thread_slot.h). When its body returns, it runs the end steps while all of its per-thread
// data is still whole.
//
// A thread that cannot start (a process limit, memory) is the caller's to answer for: the starts
// that throw say so, the one that returns an error gives the text; nothing here ends the process.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace veltrane::tasks {

// Starts a detached thread that prepares itself, then runs `body`. Throws std::system_error when
// it cannot start (std::thread's own behaviour).
void start_thread(std::function<void()> body);
// The same, the thread named `name` (cut to the system's 15 bytes) before its body runs, so that
// a look at the process's threads tells what each is for.
void start_thread(std::string_view name, std::function<void()> body);

// The same for a thread that its owner joins.
std::thread start_joinable_thread(std::function<void()> body);
std::thread start_joinable_thread(std::string_view name, std::function<void()> body);

// A named thread with a stack of `stack_bytes` (bodies that need more than the default: an
// embedded interpreter, a deep build), joined by its owner with pthread_join, or detached from
// the start. When it cannot start, nothing runs and the text says why.
enum class ThreadJoin { Joinable, Detached };
std::expected<pthread_t, std::string> start_sized_thread(std::string_view name,
                                                         std::size_t stack_bytes, ThreadJoin join,
                                                         std::function<void()> body);

// The text of a start that failed with the error number `err`, naming the thread.
std::string thread_start_failure(std::string_view name, int err);

// Adds a step that every thread started here runs before its body (a layer's own per-thread
// state, touched once). Steps must not throw. Add each once, before the threads that need it.
// Each shared library and module carries its own copy of this table: a step runs for the threads
// that the same library starts, so the code that registers it and the code that starts its
// threads must be linked into the same one.
using ThreadPrepare = void (*)();
void add_thread_prepare(ThreadPrepare step);

// Runs the steps on the calling thread (a thread that did not start here but is about to work
// for us).
void prepare_this_thread();

// Adds a step that every thread started here runs after its body has returned (or the thread was
// ended by pthread_exit), before the C library runs the destructors of its keys, whose order it
// does not say: a per-thread state that must be let go while the thread's other state is still
// whole (an interpreter's thread state). Steps must not throw; the same rules as for
// add_thread_prepare hold.
using ThreadEnd = void (*)();
void add_thread_end(ThreadEnd step);

// Whether the calling thread runs the end steps: it was started here and its body has not
// returned yet. A thread that did not start here never runs them.
bool thread_ends_here() noexcept;

}  // namespace veltrane::tasks
