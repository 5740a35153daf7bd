// Small helpers the desktop's C++ tests share.
#pragma once

#include <optional>
#include <string>

#include "procenv/procenv.h"

namespace veltrane::desktop::testing {

// Sets (or, for a null value, unsets) one environment variable for the life of the object,
// through procenv: threads that earlier tests left running (the log writer looks up its folder
// each time it opens its file) read the environment meanwhile, and a bare setenv that grows it
// frees the array they are reading.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name), old_(procenv::get(name)) {
    if (value)
      procenv::set(name, value);
    else
      procenv::unset(name);
  }
  ~EnvVar() {
    if (old_)
      procenv::set(name_, *old_);
    else
      procenv::unset(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace veltrane::desktop::testing
