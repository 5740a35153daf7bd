// Errors of the Arrow layer are values: every fallible function returns Result<T> (or Status),
// and the error carries the display text a caller shows or wraps.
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

#define VARROW_CONCAT_INNER(a, b) a##b
#define VARROW_CONCAT(a, b) VARROW_CONCAT_INNER(a, b)

// Evaluates a Status expression and returns its error from the enclosing function.
#define VARROW_RETURN_IF_ERROR(expr)                                                \
  do {                                                                              \
    auto&& _varrow_status = (expr);                                                 \
    if (!_varrow_status) return std::unexpected(std::move(_varrow_status).error()); \
  } while (0)

// Evaluates a Result expression; on success moves its value into `lhs`, else returns the error.
#define VARROW_ASSIGN_OR_RETURN(lhs, expr)                                               \
  auto&& VARROW_CONCAT(_varrow_result_, __LINE__) = (expr);                              \
  if (!VARROW_CONCAT(_varrow_result_, __LINE__))                                         \
    return std::unexpected(std::move(VARROW_CONCAT(_varrow_result_, __LINE__)).error()); \
  lhs = std::move(*VARROW_CONCAT(_varrow_result_, __LINE__))
