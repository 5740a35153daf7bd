// Table headers, variable grouping and the dataset schema text of the naming prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrix/prompts/blocks.h"
#include "records_internal.h"

namespace ondrix::prompts {

namespace tables::table_sections {
std::string table_title(const Table& t);
std::optional<std::string> table_rows_info(const Table& t);
std::optional<std::string> table_size_info(const Table& t);  // "~1.50 GB" in its template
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
}  // namespace tables::table_sections

namespace formatting::schema_blocks {
std::string table_summary_body(const TablesMap& tables);
std::string tables_summary_block(const TablesMap& tables);
std::string variables_block(const std::vector<VariableData>& variables, const TablesMap& tables);
std::string variables_hidden_block(const TablesMap& tables);
std::string dataset_schema_block(const std::vector<VariableData>& variables,
                                 const TablesMap& tables, bool hide_variables);
}  // namespace formatting::schema_blocks

namespace dataset::dataset_name {
blocks::Prompt prompt(DatasetNamePromptParams params);
}

}  // namespace ondrix::prompts
