/*
 * Describes the table joins found in the agent parameters as a block with two texts, a body and a
 * warning. Each join becomes one line through format_join, and join_blocks wraps those lines with
 * the prepared wording. Both texts are present even when there are no joins.
 */
#include "ondrix/blocks/texts.h"
#include "sections_internal.h"

namespace ondrix::prompts {
using blocks::Behavior;
using blocks::Block;
using texts::TextId;

namespace joins {
std::string format_join(const JoinData& join) {
  // Orders.customer_id joined to Customers.id with type "left" reads "Orders.customer_id <->
  // Customers.id (left)". The suffixes below follow in a fixed order, the right unmatched count
  // before the left.
  std::string out = join.table_a_label + "." + join.key_a_label + " <-> " + join.table_b_label +
                    "." + join.key_b_label + " (" + join.join_type + ")";
  if (join.cardinality && *join.cardinality == "cartesian")
    out += texts::prepared(TextId::cartesian_warning);
  if (join.properties)
    out += " [right unmatched=" + std::to_string(join.properties->right_only_count) +
           ", left unmatched=" + std::to_string(join.properties->left_only_count) + "]";
  return out;
}

std::vector<Block> join_blocks(const AgentSystemPromptParams& params) {
  std::vector<JoinData> list;
  if (params.data->is_object()) {
    auto it = params.data->find("joins");
    // A missing or undecodable list leaves no joins, and the intro is still written.
    if (it != params.data->end())
      if (auto d = decode_join_list(*it)) list = std::move(*d);
  }
  std::string lines;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) lines += '\n';
    lines += format_join(list[i]);
  }
  std::string body = texts::prepared(TextId::joins_intro) + "\n" + lines + "\n";
  std::string warning;
  if (!trim_white_space(lines).empty()) warning = texts::prepared(TextId::joins_warning) + "\n";
  // Added in both cases, so without joins the warning text is just two newlines and the spacing
  // after the block stays the same.
  warning += "\n\n";
  std::vector<Block> kids;
  kids.push_back(Block::make_text(std::move(body), {Behavior::join_consideration}, "body"));
  kids.push_back(Block::make_text(std::move(warning), {Behavior::join_consideration}, "warning"));
  std::vector<Block> out;
  out.push_back(Block::make_children(std::move(kids), {}, "joins"));
  return out;
}
}  // namespace joins

}  // namespace ondrix::prompts
