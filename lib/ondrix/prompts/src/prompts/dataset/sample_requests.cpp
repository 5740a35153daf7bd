/*
 * Builds the prompts that name a dataset and those that ask for sample requests about plots,
 * agents and spreadsheets. Each is a tree of text blocks under a hoist_latest root, with all
 * behaviors passed along. The three sample request prompts go through one shared builder and
 * differ only in the task text and the name of the middle block. Fixed texts are marked static,
 * while the language line, the one part that depends on the parameters, is marked last_only.
 */
#include "ondrix/blocks/texts.h"
#include "sections_internal.h"

namespace ondrix::prompts::dataset {
using blocks::Block;
using blocks::CompileAs;
using blocks::Prompt;
using texts::TextId;

namespace dataset_name_system {
Prompt prompt() {
  static constexpr TextId REQUIREMENTS[] = {
      TextId::dataset_name_requirement_1, TextId::dataset_name_requirement_2,
      TextId::dataset_name_requirement_3, TextId::dataset_name_requirement_4,
      TextId::dataset_name_requirement_5, TextId::dataset_name_requirement_6,
      TextId::dataset_name_requirement_7, TextId::dataset_name_requirement_8,
      TextId::dataset_name_requirement_9, TextId::dataset_name_requirement_10};
  std::string list;
  for (std::size_t i = 0; i < std::size(REQUIREMENTS); ++i) {
    // The separator goes before each item but the first, so the ten requirements are joined by
    // nine line breaks and none trails into the section.
    if (i) list += '\n';
    list += texts::prepared(REQUIREMENTS[i]);
  }
  std::vector<Block> kids;
  kids.push_back(Block::make_text(texts::prepared(TextId::dataset_name_system_intro), {}, "intro")
                     .with_mode(CompileAs::static_));
  kids.push_back(Block::make_text(render_section("Output Requirements", list), {}, "requirements")
                     .with_mode(CompileAs::static_));
  return Prompt{Block::make_children(std::move(kids), {}, "dataset_name_system")
                    .with_mode(CompileAs::hoist_latest),
                blocks::all_behaviors()};
}
}  // namespace dataset_name_system

namespace sample_requests {
// Nests the instruction and the output format requirements in a "common" block, followed by the
// markdown rules and the return format. Everything here is fixed text, so the parents are static
// like the leaves. A part that varies with the parameters belongs outside this block.
Block formatting_guidance_plain_block() {
  auto leaf = [](TextId id, std::string_view name) {
    return Block::make_text(texts::prepared(id), {}, name).with_mode(CompileAs::static_);
  };
  std::vector<Block> common;
  common.push_back(leaf(TextId::plain_output_instruction, "instruction"));
  common.push_back(output_format_requirements_block());
  std::vector<Block> kids;
  kids.push_back(
      Block::make_children(std::move(common), {}, "common").with_mode(CompileAs::static_));
  kids.push_back(leaf(TextId::markdown_rules, "markdown_rules"));
  kids.push_back(leaf(TextId::return_format, "return_format"));
  return Block::make_children(std::move(kids), {}, "plain").with_mode(CompileAs::static_);
}

namespace {
// The task must be a fixed text, because it goes into a static block as fetched and no placeholder
// in it is filled.
Prompt variant(const SampleRequestsPromptParams& params, TextId task, std::string_view name) {
  std::string language = texts::prepared(TextId::sample_requests_language);
  // The language code is inserted exactly as given, with no check that it is known or not empty.
  replace_all(language, "{language_code}", params.language_code);
  std::vector<Block> kids;
  kids.push_back(
      Block::make_text(texts::prepared(task), {}, "prompt").with_mode(CompileAs::static_));
  kids.push_back(formatting_guidance_plain_block());
  // Kept as a separate block after the static ones, so that a change of language leaves their text
  // untouched.
  kids.push_back(
      Block::make_text(std::move(language), {}, "language").with_mode(CompileAs::last_only));
  std::vector<Block> middle;
  // The extra level carries the variant's name, so blocks such as "prompt" and "language" sit
  // under different parents in the three prompts while the root name stays the same.
  middle.push_back(Block::make_children(std::move(kids), {}, name));
  return Prompt{Block::make_children(std::move(middle), {}, "sample_requests")
                    .with_mode(CompileAs::hoist_latest),
                blocks::all_behaviors()};
}
}  // namespace

Prompt prompt_plot(const SampleRequestsPromptParams& params) {
  return variant(params, TextId::sample_requests_plot_task, "plot");
}
Prompt prompt_agent(const SampleRequestsPromptParams& params) {
  return variant(params, TextId::sample_requests_agent_task, "agent");
}
Prompt prompt_spreadsheet(const SampleRequestsPromptParams& params) {
  return variant(params, TextId::sample_requests_spreadsheet_task, "spreadsheet");
}
}  // namespace sample_requests

}  // namespace ondrix::prompts::dataset
