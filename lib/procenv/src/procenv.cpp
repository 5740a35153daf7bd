/*
 * Wraps the C library's environment calls and the raw environ array behind one mutex, with names
 * checked before the lock is taken. Ordinary variables go through setenv and unsetenv until the
 * seal flag is set. Reserved ones live in a small table of buffers that the environment points at
 * directly, so their values can still change afterwards by writing into those bytes. A reserved
 * variable must therefore be entered before sealing.
 */
#include "procenv/procenv.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "base/no_destructor.h"

extern char** environ;

namespace veltrane::procenv {
namespace {

// Records and child starts may touch the environment during exit.
std::mutex& env_lock() {
  static std::mutex mu;
  return mu;
}

std::atomic<bool> g_sealed{false};

bool valid_name(std::string_view name) {
  // A NUL inside the name would end the C string early, so the call would act on a different,
  // shorter name.
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

namespace {

// The reserved variables' entries: "NAME=" followed by their room, each put into the
// environment with putenv, so the environment points at these very bytes. Never freed.
struct Reserved {
  std::string name;
  char* entry = nullptr;
  std::size_t width = 0;
};
constexpr std::size_t MAX_RESERVED = 8;
std::array<Reserved, MAX_RESERVED>& reserved() {
  static base::NoDestructor<std::array<Reserved, MAX_RESERVED>> table;
  return *table;
}

}  // namespace

// Changed only in place: a set or unset would take the entry out of the environment.
bool is_reserved(std::string_view name) {
  // Runs with env_lock already held by set or unset; the mutex is not recursive, so locking here
  // would deadlock.
  for (const Reserved& r : reserved())
    if (r.entry && r.name == name) return true;
  return false;
}

std::optional<std::string> get(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  std::string key(name);
  std::lock_guard lock(env_lock());
  const char* value = std::getenv(key.c_str());
  if (!value) return std::nullopt;
  // The copy is made before the guard releases the lock, while the pointer from getenv still
  // holds.
  return std::string(value);
}

std::string get_or_empty(std::string_view name) { return get(name).value_or(std::string()); }

bool set(std::string_view name, std::string_view value, bool overwrite) {
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) return false;
  std::string key(name), text(value);
  std::lock_guard lock(env_lock());
  if (g_sealed || is_reserved(name)) return false;
  // With overwrite off and the variable present, setenv leaves it alone and returns 0, so the
  // answer is still true.
  return ::setenv(key.c_str(), text.c_str(), overwrite ? 1 : 0) == 0;
}

bool unset(std::string_view name) {
  if (!valid_name(name)) return false;
  std::string key(name);
  std::lock_guard lock(env_lock());
  if (g_sealed || is_reserved(name)) return false;
  return ::unsetenv(key.c_str()) == 0;
}

bool reserve(std::string_view name, std::size_t width) {
  if (!valid_name(name)) return false;
  std::lock_guard lock(env_lock());
  if (g_sealed) return false;
  // Slots fill from the front and are never emptied, so a duplicate is met before the first free
  // slot. A full table falls through to false.
  for (Reserved& r : reserved()) {
    if (r.entry && r.name == name) return false;
    if (r.entry) continue;
    // Name, '=', room and final NUL: a 2-byte name with width 3 takes 7 bytes. The zero fill makes
    // the value start out empty.
    char* entry = new (std::nothrow) char[name.size() + 1 + width + 1]();
    if (!entry) return false;
    std::memcpy(entry, name.data(), name.size());
    entry[name.size()] = '=';
    // putenv keeps this pointer rather than a copy, so the buffer may be deleted only when the
    // call fails.
    if (::putenv(entry) != 0) {
      delete[] entry;
      return false;
    }
    r = Reserved{std::string(name), entry, width};
    return true;
  }
  return false;
}

bool replace_reserved(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return false;
  std::lock_guard lock(env_lock());
  for (Reserved& r : reserved()) {
    if (!r.entry || r.name != name) continue;
    if (value.size() > r.width) return false;
    char* v = r.entry + r.name.size() + 1;
    std::atomic_ref<char> first(v[0]);
    first.store('\0', std::memory_order_release);
    if (!value.empty()) {
      // For "12.345", bytes 1 to 5 are copied, the NUL goes to v[6], and '1' is stored last. An
      // empty value must skip this, as size() - 1 would wrap around.
      std::memcpy(v + 1, value.data() + 1, value.size() - 1);
      v[value.size()] = '\0';
      first.store(value[0], std::memory_order_release);
    }
    return true;
  }
  return false;
}

void seal() { g_sealed = true; }
bool sealed() { return g_sealed; }

std::vector<std::string> snapshot(const std::vector<std::pair<std::string, std::string>>& overlay) {
  std::vector<std::string> all;
  {
    std::lock_guard lock(env_lock());
    for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
  }
  std::vector<std::string> out;
  out.reserve(all.size() + overlay.size());
  // Maps each name to its index in out, which stays valid because out only grows at the end.
  std::map<std::string, std::size_t, std::less<>> at;
  for (auto& entry : all) {
    std::string key = entry.substr(0, entry.find('='));
    // The first entry of a name is the one getenv finds; a later one is dropped.
    if (at.emplace(std::move(key), out.size()).second) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overlay) {
    if (!valid_name(name)) continue;
    std::string entry = name + "=" + value;
    // A name repeated in the overlay lands here the second time, so its last value wins.
    if (auto it = at.find(name); it != at.end())
      out[it->second] = std::move(entry);
    else {
      at.emplace(name, out.size());
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace veltrane::procenv
