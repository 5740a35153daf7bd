// Errors of the projection library: a kind that tells the module which exception to raise,
// and the text the caller sees.
#pragma once

#include <expected>
#include <string>

namespace veltrane::gandrel {

enum class ErrorKind {
  Internal,      // a failed assumption (empty or ragged input, too few neighbours, unfitted model)
  Io,            // the model file could not be written, read or decoded
  InvalidInput,  // points that transform refuses before looking at the model
  Interrupted,   // the caller's check asked a fit to stop; the caller holds the reason
};

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> internal_error(std::string message) {
  return std::unexpected(Error{ErrorKind::Internal, std::move(message)});
}
inline std::unexpected<Error> io_error(std::string message) {
  return std::unexpected(Error{ErrorKind::Io, std::move(message)});
}
inline std::unexpected<Error> interrupted() {
  return std::unexpected(Error{ErrorKind::Interrupted, "interrupted"});
}
inline std::unexpected<Error> invalid_input(std::string message) {
  return std::unexpected(Error{ErrorKind::InvalidInput, std::move(message)});
}

}  // namespace veltrane::gandrel
