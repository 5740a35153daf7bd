// Fixed response-rule blocks shared by several prompts; all static, so a history may repeat them.
#include "ondrix/blocks/fixed_guidance.h"

#include "ondrix/blocks/text.h"
#include "ondrix/blocks/texts.h"

namespace ondrix::prompts {
using blocks::Behavior;
using blocks::Block;
using blocks::CompileAs;
using texts::TextId;

// The caller picks the name, so the same rules can stand under different paths. The block is
// dropped when dsl_guidelines is not active.
Block dsl_rules_block(std::string_view name) {
  // prepared has already turned written escapes into real characters, so the section template
  // receives the body in its final form.
  std::string text = render_section("Response Format", texts::prepared(TextId::dsl_rules));
  return Block::make_text(std::move(text), {Behavior::dsl_guidelines}, name)
      .with_mode(CompileAs::static_);
}

Block qualified_label_guidance_block() {
  std::string text =
      render_section("Fully Qualified Labels", texts::prepared(TextId::qualified_label_guidance));
  return Block::make_text(std::move(text), {Behavior::dsl_guidelines}, "qualified_label_guidance")
      .with_mode(CompileAs::static_);
}

// Parent and children carry the same tag, so with dsl_guidelines off the compile walk stops at the
// parent. Children compile in list order, which puts the label guidance before the rules.
Block dsl_response_rules_block() {
  std::vector<Block> kids;
  kids.push_back(qualified_label_guidance_block());
  kids.push_back(dsl_rules_block("dsl_rules"));
  return Block::make_children(std::move(kids), {Behavior::dsl_guidelines},
                              "dsl_response_rules_section")
      .with_mode(CompileAs::static_);
}

// Nothing here is tagged, so no behavior switch removes these rules.
Block output_format_requirements_block() {
  // The order of the entries is the order in the prompt, and each name ends a path such as
  // "output_requirements.header".
  static constexpr std::pair<std::string_view, TextId> LEAVES[] = {
      {"header", TextId::output_requirements_header},
      {"span_rules", TextId::output_requirements_span_rules},
      {"no_span_backticks", TextId::output_requirements_no_span_backticks},
      {"code_ticks_numbers", TextId::output_requirements_code_ticks_numbers},
      {"code_ticks_no_newlines", TextId::output_requirements_code_ticks_no_newlines},
  };
  std::vector<Block> kids;
  for (const auto& [name, id] : LEAVES)
    kids.push_back(Block::make_text(texts::prepared(id), {}, name).with_mode(CompileAs::static_));
  return Block::make_children(std::move(kids), {}, "output_requirements")
      .with_mode(CompileAs::static_);
}

namespace join_configs {
// Returns plain text instead of a block, so placing and tagging it is up to the caller. Each
// {tool_name} is replaced, and the inserted name is not searched again.
std::string section(std::string_view tool_name) {
  std::string t = texts::prepared(TextId::join_configs_guidance);
  replace_all(t, "{tool_name}", tool_name);
  return t;
}
}  // namespace join_configs

}  // namespace ondrix::prompts
