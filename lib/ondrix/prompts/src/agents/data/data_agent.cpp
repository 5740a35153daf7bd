// The data agent's first-turn and later-turn prompts, and the tool results each later turn
// renders through their own prompt keys.
#include <cstdio>

#include "agents/agents_internal.h"
#include "base/thread_slot.h"
#include "dispatch_internal.h"
#include "schema_internal.h"
#include "sections_internal.h"

namespace ondrix::prompts::agents::data {
using blocks::Behavior;
using blocks::Block;
using blocks::CompileAs;
using texts::TextId;

namespace {
// A tool result may itself be a data agent turn with tool results of its own; past this depth
// the nesting is refused instead of letting hostile parameters exhaust the stack.
constexpr int MAX_TOOL_RESULT_DEPTH = 64;
// The depth of the calling thread, held in its key (nothing to allocate but the key's place).
veltrane::base::ThreadValue<int> g_tool_result_depth;

// fputs adds no line break of its own, so each caller ends its message with one.
void report(const std::string& line) { std::fputs(line.c_str(), stderr); }

// Follows primary_error, then context, then duckdb_error down the details and returns the string
// found there. {"primary_error":{"context":{"duckdb_error":"x"}}} gives "x". A missing key, a step
// that is not an object, or a last value that is empty or not a string gives an empty string,
// which the caller takes as nothing to show.
std::string duckdb_error(const Json& details) {
  const Json* v = &details;
  for (std::string_view key : {"primary_error", "context", "duckdb_error"}) {
    if (!v->is_object()) return {};
    auto it = v->find(key);
    if (it == v->end()) return {};
    // The pointer moves one level down inside the caller's JSON, so no subtree is copied on the
    // way.
    v = &*it;
  }
  // The type test must come first, because get_ref throws when the value is not a string.
  if (!v->is_string() || v->get_ref<const std::string&>().empty()) return {};
  return v->get<std::string>();
}
}  // namespace

// Renders the results in their given order and joins them with a blank line between. A result that
// fails is reported on stderr and left out, so with one failure among three the other two are
// still returned. The fallback is returned for an empty list or when no result could be rendered.
std::string render_tool_result_prompts(const std::vector<ToolResultPrompt>& results,
                                       std::string fallback) {
  if (results.empty()) return fallback;
  std::vector<std::string> kept;
  for (const ToolResultPrompt& r : results) {
    // An unknown key is dropped before the depth is touched, so there is nothing to restore on
    // this path.
    auto key = prompt_key_from_str(r.result_key);
    if (!key) {
      report("Unknown result_key: " + r.result_key + "\n");
      continue;
    }
    // The depth counts the renders now open on this thread. A call that reads 3 stores 4 while its
    // result renders, so tool results nested inside that one read 4.
    const int depth = g_tool_result_depth.get();
    std::string refused;
    // Depth 63 is the last that renders: it stores 64, and a result nested inside it is refused
    // here.
    if (depth >= MAX_TOOL_RESULT_DEPTH)
      refused =
          "tool results nested deeper than " + std::to_string(MAX_TOOL_RESULT_DEPTH) + " levels";
    else if (!g_tool_result_depth.set(depth + 1))
      refused = "no memory to count the nesting";
    // A refusal skips this one result and the loop goes on with the next. It leaves before the
    // restoring store below, since no deeper level was entered.
    if (!refused.empty()) {
      report("Failed to hydrate result prompt with key '" + r.result_key + "': " +
             error::PromptCompileError::hydration_error(r.result_key, refused).debug_string() +
             "\n");
      continue;
    }
    // This call can lead back into this function through a nested data agent turn, so the raised
    // depth must be in place before it. The old depth is put back before the outcome is looked at,
    // so a failed render and a good one leave the same count for the next result.
    auto text = prompt_text(*key, r.result_params);
    (void)g_tool_result_depth.set(depth);  // its place exists now: this store cannot fail
    if (!text) {
      report("Failed to hydrate result prompt with key '" + r.result_key +
             "': " + text.error().debug_string() + "\n");
      continue;
    }
    kept.push_back(std::move(*text));
  }
  // A result that rendered to an empty text still counts as kept, so it keeps the fallback from
  // being used.
  if (kept.empty()) return fallback;
  return join_texts(kept, "\n\n");
}

namespace data_agent_initial {
// Collects the first turn's blocks in the order they stand in the prompt. The can_edit_guidance
// flag goes to three of them (priorities, task header, thinking frame), which must agree on
// whether the agent may edit guidance.
blocks::Prompt prompt(DataAgentInitialPromptParams params) {
  using namespace data_quality_blocks;
  std::vector<Block> kids;
  kids.push_back(agent_intro_block(params.current_datetime, params.query));
  kids.push_back(priority_hierarchy_block(params.can_edit_guidance));
  kids.push_back(imperfect_data_block());
  kids.push_back(blocked_questions_initial_block());
  kids.push_back(steerability_initial_block());
  kids.push_back(dataset::dataset_maps::dataset_maps_block());
  kids.push_back(transparency_block());
  kids.push_back(null_values_signal_block());
  kids.push_back(pre_aggregated_columns_block());
  kids.push_back(assumptions_block());
  kids.push_back(task_header_block(params.can_edit_guidance));
  kids.push_back(prompts::guidance::org_rules::org_rules_block());
  kids.push_back(dsl_response_rules_block());
  kids.push_back(first_action_block());
  kids.push_back(agent_apply_map_block(params.can_edit_guidance));
  return rooted(std::move(kids), "data_agent_initial", CompileAs::hoist_latest,
                blocks::active_behaviors(params.behaviors));
}
}  // namespace data_agent_initial

namespace data_agent_continue {
// Builds a later turn from either an error or a success. The texts of the branch not taken stay
// empty, yet their blocks are still pushed below, so the tree has the same shape for both
// outcomes.
blocks::Prompt prompt(DataAgentContinuePromptParams params) {
  using namespace data_quality_blocks;
  // Runs before the outcome is known. An error turn does not show this text, but results that fail
  // to render are still reported on stderr.
  std::string results =
      render_tool_result_prompts(params.tool_result_prompts, params.result.value_or(""));
  std::string error, engine_error, details, success, guidance;
  // A missing is_error counts as success.
  if (params.is_error.value_or(false)) {
    error = texts::prepared(TextId::data_error);
    replace_all(error, "{error_message}", params.error_message.value_or(""));
    if (params.error_details) {
      // The engine's own message gets its own block when it can be found. The full details below
      // are shown either way and still contain it.
      if (std::string e = duckdb_error(*params.error_details); !e.empty()) {
        engine_error = texts::prepared(TextId::data_duckdb_error);
        replace_all(engine_error, "{details}", e);
      }
      details = texts::prepared(TextId::data_error_details);
      // The replace handler puts a substitute character in place of invalid UTF-8, where the
      // default handler would throw.
      replace_all(details, "{details}",
                  params.error_details->dump(2, ' ', false, Json::error_handler_t::replace));
    }
  } else {
    success = texts::prepared(TextId::data_success);
    replace_all(success, "{description}", params.description.value_or(""));
    replace_all(success, "{result_data}", results);
    // Guidance is shown on success alone, and an empty text is treated like a missing one.
    if (params.guidance && !params.guidance->empty()) {
      guidance = texts::prepared(TextId::data_guidance_note);
      replace_all(guidance, "{guidance}", *params.guidance);
    }
  }
  auto every_turn = [](std::string_view name, std::string text, std::vector<Behavior> tags = {}) {
    return Block::make_text(std::move(text), std::move(tags), name)
        .with_mode(CompileAs::every_turn);
  };

  // The notes are gathered in a list of their own and enter the prompt further down as a single
  // block named "notes".
  std::vector<Block> notes;
  notes.push_back(
      Block::make_text(render_heading("Notes"), {}, "heading").with_mode(CompileAs::static_));
  notes.push_back(notes_join_safety_block());
  notes.push_back(static_text("reporting_rules", TextId::data_reporting_rules));
  notes.push_back(static_text("followup_cta_rules", TextId::data_followup_cta_rules));
  notes.push_back(notes_time_unit_rules_block());

  std::vector<Block> kids;
  // The result block is pushed twice, here for the error and below for the success. One of the two
  // calls gets an empty text.
  kids.push_back(latest_result_block(error));
  kids.push_back(every_turn("duckdb_error", std::move(engine_error)));
  kids.push_back(every_turn("error_details", std::move(details)));
  kids.push_back(latest_result_block(success));
  kids.push_back(every_turn("memory", std::move(guidance), {Behavior::memory_management}));
  kids.push_back(every_turn("prior_thinking", prior_thinking_block(params.prior_thinking_trace)));
  kids.push_back(artifacts::artifact_inventory::artifact_inventory_block(params.artifacts));
  kids.push_back(variables::derived_columns::derived_columns_block(params.generated_columns));
  kids.push_back(tables::inspected_tables::inspected_tables_block(params.inspected_tables));
  kids.push_back(creative_persistence_block());
  kids.push_back(blocked_questions_continue_block());
  kids.push_back(steerability_continue_block());
  kids.push_back(null_values_signal_block());
  kids.push_back(pre_aggregated_columns_block());
  kids.push_back(
      prompts::guidance::followup_guidance::followup_guidance_block(params.can_edit_guidance));
  // Takes the same artifacts as the inventory block above, so the next action's wording agrees
  // with what that block was given.
  kids.push_back(next_action_block(params.artifacts));
  kids.push_back(Block::make_children(std::move(notes), {}, "notes"));
  kids.push_back(dsl_response_rules_block());
  kids.push_back(completion_notice_block());
  // The mode is set here on the finished block. Other prompts push the same reminder without
  // setting one.
  kids.push_back(query_reminder_block(params.query).with_mode(CompileAs::last_only));
  return rooted(std::move(kids), "data_agent_continue", CompileAs::last_only,
                blocks::active_behaviors(params.behaviors));
}
}  // namespace data_agent_continue

}  // namespace ondrix::prompts::agents::data
