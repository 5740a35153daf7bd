// The developer view of a compiled prompt: every compiled block with its path, tags and mode,
// then the whole text. Shared by the prompt-dump tool and the golden tests.
#pragma once

#include <string>
#include <string_view>

#include "ondrix/blocks/blocks.h"

namespace ondrix::prompts::tools {

// `key` is a snake_case prompt key, `params_text` its JSON parameters. Never throws; errors
// (unknown key, unreadable JSON, a failing prompt) are part of the returned report.
// Returns the report and sets `ok` to whether the prompt compiled.
std::string dump_prompt(std::string_view key, std::string_view params_text, bool& ok);

// The same report for a prompt built by other means (a tool section, a single renderer).
std::string dump_blocks(const blocks::Prompt& p, bool& ok);

}  // namespace ondrix::prompts::tools
