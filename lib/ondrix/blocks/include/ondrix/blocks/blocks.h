// The prompt block tree: named blocks with behaviour tags and compile modes, and the compiler
// that flattens a tree into compiled blocks (for the history compiler) and into prompt text.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrix/blocks/error.h"

namespace ondrix::blocks {

// Prompt features a request can switch off one by one. The numbers fix the listing order.
enum class Behavior : std::uint8_t {
  formatting = 0,
  citing = 1,
  memory_management = 2,
  disambiguation = 3,
  metathinking = 4,
  join_consideration = 5,
  previous_understanding = 6,
  custom_sql = 7,
  artifact_use = 8,
  dsl_guidelines = 9,
  steerability = 10,
  data_quality_checking = 11,
  state_assumptions = 12,
  avoid_math = 13,
  grain_consideration = 14,
  tenacity = 15,
  branding = 16,
};
inline constexpr std::size_t BEHAVIOR_COUNT = 17;

std::string_view behavior_name(Behavior b);
std::optional<Behavior> behavior_from_name(std::string_view name);
// All 17 behaviours in enumeration order.
std::vector<Behavior> all_behaviors();

// Behaviour switch map: a behaviour mapped to false is off; one not named stays on.
using BehaviorSwitches = std::map<Behavior, bool>;
std::vector<Behavior> active_behaviors(const BehaviorSwitches& switches);

// Compile mode, stored and compared as its number by the history compiler.
enum class CompileAs : std::uint8_t {
  defer = 0,
  static_ = 1,
  hoist_latest = 2,
  last_only = 3,
  every_turn = 4,
};

struct Block {
  std::string text;
  std::vector<Block> children;
  std::vector<Behavior> behaviors;
  std::string name;  // never empty
  bool end_with_newline = true;
  CompileAs compile_as = CompileAs::defer;

  // A leaf with its own text. Throws std::invalid_argument("Block name must be non-empty") for
  // an empty name: that is a programming error, never a consequence of request data.
  static Block make_text(std::string text, std::vector<Behavior> tags, std::string_view name);
  // An inner block over children, with empty text.
  static Block make_children(std::vector<Block> children, std::vector<Behavior> tags,
                             std::string_view name);

  // Fluent setters for builders that give a block its own mode or clear the flag.
  Block&& with_mode(CompileAs mode) && {
    compile_as = mode;
    return std::move(*this);
  }
  Block&& without_newline() && {
    end_with_newline = false;
    return std::move(*this);
  }
};

struct Prompt {
  Block root;                       // its compile_as must not be defer
  std::vector<Behavior> behaviors;  // active behaviours, enumeration order, no repeats
};

struct CompiledBlock {
  std::vector<std::string> segments;  // block names from the root down
  std::string path;                   // segments joined with "."
  std::string text;
  std::vector<Behavior> behaviors;            // the block's own tags
  CompileAs compile_as = CompileAs::static_;  // resolved, never defer

  bool operator==(const CompiledBlock&) const = default;
};

namespace compile {

// Error text for a root that leaves its mode deferred.
inline constexpr std::string_view ROOT_MODE_MISSING = "root must set compile_as explicitly";

error::PromptResult<std::vector<CompiledBlock>> compiled_blocks(const Prompt& prompt);
error::PromptResult<std::string> compile_prompt(const Prompt& prompt);

// The recursive step; `path` is restored on success.
error::PromptResult<void> compile_block(const Block& block, const std::vector<Behavior>& active,
                                        CompileAs inherited, std::vector<std::string>& path,
                                        std::vector<CompiledBlock>& out);

}  // namespace compile
}  // namespace ondrix::blocks
