// The artifact agent's first turn and the guidance agent's first and later turns.
#include "agents/agents_internal.h"
#include "ondrix/blocks/texts.h"
#include "sections_internal.h"

namespace ondrix::prompts::agents {
using blocks::Block;
using blocks::CompileAs;
using texts::TextId;

namespace artifact::artifact_agent_initial {
// Compiled with all behaviors, where the guidance prompts below take the active ones from their
// parameters. A behavior switched off by the caller therefore has no effect on this agent.
blocks::Prompt prompt(ArtifactAgentInitialPromptParams params) {
  std::vector<Block> kids;
  kids.push_back(filled_text("header", TextId::agent_header,
                             {{"{current_datetime}", params.current_datetime}}));
  // Each pair names a placeholder with its braces, so the spelling must match the template
  // exactly.
  kids.push_back(
      filled_text("request", TextId::artifact_request,
                  {{"{query}", params.query}, {"{artifact_type}", params.artifact_type}}));
  kids.push_back(
      filled_text("state", TextId::artifact_state, {{"{current_state}", params.current_state}}));
  kids.push_back(static_text("instructions", TextId::artifact_instructions));
  return rooted(std::move(kids), "artifact_agent_initial", CompileAs::last_only,
                blocks::all_behaviors());
}
}  // namespace artifact::artifact_agent_initial

namespace guidance {
namespace guidance_agent_initial {
// The header and the request hold values of this turn and are given last_only explicitly, because
// the root is hoist_latest. The artifact prompt above has a last_only root and leaves the mode of
// its filled texts to the default.
blocks::Prompt prompt(GuidanceAgentInitialPromptParams params) {
  std::vector<Block> kids;
  kids.push_back(filled_text("header", TextId::agent_header,
                             {{"{current_datetime}", params.current_datetime}},
                             CompileAs::last_only));
  kids.push_back(filled_text("request", TextId::guidance_request, {{"{query}", params.query}},
                             CompileAs::last_only));
  kids.push_back(static_text("instructions", TextId::guidance_instructions));
  kids.push_back(static_text("neuron_definition", TextId::guidance_neuron_definition));
  return rooted(std::move(kids), "guidance_agent_initial", CompileAs::hoist_latest,
                blocks::active_behaviors(params.behaviors));
}
}  // namespace guidance_agent_initial

namespace guidance_agent_continue {
// Fills either the error texts or the success text. All three blocks are pushed in both cases, the
// ones that do not apply with an empty text.
blocks::Prompt prompt(GuidanceAgentContinuePromptParams params) {
  const bool failed = params.is_error.value_or(false);
  std::string error, details, success;
  if (failed) {
    // Description and result are passed as absent, so the shared status helper has the error
    // message alone to work with.
    error = status_text(true, params.error_message, std::nullopt, std::nullopt);
    // The optional may be set and still hold a JSON null, which would be printed as the word
    // "null", so both cases are tested. Invalid UTF-8 in the details is replaced in the dump and
    // does not throw.
    if (params.error_details && !params.error_details->is_null()) {
      // Keys in byte order (the JSON type keeps objects sorted), two spaces per level.
      std::string pretty =
          params.error_details->dump(2, ' ', false, Json::error_handler_t::replace);
      if (!pretty.empty()) {
        details = texts::prepared(TextId::guidance_details);
        replace_all(details, "{details}", pretty);
      }
    }
  } else {
    // A missing description or result is filled in as an empty text, so no placeholder is left in
    // the prompt.
    success = texts::prepared(TextId::guidance_success);
    replace_all(success, "{description}", params.description.value_or(""));
    replace_all(success, "{result}", params.result.value_or(""));
  }
  std::vector<Block> kids;
  kids.push_back(Block::make_text(std::move(error), {}, "error"));
  kids.push_back(Block::make_text(std::move(details), {}, "error_details"));
  kids.push_back(Block::make_text(std::move(success), {}, "success"));
  // Repeats the request from the first turn, with the same text and mode, after the outcome of the
  // last call.
  kids.push_back(filled_text("request", TextId::guidance_request, {{"{query}", params.query}},
                             CompileAs::last_only));
  kids.push_back(static_text("instructions", TextId::guidance_continue_instructions));
  return rooted(std::move(kids), "guidance_agent_continue", CompileAs::every_turn,
                blocks::active_behaviors(params.behaviors));
}
}  // namespace guidance_agent_continue
}  // namespace guidance

}  // namespace ondrix::prompts::agents
