// The process environment, read and changed only through here. glibc's setenv frees the old
// variable array when it grows it, and getenv takes no lock, so a read on one thread while
// another thread adds a variable reads freed memory. Every function below takes one
// process-wide lock (one per linked image: the program, libquennet.so and each module carry
// their own copy, so code of one image stays consistent with itself), and reads hand back
// copies, never pointers into the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::procenv {

// The variable's value; nothing when it is not set.
std::optional<std::string> get(std::string_view name);
// The value, or empty when the variable is not set.
std::string get_or_empty(std::string_view name);
// False when the name is empty or holds '=', the C library refuses (out of memory), the
// environment is sealed, or the name is reserved (below).
bool set(std::string_view name, std::string_view value, bool overwrite = true);
bool unset(std::string_view name);

// A variable whose value is known only once threads run, put into the environment before the
// first thread with an empty value, in storage of its own (never freed) with room for `width`
// bytes of value. False once sealed, for a bad name, or when the name is reserved already.
bool reserve(std::string_view name, std::size_t width);
// Replaces the value of a reserved variable, also once sealed: the bytes are overwritten where
// they are, so the environment's array is neither grown nor moved nor freed, and C getenv on any
// thread and every child started from now on see the new value. The first byte is written last,
// so a reader of the empty value sees it empty or whole. False for a name not reserved, or a
// value longer than its room or holding NUL.
bool replace_reserved(std::string_view name, std::string_view value);

// From now on set and unset change nothing and answer false. A program seals its environment
// before it starts its first thread: code the lock cannot reach (GTK, X11, the web engine, the C
// library's own getenv) reads the environment on other threads, and adding a variable frees the
// array they walk.
void seal();
bool sealed();

// "NAME=value" entries of the whole environment with the overlay applied (an overlay entry
// replaces a variable of the same name in place, new names follow in overlay order): the
// explicit environment a child process is started with.
std::vector<std::string> snapshot(
    const std::vector<std::pair<std::string, std::string>>& overlay = {});

}  // namespace veltrane::procenv
