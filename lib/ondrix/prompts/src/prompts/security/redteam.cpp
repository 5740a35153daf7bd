// The context of the prompt-injection check (its risk sections) and the check's prompt.
#include "ondrix/blocks/texts.h"
#include "schema_internal.h"
#include "sections_internal.h"

namespace ondrix::prompts::security::redteam {
using blocks::Block;
using blocks::CompileAs;

// Collects each section into a slot chosen by its risk, then emits the slots in a fixed order.
// Kinds without a section are left out.
std::vector<RiskSection> risk_sections(const AgentSystemPromptParams& params) {
  // Must be larger than every Risk value, since the values are used as indexes. A new kind needs
  // this raised and an entry in the list below.
  constexpr std::size_t KINDS = 4;
  std::array<std::optional<RiskSection>, KINDS> by_kind;
  auto keep = [&](std::optional<RiskSection> s) {
    if (s) by_kind[static_cast<std::size_t>(s->risk)] = std::move(s);
  };
  keep(history::history_risk_section(params));
  keep(guidance::guidance_entries::guidance_entries_risk_section(params));
  keep(dataset::dataset_map_blocks::dataset_map_risk_section(params));
  keep(tables::table_map::table_map_risk_section(params));
  std::vector<RiskSection> out;
  // This list alone sets the output order; the order of the keep calls has no effect. A kind not
  // listed here would never be returned.
  for (Risk kind :
       {Risk::DatasetMap, Risk::TableMap, Risk::GuidanceEntries, Risk::ConversationHistory})
    if (auto& s = by_kind[static_cast<std::size_t>(kind)]) out.push_back(std::move(*s));
  return out;
}

// Flattens the sections in that order and drops their risk values.
std::vector<Block> risk_blocks(const AgentSystemPromptParams& params) {
  std::vector<Block> out;
  for (RiskSection& s : risk_sections(params))
    for (Block& b : s.blocks) out.push_back(std::move(b));
  return out;
}

blocks::Prompt prompt(RedteamCheckPromptParams params) {
  auto active = blocks::active_behaviors(params.behaviors);
  std::vector<Block> kids;
  kids.push_back(
      Block::make_text(texts::prepared(texts::TextId::redteam_instructions), {}, "instructions")
          .with_mode(CompileAs::static_));
  // Without system params the prompt has only the instructions and the text to check.
  if (params.system_params)
    for (Block& b : risk_blocks(*params.system_params)) kids.push_back(std::move(b));
  kids.push_back(Block::make_text("\n\nPrompts:\n" + std::move(params.prompt), {}, "prompts"));
  return blocks::Prompt{
      Block::make_children(std::move(kids), {}, "redteam").with_mode(CompileAs::hoist_latest),
      std::move(active)};
}

}  // namespace ondrix::prompts::security::redteam
