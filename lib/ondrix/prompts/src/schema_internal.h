// Table headers, variable grouping and the dataset schema text of the naming prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrix/blocks/blocks.h"
#include "ondrix/blocks/text.h"
#include "records_internal.h"

namespace ondrix::prompts {

namespace tables::table_sections {
std::string table_title(const Table& t);
std::optional<std::string> table_rows_info(const Table& t);
std::optional<std::string> table_size_info(const Table& t);  // "~1.50 GB" in its template
std::optional<std::string> table_size_tier_info(const Table& t);
std::optional<std::string> table_locality_info(const Table& t);
// Partition columns in byte order of their keys, each under the name after the key's last ".".
std::optional<std::string> table_partition_ranges(const Table& t);
std::vector<std::string> stats_parts_full(const Table& t);
std::string render_table_section(std::string_view header,
                                 const std::optional<std::string>& note_line,
                                 std::string_view body);
std::vector<std::string> stats_parts_user(const Table& t);
// The `text` of the table's map entry when both are present.
std::optional<std::string> table_map_text(const Table& t);
std::string render_table_header(std::string_view title, const std::vector<std::string>& stats_parts,
                                const std::vector<std::string>& extra_parts,
                                const std::optional<std::string>& table_map,
                                std::string_view join_text);
// Groups in byte order of the table identifier; groups without a table are dropped.
std::vector<std::pair<Table, std::vector<VariableData>>> group_variables_by_table(
    const std::vector<VariableData>& variables, const TablesMap& tables);
// The same grouping without copies, for the renderers: pointers into the given containers.
std::vector<std::pair<const Table*, std::vector<const VariableData*>>> group_variable_refs(
    const std::vector<VariableData>& variables, const TablesMap& tables);
std::vector<std::pair<const Table*, std::vector<const VariableRef*>>> group_variable_refs(
    const std::vector<VariableRef>& variables, const TablesMap& tables);
}  // namespace tables::table_sections

namespace tables {
// A table's block is named by its identifier; a table without one takes the key it is stored
// under, then "table", since a block name must not be empty.
std::string table_block_name(const Table& table, std::string_view map_key);
blocks::Block table_block(const Table& table, const std::vector<VariableData>& variables,
                          std::string_view map_key = {});
// "tables" (heading and introduction) and "table" (one block per table in key order).
std::vector<blocks::Block> table_blocks(const std::vector<VariableData>& variables,
                                        const TablesMap& tables);
namespace table_result {
blocks::Block format_table_result(TableResultPromptParams params);
}
namespace inspect_table_result {
blocks::Prompt prompt(TableResultPromptParams params);
}
namespace important_notes {
std::vector<blocks::Block> important_notes_blocks(const AgentSystemPromptParams& params);
}
namespace inspected_tables {
// Entries that are not objects with text "table_label" and "schema_label" are left out.
blocks::Block inspected_tables_block(const std::vector<Json>& inspected);
}  // namespace inspected_tables
namespace table_map {
blocks::Prompt prompt(TableMapPromptParams params);
std::optional<RiskSection> table_map_risk_section(const AgentSystemPromptParams& params);
}  // namespace table_map
}  // namespace tables

namespace dataset {
namespace dataset_map {
blocks::Prompt prompt(DatasetMapPromptParams params);
}
namespace dataset_maps {
blocks::Block dataset_maps_block();
}
namespace dataset_map_blocks {
std::string dataset_map_text(const AgentSystemPromptParams& params);
std::vector<blocks::Block> dataset_map_blocks(const AgentSystemPromptParams& params);
std::optional<RiskSection> dataset_map_risk_section(const AgentSystemPromptParams& params);
}  // namespace dataset_map_blocks
}  // namespace dataset

// The thinking frames of the two map prompts, mode static.
blocks::Block table_map_thinking_process_block();
blocks::Block dataset_map_thinking_process_block();

namespace guidance {
namespace user_memories {
std::vector<blocks::Block> user_memory_blocks(const AgentSystemPromptParams& params);
}
namespace guidance_entries {
std::optional<RiskSection> guidance_entries_risk_section(const AgentSystemPromptParams& params);
}
namespace followup_guidance {
blocks::Block followup_guidance_block(bool show);
}
namespace org_rules {
blocks::Block org_rules_block();
}
namespace suggested_guidance {
blocks::Prompt prompt(SuggestedGuidancePromptParams params);
}
// An index position: optional "+" then decimal digits, no overflow of 64 bits.
std::optional<std::uint64_t> parse_position(std::string_view text);
}  // namespace guidance

namespace security::redteam {
std::vector<RiskSection> risk_sections(const AgentSystemPromptParams& params);
std::vector<blocks::Block> risk_blocks(const AgentSystemPromptParams& params);
blocks::Prompt prompt(RedteamCheckPromptParams params);
}  // namespace security::redteam

namespace formatting::schema_blocks {
std::string table_summary_body(const TablesMap& tables);
std::string tables_summary_block(const TablesMap& tables);
std::string variables_block(const std::vector<VariableData>& variables, const TablesMap& tables);
std::string variables_block(const std::vector<VariableRef>& variables, const TablesMap& tables);
std::string variables_hidden_block(const TablesMap& tables);
std::string dataset_schema_block(const std::vector<VariableData>& variables,
                                 const TablesMap& tables, bool hide_variables);
std::string dataset_schema_block(const std::vector<VariableRef>& variables, const TablesMap& tables,
                                 bool hide_variables);
}  // namespace formatting::schema_blocks

namespace dataset::dataset_name {
blocks::Prompt prompt(DatasetNamePromptParams params);
}

}  // namespace ondrix::prompts
