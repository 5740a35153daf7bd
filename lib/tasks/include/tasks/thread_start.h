// Every thread of our libraries starts here. What a thread's first use of some per-thread data
// would allocate (the C++ runtime's exception state, a loaded module's lazily allocated
// thread-local data, a destructor's registration) the C library cannot refuse: it ends the
// process when memory is short just then. So a new thread sets all of that up first, the moment
// it starts, while the memory its start just found is still there; after that it meets no such
// allocation.
#pragma once

#include <functional>
#include <thread>

namespace veltrane::tasks {

// Starts a detached thread that prepares itself, then runs `body`. Throws std::system_error when
// it cannot start (std::thread's own behaviour).
void start_thread(std::function<void()> body);

// The same for a thread that its owner joins.
std::thread start_joinable_thread(std::function<void()> body);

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

}  // namespace veltrane::tasks
