// The home-message agent: the first message a user sees on a dataset, and its later turns.
#include "agents/agents_internal.h"
#include "ondrix/blocks/texts.h"
#include "sections_internal.h"

namespace ondrix::prompts::agents::home_message {
using blocks::Behavior;
using blocks::Block;
using blocks::CompileAs;
using texts::TextId;

namespace home_message_initial {
// Builds a tree of three levels: the root, one "instruction" block, and the single lines in
// reading order.
blocks::Prompt prompt(HomeMessageInitialPromptParams params) {
  // For the lines without parameters, which can be static. The language line is built separately
  // because it holds a value.
  auto line = [](std::string_view name, TextId id, std::vector<Behavior> tags = {}) {
    return Block::make_text(texts::prepared(id), std::move(tags), name)
        .with_mode(CompileAs::static_);
  };
  // The language code is put in as given, with no check here, and the block is last_only since its
  // text depends on the call.
  std::string language = texts::prepared(TextId::home_language);
  replace_all(language, "{language_code}", params.language_code);
  std::vector<Block> kids;
  kids.push_back(line("first_response", TextId::home_first_response));
  kids.push_back(
      Block::make_text(std::move(language), {}, "language").with_mode(CompileAs::last_only));
  kids.push_back(line("intro", TextId::home_intro));
  // The one tagged line, so it alone is tied to the formatting behavior.
  kids.push_back(line("no_headers", TextId::home_no_headers, {Behavior::formatting}));
  kids.push_back(line("learning", TextId::home_learning));
  kids.push_back(line("focus", TextId::home_focus));
  kids.push_back(line("cta", TextId::home_cta));
  kids.push_back(line("followups", TextId::home_followups));
  std::vector<Block> root;
  root.push_back(Block::make_children(std::move(kids), {}, "instruction"));
  return blocks::Prompt{Block::make_children(std::move(root), {}, "home_message_initial")
                            .with_mode(CompileAs::hoist_latest),
                        blocks::active_behaviors(params.behaviors)};
}
}  // namespace home_message_initial

namespace home_message_continue {
// Takes the delegator's parameters and has the same four parts as the minimal delegator's later
// turn: status, artifacts, instructions, query reminder. The differences are the instruction
// sentence and the root's name, so a change to one layout probably concerns the other.
blocks::Prompt prompt(DelegatorAgentContinuePromptParams params) {
  std::vector<Block> kids;
  kids.push_back(Block::make_text(status_text(params.is_error, params.error_message,
                                              params.description, params.result),
                                  {}, "status")
                     .with_mode(CompileAs::every_turn));
  kids.push_back(artifacts::artifact_inventory::artifact_inventory_block(params.artifacts));
  kids.push_back(minimal::minimal_delegator_blocks::delegator_instructions_continue_block(
      "Respond with a single `home_message` tool call.", "next_step", params.can_edit_guidance));
  // Placed last, so the user's query comes after the status and the instructions.
  kids.push_back(data::query_reminder_block(params.query).with_mode(CompileAs::last_only));
  return blocks::Prompt{Block::make_children(std::move(kids), {}, "home_message_continue")
                            .with_mode(CompileAs::last_only),
                        blocks::active_behaviors(params.behaviors)};
}
}  // namespace home_message_continue

}  // namespace ondrix::prompts::agents::home_message
