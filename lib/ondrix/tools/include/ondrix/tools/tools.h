// The tools an agent may be offered, as the model reads them: tool records, the ordered catalogue
// and the blocks that write one tool or a whole tool section into a prompt. Nothing here runs a
// tool; the application service executes the calls a reply names.
//
//   auto tools = ondrix::prompts::tools::get_all_tools(filters, extremes, keywords, active);
//   auto section = ondrix::prompts::tools::format_all_tools(allowed, filters, extremes,
//                                                           keywords, active);
//
// Everything is a pure function on the caller's thread. A built-in tool that breaks the record
// rules is a programming error and throws ToolDefinitionError; request data never causes one.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ondrix/blocks/blocks.h"

namespace ondrix::prompts::tools {

using blocks::Behavior;
using blocks::Block;
using blocks::Prompt;

// One section of a compiled tool description.
struct ToolDescription {
  std::string text;
  std::vector<Behavior> behaviors;    // tags of the block that produced the text
  std::vector<std::string> segments;  // block names from the description root down
  bool operator==(const ToolDescription&) const = default;
};

struct ToolArgument {
  std::string name;
  std::string arg_type;  // Python-like type text, e.g. "str None" or "list[dict]"
  std::string description;
  bool operator==(const ToolArgument&) const = default;
};

// The argument record of `transformation_sql`, whose JSON form names the type under "type".
struct TransformationSqlArgs {
  std::string name;
  std::string type;
  std::string description;
};

using ToolArgRecord = std::variant<ToolArgument, TransformationSqlArgs>;
using ToolExample = std::string;
using Annotation = std::pair<std::string, std::string>;

struct ToolDefinition {
  std::string name;
  ToolDescription summary;  // trimmed at both ends, never empty
  std::vector<ToolExample> examples;
  std::vector<ToolArgument> args;
  ToolDescription usage;  // leading white space removed
  std::vector<Annotation> annotations;
  std::vector<ToolDescription> details;
};

// A definition that breaks a record rule; what() is the fixed message and its subject, e.g.
// "Usage instructions are required for conversate".
class ToolDefinitionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Argument records nested deeper than this are refused (their JSON form is walked on read-back).
inline constexpr std::size_t MAX_ARG_RECORD_DEPTH = 64;

// Root mode defer becomes 2; the prompt gets a copy of `behaviors`.
Prompt tool_description_prompt(Block block, const std::vector<Behavior>& behaviors);

struct SummaryUsageDetails {
  ToolDescription summary;
  ToolDescription usage;
  std::vector<ToolDescription> details;
};
SummaryUsageDetails tool_summary_usage_and_details_from_prompt(std::string_view name,
                                                               const Prompt& description);

ToolDefinition tool_definition(std::string_view name, Prompt description,
                               std::span<const ToolArgRecord> args,
                               std::vector<Annotation> annotations,
                               std::vector<ToolExample> examples);

// The same from argument records in their JSON form: a list of objects with "name", "arg_type"
// (or "type") and "description". Records without a string name or type are left out.
ToolDefinition tool_definition_from_json(std::string_view name, Prompt description,
                                         const nlohmann::json& arg_records,
                                         std::vector<Annotation> annotations,
                                         std::vector<ToolExample> examples);

std::vector<Annotation> tool_annotations_from_pairs(
    std::vector<std::pair<std::string_view, std::string_view>> pairs);

std::string strip_default_suffix(std::string_view text);

// ---- catalogue and tool text ----

// The 37 catalogue tools in their fixed order, built anew on every call.
std::vector<ToolDefinition> get_all_tools(const std::vector<std::string>& filter_op_values,
                                          const std::vector<std::string>& extreme_op_values,
                                          const std::vector<std::string>& duckdb_reserved_keywords,
                                          const std::vector<Behavior>& behaviors);

std::string python_type_for_arg_type(std::string_view arg_type);
Block dsl_signature_block(std::string_view signature, std::string_view name);
std::vector<Block> format_tool(const ToolDefinition& tool);
std::vector<Block> format_tool_section(const std::vector<Block>& tool_blocks);
std::vector<Block> format_all_tools(const std::vector<std::string>& allowed_tools,
                                    const std::vector<std::string>& filter_op_values,
                                    const std::vector<std::string>& extreme_op_values,
                                    const std::vector<std::string>& duckdb_reserved_keywords,
                                    const std::vector<Behavior>& behaviors);
std::vector<Block> format_tool_summaries(const std::vector<std::string>& allowed_tools,
                                         const std::vector<std::string>& filter_op_values,
                                         const std::vector<std::string>& extreme_op_values,
                                         const std::vector<std::string>& duckdb_reserved_keywords,
                                         const std::vector<Behavior>& behaviors);

// ---- the map tools, which the map prompts embed on their own ----

namespace table_map {
Block description();
std::vector<ToolArgument> args();
std::vector<ToolExample> examples();
}  // namespace table_map

namespace dataset_map {
Block description();
std::vector<ToolArgument> args();
std::vector<ToolExample> examples();
}  // namespace dataset_map

// The definition of one map tool as its prompt shows it: annotations latency "low",
// prompt_user "no", memory_load "low" and the tool's single example.
ToolDefinition map_tool_definition(std::string_view name, Block description,
                                   std::vector<ToolArgument> args,
                                   std::vector<ToolExample> examples,
                                   const std::vector<Behavior>& behaviors);

}  // namespace ondrix::prompts::tools
