// Section builders that the agent renderers place in their trees, and the renderers of the
// one-shot prompts. Builders borrow their inputs, return new blocks and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ondrix/blocks/blocks.h"
#include "ondrix/blocks/fixed_guidance.h"
#include "ondrix/blocks/text.h"
#include "records_internal.h"

namespace ondrix::prompts {

// ---- thinking ----
struct SectionContent {
  std::variant<std::string, std::vector<blocks::Block>> content;  // Text (0) or Blocks (1)
};
blocks::Block section_block(SectionContent content, std::string_view name,
                            std::optional<std::string_view> inner_name, blocks::CompileAs mode);
blocks::Block thinking_with_compile_as(std::string objective, std::string steps,
                                       std::string example);

// ---- conversation history ----
namespace history {
std::vector<blocks::Block> history_blocks(const AgentSystemPromptParams& params);
std::string conversation_history_text(const AgentSystemPromptParams& params);
std::string conversation_history_user_text(const AgentSystemPromptParams& params);
std::string stringify_history_entries(const std::vector<ChatHistoryEntry>& entries);
std::optional<RiskSection> history_risk_section(const AgentSystemPromptParams& params);
}  // namespace history

// ---- numbers and statistics (module schema::records) ----
namespace schema::records {
std::string format_number_with_commas(std::int64_t value);
std::string format_qualified_variable(const VariableData& v);
std::string format_qualified_variable(const VariableRef& v);
// The same appended to `out`, for a writer that reuses one buffer across many variables.
void append_qualified_variable(std::string& out, const VariableData& v);
void append_qualified_variable(std::string& out, const VariableRef& v);
std::string format_statistics(const VariableData& v);
void append_statistics(std::string& out, const VariableData& v);  // format_statistics, appended
void append_statistics(std::string& out, const VariableRef& v);
}  // namespace schema::records

// Plain decimal of a float: shortest round-trip digits, never an exponent, no ".0" for whole
// values.
std::string format_float(double value);
// Compact JSON text (invalid UTF-8 is replaced, never thrown on).
std::string compact_json(const Json& v);

// ---- variable lines ----
namespace variables {
namespace variable_sections {
std::string variable_label_line(const VariableData& v);
std::optional<std::string> variable_type_tag(const VariableData& v);
std::optional<std::string> variable_description_detail(const VariableData& v);
std::optional<std::string> variable_type_flags_line(const VariableData& v);
std::optional<std::string> variable_stats_detail(const VariableData& v);
std::optional<std::string> variable_transformation_detail(const VariableData& v);
std::optional<std::string> variable_duck_type_detail(const VariableData& v);
std::vector<std::string> variable_details_full(const VariableData& v);
std::string render_variable_line(std::string_view label_line, std::optional<std::string> tag,
                                 std::vector<std::string> details);
// render_variable_line(label_line, variable_type_tag(v), variable_details_full(v)) appended to
// `out` in one pass, without the pieces as strings of their own: schemas run to thousands of
// variables.
void append_variable_line(std::string& out, std::string_view label_line, const VariableData& v);
void append_variable_line(std::string& out, std::string_view label_line, const VariableRef& v);
}  // namespace variable_sections

std::string variable_block(const Table& table, const VariableData& v);
std::vector<blocks::Block> variable_blocks(const std::vector<VariableData>& variables,
                                           const TablesMap& tables);
namespace derived_columns {
blocks::Block derived_columns_block(const std::vector<GeneratedColumn>& columns);
}
}  // namespace variables

// Qualified label of a table: database.schema.table, or schema.table without a database.
std::string qualified_table_label(const std::optional<std::string>& database,
                                  std::string_view schema, std::string_view table);

// ---- joins ----
namespace joins {
std::string format_join(const JoinData& join);
std::vector<blocks::Block> join_blocks(const AgentSystemPromptParams& params);
}  // namespace joins

// ---- artifact inventory ----
namespace artifacts::artifact_inventory {
std::string format_artifacts(const std::vector<ArtifactData>& artifacts, std::string_view heading);
blocks::Block artifact_inventory_block(const std::vector<ArtifactData>& artifacts);
}  // namespace artifacts::artifact_inventory

// ---- dataset naming and sample requests ----
namespace dataset {
namespace dataset_name_system {
blocks::Prompt prompt();
}
namespace sample_requests {
blocks::Prompt prompt_plot(const SampleRequestsPromptParams& params);
blocks::Prompt prompt_agent(const SampleRequestsPromptParams& params);
blocks::Prompt prompt_spreadsheet(const SampleRequestsPromptParams& params);
blocks::Block formatting_guidance_plain_block();
}  // namespace sample_requests
}  // namespace dataset

// ---- one-shot function prompts ----
namespace functions {
namespace extraction {
blocks::Prompt prompt(ExtractionPromptParams params);
}
namespace classification {
blocks::Prompt prompt(ClassificationPromptParams params);
}
namespace pole_generation {
blocks::Prompt prompt(PoleGenerationPromptParams params);
}
namespace synthetic_generation {
blocks::Prompt prompt(SyntheticGenerationPromptParams params);
}
namespace merge {
blocks::Prompt prompt(MergePromptParams params);
}
namespace filter {
blocks::Prompt prompt(FilterPromptParams params);
}
// List notation: ["a", "b \"q\""] with quotes, backslashes and unprintable characters escaped.
std::string list_notation(const std::vector<std::string>& items);
// "1. first\n2. second", each text trimmed of white space.
std::string numbered_lines(const std::vector<std::string>& items);
}  // namespace functions
namespace variables::column_description {
blocks::Prompt prompt(ColumnDescriptionPromptParams params);
}
namespace sql::sql_explanation {
blocks::Prompt prompt(SqlExplanationPromptParams params);
}
namespace text::message {
blocks::Prompt prompt(MessagePromptParams params);
}

}  // namespace ondrix::prompts
