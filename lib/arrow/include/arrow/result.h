// Errors of the Arrow layer are values: every fallible function returns Result<T> (or Status),
// and the error carries the display text a caller shows or wraps. `base/try.h` passes one up.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace veltrane::arrow {

struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace veltrane::arrow
