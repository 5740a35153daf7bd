// Guidance entries and user memories: grouped by attachment, ordered, numbered by the guidance
// index; the fixed follow-up and organisation blocks; and the suggested-guidance prompt.
#include <algorithm>
#include <charconv>

#include "ondrix/blocks/texts.h"
#include "schema_internal.h"
#include "sections_internal.h"

namespace ondrix::prompts::guidance {
using blocks::Behavior;
using blocks::Block;
using blocks::CompileAs;
using texts::TextId;

// Reads a decimal position, allowing one leading plus sign and leading zeros: "+7" and "007" both
// give 7. Text such as "", "++7", "-1" or " 7" gives nothing, and so does a number too large for
// 64 bits.
std::optional<std::uint64_t> parse_position(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // The empty check is needed because all_of is true for an empty range. It also catches a lone
  // "+", which is empty once the sign is removed.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, the error that can still occur here is a value out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

// The entry pointers refer to the vector given to ordered_groups, so that vector must outlive the
// groups and must not be resized meanwhile. The sort type and label are filled in only after all
// entries have been collected.
struct Group {
  std::string attachment_id;
  std::vector<const GuidanceEntryData*> entries;
  std::string sort_type;
  std::string label;
};

// What the two builders word differently.
struct Words {
  std::string default_sort_type;  // for a group whose first entry has no type
  std::string default_title_type;
  std::string org_title;
};

// Owns the decoded data that groups and lines point into, so callers keep it in a local for as
// long as they use either.
struct Inputs {
  std::vector<GuidanceEntryData> entries;
  IndexedGuidance index;
};

// Decodes the two keys independently: one that is missing or does not decode leaves its own part
// empty and does not affect the other. Data that is not an object leaves both empty.
Inputs read_inputs(const AgentSystemPromptParams& params) {
  Inputs in;
  if (!params.data->is_object()) return in;
  if (auto it = params.data->find("guidance"); it != params.data->end())
    in.entries = decode_guidance_entries(*it).value_or(std::vector<GuidanceEntryData>{});
  if (auto it = params.data->find("indexed_guidance"); it != params.data->end())
    in.index = decode_indexed_guidance(*it).value_or(IndexedGuidance{});
  return in;
}

std::vector<Group> ordered_groups(const std::vector<GuidanceEntryData>& entries,
                                  const Words& words) {
  std::vector<Group> groups;
  // The keys are views of the attachment ids held by the entries, which stay put while this
  // function runs.
  std::map<std::string_view, std::size_t> at;
  for (const GuidanceEntryData& e : entries) {
    // An entry without an attachment id belongs to no group and is dropped.
    if (!e.attachment_id) continue;
    // The offered value is the index the new group will get from the push_back below. For an id
    // seen before, try_emplace leaves the stored index alone. With ids A, B, A the map holds A at
    // 0 and B at 1, and the third entry joins group 0.
    auto [it, fresh] = at.try_emplace(*e.attachment_id, groups.size());
    if (fresh) groups.push_back(Group{*e.attachment_id, {}, {}, {}});
    groups[it->second].entries.push_back(&e);
  }
  for (Group& g : groups) {
    const GuidanceEntryData& first = *g.entries.front();
    // The first entry alone decides the type. The default replaces only an absent type; one that
    // is present but empty stays empty and is handled by group_title.
    g.sort_type = first.attachment_type.value_or(words.default_sort_type);
    // The label comes from the first entry that has one, which may be later than the entry that
    // set the type.
    for (const GuidanceEntryData* e : g.entries)
      if (e->attachment_label) {
        g.label = *e->attachment_label;
        break;
      }
  }
  // Attachment ids are unique among the groups, so the last comparison settles every tie and the
  // result does not depend on the sort being stable.
  std::ranges::sort(groups, [](const Group& a, const Group& b) {
    return std::tie(a.sort_type, a.label, a.attachment_id) <
           std::tie(b.sort_type, b.label, b.attachment_id);
  });
  return groups;
}

// The position text and guidance id are views into the guidance index, which must outlive the
// line; the text is a copy of its own.
struct Line {
  std::uint64_t position;
  std::string_view position_text;
  std::string_view guidance_id;
  std::string text;
};

// The index decides what is listed and the entries only supply the wording. An entry with no slot
// is left out, and an id found in two slots appears twice. If entries share an id, the last one
// with non-blank guidance wins.
std::vector<Line> numbered_lines(const Group& g, const IndexedGuidance& index) {
  std::map<std::string_view, std::string_view> texts_by_id;
  for (const GuidanceEntryData* e : g.entries)
    if (e->guidance_id && e->guidance && !trim_white_space(*e->guidance).empty())
      texts_by_id[*e->guidance_id] = *e->guidance;
  std::vector<Line> lines;
  auto slots = index.find(g.attachment_id);
  if (slots == index.end()) return lines;
  for (const auto& [position_text, guidance_id] : slots->second) {
    auto position = parse_position(position_text);
    auto text = texts_by_id.find(guidance_id);
    // Slots with an unreadable position, or an id that has no usable text in this group, are
    // skipped. The remaining lines keep their positions, so the printed numbers can have gaps.
    if (!position || text == texts_by_id.end()) continue;
    lines.push_back(Line{*position, position_text, guidance_id, std::string(text->second)});
  }
  // Equal positions are ordered by position text, then guidance id, so prompts stay stable.
  std::ranges::sort(lines, [](const Line& a, const Line& b) {
    return std::tie(a.position, a.position_text, a.guidance_id) <
           std::tie(b.position, b.position_text, b.guidance_id);
  });
  return lines;
}

// The type "org" gets a fixed title and ignores the label. Otherwise type "table" with label
// "Orders" gives "table: Orders", and without a label just "table".
std::string group_title(const Group& g, const Words& words) {
  const std::string& type = g.sort_type.empty() ? words.default_title_type : g.sort_type;
  if (type == "org") return words.org_title;
  if (!g.label.empty()) return type + ": " + g.label;
  return type;
}

// Prints the stored position, not the loop index: positions 2 and 10 come out as "2." and "10.".
// With no lines the result is the title followed by a newline.
std::string section_text(const Group& g, const std::vector<Line>& lines, const Words& words) {
  std::string out = group_title(g, words) + "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += std::to_string(lines[i].position) + ". " + std::string(trim_white_space(lines[i].text));
  }
  return out;
}

}  // namespace

namespace user_memories {
std::vector<Block> user_memory_blocks(const AgentSystemPromptParams& params) {
  Inputs in = read_inputs(params);
  std::string type_word = texts::prepared(TextId::memory_default_type);
  // The same word serves as default sort type and default title, so groups without a type sort
  // under the word they are shown with.
  const Words words{type_word, type_word, texts::prepared(TextId::memory_org_title)};
  std::vector<std::string> sections;
  for (const Group& g : ordered_groups(in.entries, words)) {
    std::string text = section_text(g, numbered_lines(g, in.index), words);
    // A group with no lines still has its title here and is kept; a section is dropped only when
    // its whole text is blank.
    if (!trim_white_space(text).empty()) sections.push_back(std::move(text));
  }
  // Without sections there is no heading or preamble either, as the caller gets an empty list.
  if (sections.empty()) return {};
  std::vector<Block> leaves;
  for (std::size_t i = 0; i < sections.size(); ++i)
    leaves.push_back(
        Block::make_text(sections[i] + "\n\n", {Behavior::memory_management}, std::to_string(i)));
  std::vector<Block> kids;
  kids.push_back(Block::make_text(texts::prepared(TextId::memory_heading),
                                  {Behavior::memory_management}, "heading")
                     .with_mode(CompileAs::static_));
  // The wording depends on whether the user may edit guidance, so this block is not marked static
  // as the heading is.
  kids.push_back(
      Block::make_text(texts::prepared(params.can_edit_guidance ? TextId::memory_preamble_edit
                                                                : TextId::memory_preamble_view) +
                           "\n\n",
                       {Behavior::memory_management}, "preamble"));
  kids.push_back(Block::make_children(std::move(leaves), {Behavior::memory_management}, "section"));
  std::vector<Block> out;
  out.push_back(Block::make_children(std::move(kids), {}, "guidance"));
  return out;
}
}  // namespace user_memories

namespace guidance_entries {
std::optional<RiskSection> guidance_entries_risk_section(const AgentSystemPromptParams& params) {
  Inputs in = read_inputs(params);
  // Groups without a type sort under the empty string, ahead of typed ones, yet are titled
  // "unknown".
  const Words words{"", "unknown", "This Organization"};
  std::vector<std::string> sections;
  for (const Group& g : ordered_groups(in.entries, words)) {
    // Saves the work of building lines: a group missing from the index would yield none. Unlike
    // the memory blocks, a group with only a title is left out here.
    if (!in.index.contains(g.attachment_id)) continue;
    auto lines = numbered_lines(g, in.index);
    if (lines.empty()) continue;
    sections.push_back(section_text(g, lines, words));
  }
  std::string text = sections.empty()
                         ? std::string()
                         : render_section("GUIDANCE ENTRIES", join_texts(sections, "\n\n"));
  auto block = titled_text_block("Guidance entries", trim_white_space(text));
  if (!block) return std::nullopt;
  RiskSection section;
  section.blocks.push_back(std::move(*block));
  section.risk = Risk::GuidanceEntries;
  return section;
}
}  // namespace guidance_entries

namespace followup_guidance {
// The block has one child in either case. When the reminder is hidden, an empty static text stands
// in for it, so the root is never childless.
Block followup_guidance_block(bool show) {
  std::vector<Block> kids;
  if (show)
    kids.push_back(Block::make_text(render_section("FOLLOW-UP GUIDANCE REMINDER",
                                                   texts::prepared(TextId::followup_reminder)),
                                    {Behavior::memory_management}, "reminder")
                       .with_mode(CompileAs::static_));
  else
    kids.push_back(Block::make_text("", {}, "empty").with_mode(CompileAs::static_));
  return Block::make_children(std::move(kids), {}, "followup_guidance");
}
}  // namespace followup_guidance

namespace org_rules {
Block org_rules_block() {
  std::vector<Block> kids;
  kids.push_back(Block::make_text(render_section("Following Organizational Rules",
                                                 texts::prepared(TextId::org_rules)),
                                  {Behavior::memory_management}, "section")
                     .with_mode(CompileAs::static_));
  return Block::make_children(std::move(kids), {Behavior::memory_management}, "org_rules");
}
}  // namespace org_rules

namespace suggested_guidance {
blocks::Prompt prompt(SuggestedGuidancePromptParams params) {
  std::vector<Block> formatting;
  formatting.push_back(
      Block::make_text(texts::get(TextId::suggested_guidance_critical), {}, "critical"));
  formatting.push_back(output_format_requirements_block());
  formatting.push_back(
      Block::make_text(texts::prepared(TextId::suggested_guidance_markdown), {}, "markdown_rules"));
  formatting.push_back(Block::make_text(texts::prepared(TextId::suggested_guidance_return_format),
                                        {}, "return_format"));
  // Only this block takes a value from the parameters, which is why it is built apart from the
  // static task text and gets its own last_only mode under the hoist_latest root.
  std::string language = texts::prepared(TextId::suggested_guidance_language);
  replace_all(language, "{language_code}", params.language_code);
  std::vector<Block> kids;
  kids.push_back(Block::make_text(texts::prepared(TextId::suggested_guidance_task), {}, "prompt")
                     .with_mode(CompileAs::static_));
  kids.push_back(Block::make_children(std::move(formatting), {}, "formatting"));
  kids.push_back(
      Block::make_text(std::move(language), {}, "language").with_mode(CompileAs::last_only));
  return blocks::Prompt{Block::make_children(std::move(kids), {}, "suggested_guidance")
                            .with_mode(CompileAs::hoist_latest),
                        blocks::all_behaviors()};
}
}  // namespace suggested_guidance

}  // namespace ondrix::prompts::guidance
