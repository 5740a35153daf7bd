// The data agent's building blocks: its rules on priorities, steerability, assumptions,
// imperfect data, blocked questions and notes, the data-quality rules and its thinking frame.
#include "agents/agents_internal.h"
#include "sections_internal.h"

namespace ondrix::prompts::agents::data {
using blocks::Behavior;
using blocks::Block;
using blocks::CompileAs;
using texts::TextId;

namespace {
// Puts the name first, so nested calls read from the outside in, and takes over the children it is
// given.
Block parent(std::string_view name, std::vector<Block> kids, std::vector<Behavior> tags = {}) {
  return Block::make_children(std::move(kids), std::move(tags), name);
}
// Wraps a single child. The vector is filled by a move because an initializer list would copy the
// block.
Block one(std::string_view name, Block child, std::vector<Behavior> tags = {}) {
  std::vector<Block> kids;
  kids.push_back(std::move(child));
  return parent(name, std::move(kids), std::move(tags));
}
// A static section whose title and body are both instruction texts.
Block titled(std::string_view name, TextId title, TextId body, std::vector<Behavior> tags) {
  // Both texts are fixed by their ids and no parameter enters them, which is what allows the
  // static mode.
  return Block::make_text(render_section(texts::prepared(title), texts::prepared(body)),
                          std::move(tags), name)
      .with_mode(CompileAs::static_);
}
// Like titled, but the title is written in the code and the body alone comes from the instruction
// texts.
Block fixed_titled(std::string_view name, std::string_view title, TextId body,
                   std::vector<Behavior> tags) {
  return Block::make_text(render_section(title, texts::prepared(body)), std::move(tags), name)
      .with_mode(CompileAs::static_);
}
// For a fixed text that needs behavior tags but no heading. Fixed texts without tags go through
// static_text in this file.
Block tagged_static(std::string_view name, TextId id, std::vector<Behavior> tags) {
  return Block::make_text(texts::prepared(id), std::move(tags), name).with_mode(CompileAs::static_);
}
// A thinking step: it keeps its own line endings.
Block step(std::string_view name, std::string text, std::vector<Behavior> tags, CompileAs mode) {
  Block b = Block::make_text(std::move(text), std::move(tags), name).with_mode(mode);
  // With the newline switched off, each step's text has to bring the line breaks that part it from
  // the next step.
  b.end_with_newline = false;
  return b;
}
}  // namespace

// The tags sit on the parent and the three children carry none, so the section is tagged as a
// whole under two behaviors.
Block assumptions_block() {
  std::vector<Block> kids;
  kids.push_back(
      titled("header", TextId::data_assumptions_title, TextId::data_assumptions_body, {}));
  kids.push_back(static_text("checklist", TextId::data_assumptions_checklist));
  kids.push_back(static_text("close", TextId::data_assumptions_close));
  return parent("assumptions", std::move(kids),
                {Behavior::state_assumptions, Behavior::data_quality_checking});
}

Block task_header_block(bool can_edit_guidance) {
  std::vector<Block> kids;
  kids.push_back(static_text("intro", TextId::data_task_intro));
  // Without edit rights the guidance child is left out altogether, so the block has two children
  // instead of three. The priority hierarchy differs: it keeps its guidance entry and changes the
  // wording.
  if (can_edit_guidance)
    kids.push_back(Block::make_text(texts::prepared(TextId::data_task_guidance),
                                    {Behavior::memory_management}, "guidance"));
  kids.push_back(static_text("footer", TextId::data_task_footer));
  return parent("task_header", std::move(kids));
}

Block first_action_block() {
  return one("first_action", static_text("prompt", TextId::data_first_action));
}

// The first-turn half of a pair with the continue block below. Both use the outer name
// "steerability" and are told apart by the child's name, "initial" or "continue". The behavior tag
// is set on the parent and the child alike, a pattern repeated by the other single-section blocks
// here.
Block steerability_initial_block() {
  return one("steerability",
             fixed_titled("initial", "BE HIGHLY STEERABLE - HONOR EVERY REQUEST",
                          TextId::data_steerability_initial, {Behavior::steerability}),
             {Behavior::steerability});
}

// The later-turn half. It stands in for the initial block in the continue prompt, so a change to
// the steering rules usually concerns both bodies.
Block steerability_continue_block() {
  return one("steerability",
             fixed_titled("continue", "BE HIGHLY STEERABLE - BUILD ON THE CONVERSATION",
                          TextId::data_steerability_continue, {Behavior::steerability}),
             {Behavior::steerability});
}

// Shares the state_assumptions tag with the assumptions section, so the two are tied to the same
// behavior.
Block transparency_block() {
  return one("transparency",
             tagged_static("rules", TextId::data_transparency, {Behavior::state_assumptions}),
             {Behavior::state_assumptions});
}

// Chooses the body by whether there are artifacts at all; their number and content play no part.
// One artifact and ten give the same text, an empty list gives the other. As the choice can differ
// from turn to turn, the block is not static.
Block next_action_block(const std::vector<ArtifactData>& artifacts) {
  TextId body = artifacts.empty() ? TextId::data_next_action_without_artifacts
                                  : TextId::data_next_action_with_artifacts;
  return one("action_prompt", Block::make_text(render_section("Next Action", texts::prepared(body)),
                                               {}, "next_action")
                                  .with_mode(CompileAs::last_only));
}

// Puts the same heading over whatever text it gets. The continue prompt calls it once for the
// error and once for the success, so the text may be empty.
Block latest_result_block(std::string_view text) {
  return one("latest_result",
             Block::make_text(render_section("Latest DSL Result — Make sure to verify it is "
                                             "configured as you intended and described",
                                             text),
                              {}, "section")
                 .with_mode(CompileAs::every_turn));
}

// The parent has no tags here and each child has its own. The practices carry
// data_quality_checking besides tenacity, so a tag moved up to the parent would no longer tell the
// three apart.
Block imperfect_data_block() {
  std::vector<Block> kids;
  kids.push_back(titled("intro", TextId::data_imperfect_title, TextId::data_imperfect_body,
                        {Behavior::tenacity}));
  kids.push_back(tagged_static("practices", TextId::data_imperfect_practices,
                               {Behavior::tenacity, Behavior::data_quality_checking}));
  kids.push_back(tagged_static("mindset", TextId::data_imperfect_mindset, {Behavior::tenacity}));
  return parent("imperfect_data", std::move(kids));
}

// Fills the trace into its template, or returns an empty string when there is no trace or it holds
// nothing but white space, such as " \n". Trimming serves that test alone: the trace itself goes
// in with its spacing unchanged.
std::string prior_thinking_block(const std::optional<std::string>& trace) {
  if (!trace || trim_white_space(*trace).empty()) return {};
  std::string t = texts::prepared(TextId::data_prior_thinking);
  replace_all(t, "{trace}", *trace);
  return t;
}

// First-turn wording for blocked questions. The continue version below has the same outer name and
// tag with its own title and body.
Block blocked_questions_initial_block() {
  return one("blocked_questions",
             titled("initial", TextId::data_blocked_initial_title,
                    TextId::data_blocked_initial_body, {Behavior::disambiguation}),
             {Behavior::disambiguation});
}

Block blocked_questions_continue_block() {
  return one("blocked_questions",
             titled("continue", TextId::data_blocked_continue_title,
                    TextId::data_blocked_continue_body, {Behavior::disambiguation}),
             {Behavior::disambiguation});
}

// This text is fetched with texts::get, while the other direct lookups in this file use
// texts::prepared. Switching to one of the shared helpers would change how it is fetched.
Block completion_notice_block() {
  return one("completion_notice",
             Block::make_text(texts::get(TextId::data_completion_notice), {}, "message")
                 .with_mode(CompileAs::static_));
}

// The header tells the reader to follow the entries in exact order, so the push order is the
// ranking itself: steerability, guidance, disambiguation, restraint, minimal analysis, multi
// activity. Moving a line changes the instructions.
Block priority_hierarchy_block(bool can_edit_guidance) {
  std::vector<Block> kids;
  kids.push_back(
      Block::make_text(render_heading("CRITICAL PRIORITY HIERARCHY (Follow in this exact order)"),
                       {}, "header")
          .with_mode(CompileAs::static_));
  kids.push_back(static_text("steerability", TextId::data_priority_steerability));
  // The guidance rank is present for both values of the flag, so the ranks after it keep their
  // places. The wording alone depends on whether the agent may edit, and the block is not marked
  // static as the header is.
  kids.push_back(
      Block::make_text(texts::prepared(can_edit_guidance ? TextId::data_priority_guidance_edit
                                                         : TextId::data_priority_guidance_view),
                       {Behavior::memory_management}, "guidance"));
  kids.push_back(tagged_static("disambiguation", TextId::data_priority_disambiguation,
                               {Behavior::disambiguation}));
  kids.push_back(static_text("restraint", TextId::data_priority_restraint));
  kids.push_back(static_text("minimal_analysis", TextId::data_priority_minimal_analysis));
  kids.push_back(static_text("multi_activity", TextId::data_priority_multi_activity));
  return parent("priority_hierarchy", std::move(kids));
}

Block creative_persistence_block() {
  return one("creative_persistence",
             titled("section", TextId::data_creative_title, TextId::data_creative_body,
                    {Behavior::tenacity}),
             {Behavior::tenacity});
}

// Returned without a wrapping parent, since the continue prompt places it straight into its own
// "notes" block. The time unit rules below work the same way.
Block notes_join_safety_block() {
  return tagged_static("join_safety", TextId::data_join_safety, {Behavior::join_consideration});
}

Block notes_time_unit_rules_block() {
  return tagged_static("time_unit_rules", TextId::data_time_unit_rules,
                       {Behavior::data_quality_checking});
}

namespace data_quality_blocks {
// The outer name "data_quality" is shared with the pre-aggregated block below, and both prompts
// push the two side by side. The child's name is what tells them apart.
Block null_values_signal_block() {
  return one("data_quality",
             fixed_titled("null_values", "NULL VALUES ARE MEANINGFUL SIGNALS",
                          TextId::data_null_values, {Behavior::data_quality_checking}),
             {Behavior::data_quality_checking});
}

Block pre_aggregated_columns_block() {
  return one("data_quality",
             titled("pre_aggregated", TextId::data_pre_aggregated_title,
                    TextId::data_pre_aggregated_body, {Behavior::data_quality_checking}),
             {Behavior::data_quality_checking});
}

// Builds the thinking frame: the process, the objective, the steps to follow and a worked example
// of those steps. The edit flag changes the focus sentence and the guidance step, in the
// instructions and in the example alike.
Block agent_apply_map_block(bool can_edit_guidance) {
  // The objective is assembled from the inside out. The focus is one or two sentences, it replaces
  // {focus} in the objective, and the finished objective replaces {text} in the outer template.
  // Each replacement inserts a copy, so the inner text must be complete before it is used.
  std::string focus = texts::prepared(TextId::apply_map_focus_a);
  if (can_edit_guidance) focus += " " + texts::prepared(TextId::apply_map_focus_b);
  std::string objective = texts::prepared(TextId::apply_map_objective_focus);
  replace_all(objective, "{focus}", focus);
  std::string text = texts::prepared(TextId::apply_map_objective_text);
  replace_all(text, "{text}", objective);

  // The text ids for one version of the five steps. The calls below fill the members by position
  // and nearly all share one type, so a changed order here would still compile and put texts under
  // the wrong steps.
  struct Steps {
    TextId steer_a, steer_b, scope, guidance_edit, guidance, grain, analysis;
    std::optional<TextId> analysis_end;
  };
  // Used for both the real steps and the example, which gives a step and its example the same
  // name, tags and mode. A step added here appears in both and needs a text id for each.
  auto step_list = [&](const Steps& s) {
    std::vector<Block> out;
    // The two halves are joined with nothing between them, so any space or line break has to come
    // from the texts.
    out.push_back(step("steerability", texts::prepared(s.steer_a) + texts::prepared(s.steer_b),
                       {Behavior::steerability}, CompileAs::static_));
    out.push_back(step("table_scope", texts::prepared(s.scope), {}, CompileAs::static_));
    // With edit rights the edit text comes first, then a line break, then the general text.
    // Without them the general text stands alone, with no empty line before it. This is the one
    // step compiled as defer, while the other four are static.
    std::string guidance =
        can_edit_guidance ? texts::prepared(s.guidance_edit) + "\n" : std::string();
    guidance += texts::prepared(s.guidance);
    out.push_back(
        step("guidance", std::move(guidance), {Behavior::memory_management}, CompileAs::defer));
    out.push_back(step("grain", texts::prepared(s.grain), {Behavior::grain_consideration},
                       CompileAs::static_));
    std::string analysis = texts::prepared(s.analysis);
    // The closing text is given for the example alone. The real steps pass nullopt and end with
    // the analysis text.
    if (s.analysis_end) analysis += texts::prepared(*s.analysis_end);
    out.push_back(step("analysis", std::move(analysis), {}, CompileAs::static_));
    return out;
  };

  std::vector<Block> kids;
  kids.push_back(Block::make_text(texts::prepared(TextId::thinking_process), {}, "process")
                     .with_mode(CompileAs::static_));
  // Not marked static like its neighbours, since the objective inside it varies with the edit
  // flag.
  kids.push_back(Block::make_text(
      "### Current Thinking Objective\n\n" + text + "\n\n### Current Thinking Steps\n\n", {},
      "objective"));
  kids.push_back(parent(
      "steps",
      step_list({TextId::apply_map_step_steerability_a, TextId::apply_map_step_steerability_b,
                 TextId::apply_map_step_table_scope, TextId::apply_map_step_guidance_edit,
                 TextId::apply_map_step_guidance, TextId::apply_map_step_grain,
                 TextId::apply_map_step_analysis, std::nullopt})));
  kids.push_back(Block::make_text("### Example Of Current Thinking Steps\n\nExample thinking trace "
                                  "(follow the format exactly):\n\n",
                                  {}, "example")
                     .with_mode(CompileAs::static_));
  // Has the same name as the introductory text just above it. They are siblings, one a text and
  // the other a parent of steps, so the name alone does not identify either.
  kids.push_back(parent(
      "example",
      step_list({TextId::apply_map_example_steerability_a, TextId::apply_map_example_steerability_b,
                 TextId::apply_map_example_table_scope, TextId::apply_map_example_guidance_edit,
                 TextId::apply_map_example_guidance, TextId::apply_map_example_grain,
                 TextId::apply_map_example_analysis, TextId::apply_map_example_analysis_end})));
  // One tag on the root covers the whole frame, whatever tags the single steps have.
  return parent("thinking", std::move(kids), {Behavior::metathinking});
}
}  // namespace data_quality_blocks

}  // namespace ondrix::prompts::agents::data
