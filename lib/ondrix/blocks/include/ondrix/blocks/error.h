// The one error kind of prompt building: decoding the parameters of a key, or compiling its
// block tree. Callers turn it into their own error records; no caller shows the decoder's own
// description of what was wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ondrix::error {

struct PromptCompileError {
  enum class Kind : std::uint8_t { InvalidPromptParams = 0, HydrationError = 1, CompileError = 2 };

  Kind kind = Kind::CompileError;
  std::string key;  // snake_case prompt key; empty for CompileError
  std::string message;

  static PromptCompileError invalid_params(std::string_view key, std::string_view message);
  static PromptCompileError hydration_error(std::string_view key, std::string_view message);
  static PromptCompileError compile_error(std::string_view message);

  // Record-style debug form, e.g. InvalidPromptParams { key: "message", message: "invalid prompt
  // params" } or CompileError("root must set compile_as explicitly").
  std::string debug_string() const;

  bool operator==(const PromptCompileError&) const = default;
};

template <class T>
using PromptResult = std::expected<T, PromptCompileError>;

}  // namespace ondrix::error
