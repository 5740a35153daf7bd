/*
 * Builds the three kinds of prompt compile error and renders each as one line of debug text. The
 * factories copy their string views, so an error does not depend on the caller's buffers. A
 * compile error has no key: its factory leaves the field empty and debug_string prints the message
 * alone.
 */
#include "ondrix/blocks/error.h"

#include <nlohmann/json.hpp>

namespace ondrix::error {
namespace {
// Dumping the text as a JSON string adds the quotes and escapes inner quotes and control
// characters. The replace handler puts U+FFFD for invalid UTF-8, where the default handler would
// throw while an error is being reported.
std::string debug_quote(std::string_view s) {
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

PromptCompileError PromptCompileError::invalid_params(std::string_view key,
                                                      std::string_view message) {
  return {Kind::InvalidPromptParams, std::string(key), std::string(message)};
}
PromptCompileError PromptCompileError::hydration_error(std::string_view key,
                                                       std::string_view message) {
  return {Kind::HydrationError, std::string(key), std::string(message)};
}
PromptCompileError PromptCompileError::compile_error(std::string_view message) {
  return {Kind::CompileError, std::string(), std::string(message)};
}

std::string PromptCompileError::debug_string() const {
  switch (kind) {
    case Kind::InvalidPromptParams:
      return "InvalidPromptParams { key: " + debug_quote(key) +
             ", message: " + debug_quote(message) + " }";
    case Kind::HydrationError:
      return "HydrationError { key: " + debug_quote(key) + ", message: " + debug_quote(message) +
             " }";
    case Kind::CompileError:
      // Leaves the switch for the return below it, so the function has a return value on every
      // path.
      break;
  }
  return "CompileError(" + debug_quote(message) + ")";
}

}  // namespace ondrix::error
