// The orchestrating agent's system prompt: notes, the allowed tools in full, the dataset map,
// the conversation, tables, joins, variables and the user's memories.
#include "agents/agents_internal.h"
#include "ondrix/tools/tools.h"
#include "schema_internal.h"
#include "sections_internal.h"

namespace ondrix::prompts::agents::orchestration::orchestration_system {
using blocks::Block;

blocks::Prompt prompt(AgentSystemPromptParams params) {
  SystemPromptInputs in = system_prompt_inputs(params);
  std::vector<Block> kids;
  auto append = [&](std::vector<Block> blocks) {
    for (Block& b : blocks) kids.push_back(std::move(b));
  };
  append(tables::important_notes::important_notes_blocks(params));
  append(prompts::tools::format_all_tools(params.allowed_tools, in.filter_op_values,
                                          in.extreme_op_values, in.duckdb_reserved_keywords,
                                          in.behaviors));
  append(dataset::dataset_map_blocks::dataset_map_blocks(params));
  append(history::history_blocks(params));
  append_schema_sections(kids, params, in);
  return blocks::Prompt{Block::make_children(std::move(kids), {}, "orchestration_system")
                            .with_mode(blocks::CompileAs::hoist_latest),
                        std::move(in.behaviors)};
}

}  // namespace ondrix::prompts::agents::orchestration::orchestration_system
