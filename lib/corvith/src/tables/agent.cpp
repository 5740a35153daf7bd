/*
 * Declares the columns of the agent activities table, from flat text and number columns to deeply
 * nested lists, structs and maps. Small functions return lists of fields, and activities_schema()
 * puts them together, using some of them in several places, so one edit can change the schema at
 * several depths. Nothing is cached here: each call builds new field objects. The order written
 * here is the declared order; the registry may reorder listed field lists before it encodes and
 * hashes the schema. activities_layout() refers to a column by name and has to follow renames.
 */
#include "corvith/tables.h"
#include "tables/field_kinds_internal.h"

namespace veltrane::corvith::tables::agent {

using namespace detail;

namespace {

// For lists made only of text columns: each name becomes a nullable utf8 field, in the order
// given. Where another type is mixed in, use a plain braced list, or concat() as
// guidance_item_fields() does.
arrow::FieldVector texts(std::initializer_list<const char*> names) {
  arrow::FieldVector out;
  for (const char* n : names) out.push_back(utf8(n));
  return out;
}

// Joins the parts end to end without sorting or dropping duplicates, so the order of the parts is
// the column order. The field pointers are copied, not the fields.
arrow::FieldVector concat(std::initializer_list<arrow::FieldVector> parts) {
  arrow::FieldVector out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// Shared by the x, y, z and confounder structs of an axis, so a column added here appears four
// times in each definition.
arrow::FieldVector axis_fields() { return texts({"var_id", "label"}); }

// Used for the joins of a definition, the related joins of a table and the top-level system_joins;
// an edit here changes all three.
arrow::FieldVector join_fields() {
  return texts({"cardinality", "join_type", "key_a", "key_a_name", "key_b", "key_b_name", "table_a",
                "table_a_name", "table_b", "table_b_name"});
}

// Appears twice in the activities schema, in the tables under prompt_inspected_tables and in
// system_variables. Each use adds 53 columns plus the item fields of its three text lists, so one
// new flat column here raises the nested field count by two.
arrow::FieldVector variable_fields() {
  return {
      utf8("variable_id"),
      utf8("variable_name"),
      utf8("table_id"),
      utf8("source_column_name"),
      utf8("polars_type"),
      utf8("concrete_type"),
      bool_field("is_temporal"),
      bool_field("is_numeric"),
      bool_field("is_integer"),
      bool_field("is_boolean"),
      bool_field("is_string"),
      bool_field("is_complex"),
      bool_field("is_geographic"),
      bool_field("is_long_text"),
      bool_field("source_is_discrete"),
      bool_field("source_is_quantitative"),
      int64("semantic_type"),
      bool_field("source_is_native_partition"),
      bool_field("source_is_natural_partition"),
      utf8("source_id"),
      utf8("database"),
      utf8("schema"),
      utf8("table"),
      utf8("column"),
      utf8("table_name"),
      utf8("source_table"),
      bool_field("is_loaded"),
      float64("coverage_ratio"),
      utf8("profiled_min"),
      utf8("profiled_max"),
      utf8("profiled_mode"),
      int64("profiled_distinct"),
      int64("profiled_non_null"),
      int64("profiled_null_count"),
      float64("profiled_null_ratio"),
      float64("profiled_mean"),
      float64("profiled_stddev"),
      float64("profiled_avg_length"),
      float64("profiled_distinct_ratio"),
      list_of_utf8("profiled_value_samples"),
      list_of_utf8("profiled_values_unique"),
      utf8("profiled_at"),
      utf8("profiling_error"),
      utf8("function_type"),
      utf8("function_parameters"),
      list_of_utf8("input_variable_ids"),
      utf8("transformation"),
      bool_field("is_synthetic_function"),
      utf8("function_of_id"),
      utf8("default_function"),
      bool_field("is_stale"),
      bool_field("is_deleted"),
      utf8("description"),
  };
}

// Serves both system_dataset_map, as a plain struct, and the table_map inside each
// system_table_info value.
arrow::FieldVector table_map_fields() { return {utf8("text"), bool_field("user_modified")}; }

// Used by the sqls list of an artifact and by the sqls list inside its definition, so the two keep
// the same item shape.
arrow::FieldVector artifact_sql_fields() {
  return {utf8("sql"), utf8("dialect"), utf8("execution_target"), list_of_utf8("tables")};
}

arrow::FieldVector result_prompt_fields() { return texts({"result_key", "result_params"}); }

namespace {

// `definition` inside the items of `artifacts`, in declared order (sql and sqls are moved to
// the end by the registry's alignment).
arrow::FieldPtr definition_field() {
  // The four axes are separate structs with the same two text columns, so the axis struct holds
  // eight leaf columns.
  auto axis =
      structure("axis", {structure("x", axis_fields()), structure("y", axis_fields()),
                         structure("z", axis_fields()), structure("confounder", axis_fields())});
  // cmp is itself a list of structs within each filter item, so one filter can carry several kind
  // and value pairs.
  auto filters = list_of_struct(
      "filters", {utf8("grain"), utf8("varId"), utf8("operation"),
                  list_of_struct("cmp", texts({"kind", "value"})), utf8("displayName"),
                  utf8("agg_function"), utf8("agg_var"), list_of_utf8("partition_var")});
  auto aggregations = structure("aggregations", {structure("y", {utf8("agg_function")})});
  return structure("definition",
                   {
                       utf8("artifact_type"),
                       utf8("label"),
                       utf8("subtitle"),
                       utf8("plot_type"),
                       axis,
                       filters,
                       aggregations,
                       list_of_struct("joins", join_fields()),
                       int64("top_x"),
                       utf8("sort_order"),
                       utf8("sql"),
                       list_of_utf8("column_headers"),
                       utf8("target_table"),
                       list_of_utf8("joined_tables"),
                       map_of_bool8("warnings"),
                       list_of_struct("sqls", artifact_sql_fields()),
                       list_of_utf8("columns"),
                       structure("order_by", texts({"var_id", "agg_function", "direction"})),
                       list_of_utf8("group_by_vars"),
                       list_of_struct("aggregate_vars", texts({"var_id", "agg_function"})),
                   });
}

// The definition must stay fifth: the alignment test reaches it by index 4 rather than by name.
arrow::FieldVector artifact_item_fields() {
  return {utf8("artifact_type"), utf8("artifact_id"),
          utf8("description"),   utf8("subtitle"),
          definition_field(),    utf8("definition_text"),
          utf8("data_text"),     list_of_struct("sqls", artifact_sql_fields())};
}

arrow::FieldVector guidance_item_fields() {
  // The single bool8 column sits between two runs of text columns, giving 6 + 1 + 2 = 9 fields in
  // that order.
  return concat({texts({"guidance_id", "org_id", "guidance", "attachment_type", "attachment_id",
                        "attachment_label"}),
                 {bool_field("confirmed")},
                 texts({"updated_at", "deleted_at"})});
}

arrow::FieldVector table_info_fields() {
  // Three levels deep: a partition holds a list of filters, and each filter holds a list of text
  // values.
  auto partitions = list_of_struct(
      "partitions_loaded", {list_of_struct("filters", {utf8("operation"), utf8("qualified_name"),
                                                       list_of_utf8("values"), utf8("var_id")}),
                            int64("row_count"), int64("size_bytes")});
  return {
      int64("bytes_on_disk"),
      int64("estimated_source_bytes"),
      int64("fetched_row_count"),
      bool_field("is_loaded"),
      bool_field("is_local"),
      utf8("last_loaded_at"),
      int64("last_updated_at_ms"),
      utf8("load_status"),
      partitions,
      list_of_struct("related_joins", join_fields()),
      bool_field("requires_partition"),
      utf8("size_tier"),
      utf8("source_spec_text"),
      utf8("source_database"),
      utf8("source_id"),
      int64("source_row_count_est"),
      utf8("source_schema"),
      utf8("source_table"),
      list_of_utf8("source_table_names"),
      utf8("table_display_name"),
      utf8("table_id"),
      structure("table_map", table_map_fields()),
      utf8("table_name"),
      int64("total_rows"),
  };
}

}  // namespace

arrow::SchemaPtr activities_schema() {
  // Only the type is taken, so the name passed here is dropped. As the value type of
  // system_indexed_guidance it gives a map from text to a map from text to text.
  auto inner_guidance_map = map_of("value", arrow::utf8())->type();
  // Columns are nullable unless false is passed, which only activity_id, started_at, activity_type
  // and credits do. completed_at stays nullable while started_at does not, so a row may lack an
  // end time.
  return arrow::schema({
      utf8("activity_id", false),
      timestamp("started_at", false),
      utf8("activity_type", false),
      utf8("parent_activity_id"),
      float64("credits", false),
      utf8("dataset_id"),
      utf8("chat_id"),
      timestamp("completed_at"),
      int64("duration_ns"),
      utf8("message_id"),
      utf8("model"),
      utf8("provider"),
      utf8("tool_name"),
      utf8("agent_driver"),
      bool_field("is_error"),
      utf8("error_type"),
      utf8("prompt_key"),
      utf8("query"),
      utf8("tool_call"),
      utf8("tool_result"),
      utf8("tool_result_description"),
      utf8("tool_guidance"),
      list_of_struct("tool_result_prompts", result_prompt_fields()),
      list_of_struct("artifacts", artifact_item_fields()),
      utf8("system_prompt_key"),
      int64("input_tokens"),
      int64("output_tokens"),
      int64("cache_read_tokens"),
      int64("cache_write_5m"),
      int64("cache_write_1h"),
      int64("provider_retry_attempts"),
      bool_field("has_thinking_trace"),
      utf8("thinking_trace"),
      bool_field("has_tool_result"),
      utf8("completion_output"),
      utf8("completion_preview"),
      timestamp("completion_timestamp"),
      utf8("inference_id"),
      utf8("error_message"),
      utf8("error_details_text"),
      utf8("prompt_params_text"),
      list_of_struct("prompt_artifacts", texts({"artifact_type", "description", "plot_type"})),
      map_of_bool8("prompt_behaviors"),
      bool_field("prompt_can_edit_guidance"),
      utf8("prompt_description"),
      utf8("prompt_error_details_text"),
      utf8("prompt_error_message"),
      list_of_struct("prompt_generated_columns",
                     texts({"column_name", "custom_sql", "expression"})),
      utf8("prompt_guidance"),
      list_of_struct("prompt_inspected_tables",
                     {utf8("table_name"), list_of_struct("variables", variable_fields())}),
      bool_field("prompt_is_error"),
      utf8("prompt_prior_thinking_trace"),
      utf8("prompt_query"),
      utf8("prompt_result"),
      list_of_struct("prompt_tool_result_prompts", result_prompt_fields()),
      utf8("system_prompt_params_text"),
      list_of_utf8("system_allowed_tools"),
      map_of_bool8("system_behaviors"),
      bool_field("system_can_edit_guidance"),
      utf8("system_conversation_history"),
      structure("system_dataset_map", table_map_fields()),
      bool_field("system_enable_agent_sql"),
      list_of_utf8("system_filter_op_values"),
      list_of_utf8("system_extreme_op_values"),
      list_of_utf8("system_duckdb_reserved_keywords"),
      list_of_struct("system_guidance", guidance_item_fields()),
      bool_field("system_hide_variables"),
      map_of("system_indexed_guidance", inner_guidance_map),
      list_of_struct("system_joins", join_fields()),
      map_of("system_table_info", arrow::struct_(table_info_fields())),
      list_of_struct("system_variables", variable_fields()),
  });
}

// All three numbered entries name started_at, which the schema declares non-null. The column is
// referred to by a plain string, so renaming it means changing the schema and these entries
// together.
TableLayout activities_layout() {
  return {{{1, "started_at"}, {2, "started_at"}, {3, "started_at"}}, {}};
}

}  // namespace veltrane::corvith::tables::agent
