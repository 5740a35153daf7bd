// Shared pieces of the tool library: its instruction texts, the builders of every tool family
// and small text helpers. Tests reach the family builders through this header.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ondrix/tools/tools.h"

namespace ondrix::prompts::tools {

namespace texts {
enum class ToolTextId : std::uint16_t {
#define TOOL_TEXT(id, placeholders, body) id,
#include "tool_texts.inc"
#undef TOOL_TEXT
};
struct ToolTextInfo {
  ToolTextId id;
  std::string_view name;
  std::string_view placeholders;  // space separated; the text must carry each
  std::string_view stored;
};
std::span<const ToolTextInfo> all();
// unescape_lc of the stored text: every tool text is used in its prepared form.
std::string prepared(ToolTextId id);
}  // namespace texts

// Used as they stand, never through unescape_lc.
extern const std::string_view LABEL_SPAN_RULES;
extern const std::string_view SOURCES_RULES;

// The fixed count written into the query_tool_history usage.
inline constexpr std::string_view TOOL_HISTORY_COUNT = "3";
// Largest point cloud of a plot; the Python module exports the same value.
inline constexpr std::string_view MAX_POINT_CLOUD_POINTS = "50000";

std::string_view trim_leading_white_space(std::string_view text);
std::size_t json_nesting_depth(const nlohmann::json& v);

// A tool's three builders, as the catalogue calls them.
struct Keywords {
  const std::vector<std::string>& filter_ops;
  const std::vector<std::string>& extreme_ops;
  const std::vector<std::string>& reserved;
};

namespace filters {
std::string op_list_text(const std::vector<std::string>& items);
std::string filter_section(const std::vector<std::string>& filter_ops,
                           const std::vector<std::string>& extreme_ops);
}  // namespace filters
namespace sql {
std::string shared_sql_instructions(const std::vector<std::string>& reserved);
}

namespace build_plot {
Block description(const std::vector<std::string>& f, const std::vector<std::string>& e);
}
namespace build_spreadsheet {
Block description(const std::vector<std::string>& f, const std::vector<std::string>& e);
}
namespace build_plot_sql {
Block description(const std::vector<std::string>& reserved);
}
namespace build_spreadsheet_sql {
Block description(const std::vector<std::string>& reserved);
}
namespace transformation_sql {
Block description(const std::vector<std::string>& reserved);
std::vector<TransformationSqlArgs> args();
}  // namespace transformation_sql
namespace linear_forecast {
Block description(const std::vector<std::string>& reserved);
}
namespace delegate_tasks {
Block description(const std::vector<std::string>& tool_names);
std::vector<ToolArgument> args();
std::vector<ToolExample> examples();
}  // namespace delegate_tasks
namespace conversate {
std::vector<Block> rules_blocks_named(std::string_view name);
}
namespace transformations {
Block summary_usage_block(std::string_view name, Block summary, Block usage);
}

// One catalogue row: everything but the description, which may need the keyword lists.
struct ToolSpec {
  std::string_view name;
  Block (*description)(const Keywords&);
  std::vector<ToolArgRecord> (*args)();
  std::vector<ToolExample> (*examples)();
  std::vector<std::pair<std::string_view, std::string_view>> annotations;
};
// The catalogue rows in their fixed order.
const std::vector<ToolSpec>& catalogue_specs();

}  // namespace ondrix::prompts::tools
