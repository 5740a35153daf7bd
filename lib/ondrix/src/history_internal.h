// Chat-history compilation under the blocks' compile modes, and prompt spans.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ondrix/blocks/blocks.h"
#include "ondrix/blocks/error.h"
#include "ondrix/types.h"

namespace ondrix {

namespace spans {
struct CompiledSpan {
  std::vector<std::string> segments;
  std::string path;
  std::uint64_t start = 0, end = 0;  // UTF-16 code units of the LF-normalized texts
  std::uint8_t compile_as = 0;
};
std::string normalize_prompt_text(std::string_view text);
std::pair<std::string, std::vector<CompiledSpan>> text_and_spans(
    const std::vector<blocks::CompiledBlock>& blocks);
}  // namespace spans

namespace history_compiler {
struct CompiledHistory {
  std::vector<ChatMessage> messages;
  std::vector<std::vector<spans::CompiledSpan>> spans;
};
error::PromptResult<CompiledHistory> compile_history(const std::vector<ChatMessage>& history);
}  // namespace history_compiler

}  // namespace ondrix
