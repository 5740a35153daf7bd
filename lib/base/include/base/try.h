// Passing a failed `std::expected` (the form every fallible function of ours returns) up to the
// caller, so that each error path reads as one line:
//
//   TRY(write_header(out));                          // the value, if any, is dropped
//   ASSIGN_OR_RETURN(auto schema, read_schema(in));  // `schema` is the value
//   ASSIGN_OR_RETURN(field.name, text(v, "name"));   // or assigned to what exists already
//
// The error is returned as it stands, as `std::unexpected(error)`, so the enclosing function's
// error type need only be constructible from it; where the error is turned into another text or
// kind, write the `if` by hand. The expression's result is held by value for the check, so nothing
// it refers to can end before it is read: a temporary is moved (or built in place), an lvalue
// copied and left as it was.
#pragma once

#include <expected>
#include <utility>

#define BASE_TRY_CONCAT_INNER(a, b) a##b
#define BASE_TRY_CONCAT(a, b) BASE_TRY_CONCAT_INNER(a, b)

// Evaluates the expression once; when it holds an error, returns that error.
#define TRY(...)                                                   \
  do {                                                             \
    if (auto base_try_result_ = (__VA_ARGS__); !base_try_result_)  \
      return std::unexpected(std::move(base_try_result_).error()); \
  } while (0)

// Evaluates the expression once; when it holds an error, returns that error, else moves its value
// into `lhs`, which may be a declaration. The hidden name is made from the line, not a counter, so
// that a header's inline code reads the same in every file that includes it: one use a line.
#define ASSIGN_OR_RETURN(lhs, ...) \
  BASE_ASSIGN_OR_RETURN_IMPL(BASE_TRY_CONCAT(base_try_result_, __LINE__), lhs, __VA_ARGS__)

#define BASE_ASSIGN_OR_RETURN_IMPL(result, lhs, ...)              \
  auto result = (__VA_ARGS__);                                    \
  if (!result) return std::unexpected(std::move(result).error()); \
  lhs = *std::move(result)
