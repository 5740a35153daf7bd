// Parameter records of every prompt key and the dataset records they carry, with their decoders
// from JSON. Records decode from an object by exact member names or from an array in declared
// field order; decoding is all or nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ondrix/blocks/blocks.h"

namespace ondrix::prompts {

using Json = nlohmann::json;
using blocks::Behavior;
using blocks::BehaviorSwitches;

// A decoder's own description of what was wrong. No caller shows it to a user; the dispatcher
// replaces it by "invalid prompt params".
struct DecodeError {
  std::string message;
};
template <class T>
using Decoded = std::expected<T, DecodeError>;

// ---- dataset records (every field has a default; arrays may stop early) ----

struct TableMapEntry {
  std::optional<std::string> text;
  bool user_modified = false;
};

struct JoinProperties {
  std::int64_t left_only_count = 0;
  std::int64_t right_only_count = 0;
};

struct PartitionRange {
  std::optional<std::string> min;
  std::optional<std::string> max;
};

struct JoinData {
  std::string table_a, key_a, table_b, key_b;
  std::string join_type;
  std::optional<std::string> cardinality;
  std::string table_a_label, key_a_label, table_b_label, key_b_label;
  std::optional<JoinProperties> properties;
};

// The fields of a variable record in declared order. Texts are `Text` (owned or viewed) and
// JSON values `JsonValue` and lists `JsonList` (optional copies, or pointers that are null when
// absent); identifiers may be numbers and are always held as their own decimal text.
template <class Text, class JsonValue, class JsonList>
struct VariableFields {
  std::string variable_id;
  Text variable_label;
  std::string table_id;
  Text table_label;
  Text schema_label;
  std::optional<Text> database_label;
  std::optional<bool> source_is_discrete;
  std::optional<bool> source_is_quantitative;
  std::optional<bool> is_temporal;
  std::optional<bool> is_numeric;
  std::optional<bool> is_integer;
  std::optional<bool> is_boolean;
  std::optional<bool> is_string;
  std::optional<bool> is_complex;
  std::optional<bool> is_geographic;
  std::optional<Text> description;
  JsonValue profiled_min{};
  JsonValue profiled_max{};
  std::optional<std::int64_t> profiled_distinct;
  std::optional<std::int64_t> profiled_non_null;
  std::optional<std::int64_t> profiled_null_count;
  std::optional<double> profiled_null_ratio;
  std::optional<double> profiled_mean;
  std::optional<double> profiled_stddev;
  std::optional<double> profiled_avg_length;
  std::optional<double> profiled_distinct_ratio;
  JsonList profiled_value_samples{};
  JsonList profiled_values_unique{};
  std::optional<Text> profiled_at;
  std::optional<Text> transformation;
  std::optional<Text> duck_type;
  std::optional<Text> source_sample;
};

struct VariableData
    : VariableFields<std::string, std::optional<Json>, std::optional<std::vector<Json>>> {
  VariableData clone() const { return *this; }
};

// A variable record read in place: texts and JSON values view the parameters it was read from,
// which must outlive it. The prompts that write thousands of variable lines take these, so no
// field is copied on the way from the parameters to the text.
struct VariableRef : VariableFields<std::string_view, const Json*, const Json*> {};

using PartitionRanges = std::map<std::string, PartitionRange>;

struct Table {
  std::string table_id;
  std::string table_label;
  std::string schema_label;
  std::optional<std::string> database_label;
  std::optional<TableMapEntry> table_map;
  std::optional<std::int64_t> total_rows;
  std::optional<std::int64_t> estimated_source_bytes;
  std::optional<std::string> size_tier;
  std::optional<bool> is_local;
  std::optional<PartitionRanges> partitions_available;
  std::optional<std::vector<JoinData>> related_joins;
};

// Keyed by table identifier. Held ordered, so every listing is in byte order of the keys.
using TablesMap = std::map<std::string, Table>;

Decoded<std::string> deserialize_string_or_number(const Json& v);
Decoded<VariableData> decode_variable_data(const Json& v);
Decoded<std::vector<VariableData>> decode_variable_list(const Json& v);
// decode_variable_list read in place (the same verdict); the records view `v`.
Decoded<std::vector<VariableRef>> decode_variable_refs(const Json& v);
// The verdict of decode_variable_list (the same error) without keeping the records.
Decoded<void> check_variable_list(const Json& v);
Decoded<Table> decode_table(const Json& v);
Decoded<TablesMap> decode_tables_map(const Json& v);
Decoded<std::vector<JoinData>> decode_join_list(const Json& v);
Decoded<JoinData> decode_join_data(const Json& v);
Decoded<TableMapEntry> decode_table_map_entry(const Json& v);

// ---- agent system parameters and the pieces read out of `data` ----

// A JSON value that the records carrying it share read-only: copying a record shares the value,
// and changing it (operator[], assignment) changes only the record changed, copying the value
// first when others share it. A view shares a value it does not own, for records that live no
// longer than the parameters they were read from.
class SharedJson {
 public:
  SharedJson() : SharedJson(Json::object()) {}
  explicit SharedJson(Json v) : value_(std::make_shared<Json>(std::move(v))) {}
  static SharedJson view(const Json& v) {
    SharedJson s;
    s.value_ = std::shared_ptr<const Json>(std::shared_ptr<const Json>(), &v);
    s.mine_ = false;
    return s;
  }
  // Shares a value that others hold read-only too, for as long as this lives.
  static SharedJson share(std::shared_ptr<const Json> v) {
    SharedJson s;
    s.value_ = std::move(v);
    s.mine_ = false;
    return s;
  }
  SharedJson& operator=(Json v) {
    value_ = std::make_shared<Json>(std::move(v));
    mine_ = true;
    return *this;
  }
  const Json& operator*() const { return *value_; }
  const Json* operator->() const { return value_.get(); }
  operator const Json&() const { return *value_; }  // NOLINT: read like the value itself
  Json& operator[](const std::string& key) { return own()[key]; }
  bool is_object() const { return value_->is_object(); }
  bool empty() const { return value_->empty(); }
  friend bool operator==(const SharedJson& a, const SharedJson& b) { return *a == *b; }
  // The value, moved out when this is its one owner (the value is then gone), else a copy.
  Json take() && { return mine_ && value_.use_count() == 1 ? std::move(own()) : Json(*value_); }

 private:
  Json& own() {
    // Values made here are non-const (make_shared<Json>), so their sole owner may change them;
    // a shared or viewed value is copied first.
    if (!mine_ || value_.use_count() != 1) {
      value_ = std::make_shared<Json>(*value_);
      mine_ = true;
    }
    return const_cast<Json&>(*value_);
  }
  std::shared_ptr<const Json> value_;
  bool mine_ = true;  // made by this class, so never a const object
};

struct AgentSystemPromptParams {
  SharedJson data;  // every member other than the five named fields
  std::vector<std::string> allowed_tools;
  std::vector<std::string> full_tool_allowlist;
  bool enable_agent_sql = false;
  bool hide_variables = false;
  bool can_edit_guidance = false;
};

struct GuidanceEntryData {
  std::optional<std::string> guidance_id;
  std::optional<std::string> guidance;
  std::optional<std::string> attachment_type;
  std::optional<std::string> attachment_id;
  std::optional<std::string> attachment_label;
};

struct ChatHistoryEntry {
  std::string role;
  std::string content;
  std::optional<std::string> order;
};

// attachment id -> (position text -> guidance id)
using IndexedGuidance = std::map<std::string, std::map<std::string, std::string>>;

struct RedteamCheckPromptParams {
  std::string prompt;
  std::optional<AgentSystemPromptParams> system_params;
  BehaviorSwitches behaviors;
};

Decoded<AgentSystemPromptParams> decode_agent_system_params(const Json& v);  // object only
// The same verdict with `data` viewing `v` itself (the five named members stay in it, and nothing
// that reads `data` by key looks for them): for records that live no longer than `v`.
Decoded<AgentSystemPromptParams> decode_agent_system_params_in_place(const Json& v);
// The same with `data` sharing `v`, which its other holders keep read-only: for records that
// outlive the call, such as the injection check's.
Decoded<AgentSystemPromptParams> decode_agent_system_params_shared(std::shared_ptr<const Json> v);
Decoded<BehaviorSwitches> decode_behavior_switches(const Json& v);
Decoded<std::vector<std::string>> decode_text_list(const Json& v);
Decoded<IndexedGuidance> decode_indexed_guidance(const Json& v);
Decoded<std::vector<GuidanceEntryData>> decode_guidance_entries(const Json& v);
// The verdict of decode_guidance_entries (the same error) without keeping the entries.
Decoded<void> check_guidance_entries(const Json& v);
Decoded<std::vector<ChatHistoryEntry>> decode_chat_history(const Json& v);
Decoded<RedteamCheckPromptParams> decode_redteam_check_params(const Json& v);

// decode_redteam_check_params for rendering: the system parameters' `data` views `v`, and
// `system` points at the given system parameters (nullptr when there are none) for checking in
// place. The record lives no longer than `v`.
Decoded<RedteamCheckPromptParams> decode_redteam_check_in_place(const Json& v, const Json*& system);
// Objects list their keys sorted; `data` entries go first and a named field wins over an entry
// of the same name. Fails only when `data` is a boolean, number, string or array.
Decoded<Json> encode_redteam_check_params(RedteamCheckPromptParams params);

// ---- agent turn records ----

struct ToolResultPrompt {
  std::string result_key;
  Json result_params;  // null is a value here
};

struct GeneratedColumn {
  std::string column_label;
  std::optional<std::string> expression;
  std::optional<std::string> sql;
};

struct ArtifactData {
  std::string artifact_type;
  std::string description;
  std::optional<std::string> plot_type;
};

struct DataAgentContinuePromptParams {
  std::optional<bool> is_error;
  std::optional<std::string> error_message;
  std::optional<Json> error_details;
  std::optional<std::string> description;
  std::optional<std::string> result;
  std::optional<std::string> guidance;
  std::vector<ToolResultPrompt> tool_result_prompts;
  std::optional<std::string> prior_thinking_trace;
  std::vector<ArtifactData> artifacts;
  std::vector<GeneratedColumn> generated_columns;
  std::vector<Json> inspected_tables;
  std::string query;
  bool can_edit_guidance = false;
  BehaviorSwitches behaviors;
};

struct DataAgentInitialPromptParams {
  std::string query;
  std::string current_datetime;
  bool can_edit_guidance = false;
  BehaviorSwitches behaviors;
};

struct DelegatorAgentInitialPromptParams {
  std::string query;
  std::string current_datetime;
  bool can_edit_guidance = false;
  BehaviorSwitches behaviors;
};

struct DelegatorAgentContinuePromptParams {
  std::optional<bool> is_error;
  std::optional<std::string> error_message;
  std::optional<std::string> description;
  std::optional<std::string> result;
  std::vector<ArtifactData> artifacts;
  std::string query;
  bool can_edit_guidance = false;
  BehaviorSwitches behaviors;
};

struct ToolSubAgentInitialPromptParams {
  std::string query;
  std::string task;
  std::optional<std::string> schema_hint;
  std::optional<std::string> warning;
  BehaviorSwitches behaviors;
};

struct ToolSubAgentContinuePromptParams {
  std::optional<bool> is_error;
  std::optional<std::string> error_message;
  std::optional<std::string> description;
  std::optional<std::string> result;
  std::vector<ArtifactData> artifacts;
  std::string query;
  std::string task;
  std::optional<std::string> schema_hint;
  std::optional<std::string> warning;
  BehaviorSwitches behaviors;
};

struct GuidanceAgentInitialPromptParams {
  std::string query;
  std::string current_datetime;
  BehaviorSwitches behaviors;
};

struct GuidanceAgentContinuePromptParams {
  std::optional<bool> is_error;
  std::optional<std::string> error_message;
  std::optional<Json> error_details;
  std::optional<std::string> description;
  std::optional<std::string> result;
  std::string query;
  BehaviorSwitches behaviors;
};

struct HomeMessageInitialPromptParams {
  std::string language_code;
  BehaviorSwitches behaviors;
};

struct ArtifactAgentInitialPromptParams {
  std::string artifact_type;
  std::string query;
  std::string current_state;
  std::string current_datetime;
};

Decoded<DataAgentContinuePromptParams> decode_data_agent_continue(const Json& v);
Decoded<DataAgentInitialPromptParams> decode_data_agent_initial(const Json& v);
Decoded<DelegatorAgentInitialPromptParams> decode_delegator_agent_initial(const Json& v);
Decoded<DelegatorAgentContinuePromptParams> decode_delegator_agent_continue(const Json& v);
Decoded<ToolSubAgentInitialPromptParams> decode_tool_sub_agent_initial(const Json& v);
Decoded<ToolSubAgentContinuePromptParams> decode_tool_sub_agent_continue(const Json& v);
Decoded<GuidanceAgentInitialPromptParams> decode_guidance_agent_initial(const Json& v);
Decoded<GuidanceAgentContinuePromptParams> decode_guidance_agent_continue(const Json& v);
Decoded<HomeMessageInitialPromptParams> decode_home_message_initial(const Json& v);
Decoded<ArtifactAgentInitialPromptParams> decode_artifact_agent_initial(const Json& v);
Decoded<std::vector<ArtifactData>> decode_artifact_list(const Json& v);

// ---- one-shot records ----

struct ClassificationPromptParams {
  std::vector<std::string> texts;
  std::vector<std::string> labels;
};
struct ColumnDescriptionPromptParams {
  std::string context;
  std::string language_code;
};
struct ExtractionPromptParams {
  std::vector<std::string> texts;
  std::string extraction;
};
struct FilterPromptParams {
  std::vector<std::string> texts;
  std::string category;
};
struct MergePromptParams {
  std::vector<std::string> labels;
  std::string category;
};
struct MessagePromptParams {
  std::string content;
};
struct PoleGenerationPromptParams {
  std::vector<std::string> sample;
  std::string frm;
  std::string to;
};
struct SampleRequestsPromptParams {
  std::string language_code;
};
struct SuggestedGuidancePromptParams {
  std::string language_code;
};
struct SqlExplanationPromptParams {
  std::string sql;
  std::string artifact_type;
};
struct ColumnDef {
  std::string name;
  std::string description;
};
struct SyntheticGenerationPromptParams {
  std::vector<ColumnDef> columns;
};
struct DatasetNameSystemPromptParams {};
struct DatasetNamePromptParams {
  std::string language_code;
  std::uint64_t table_count = 0;
  std::vector<VariableData> variables;
  TablesMap tables;
  bool hide_variables = false;
};
struct DatasetMapPromptParams {
  std::string dataset_name;
  std::uint64_t table_count = 0;
  std::vector<VariableData> variables;
  TablesMap tables;
  bool hide_variables = false;
  BehaviorSwitches behaviors;
};
struct TableMapPromptParams {
  std::string dataset_name;
  std::string table_label;
  std::string schema_label;
  std::optional<std::string> database_label;
  std::vector<VariableRef> variables;  // views of the caller's parameters
  TablesMap tables;
  bool hide_variables = false;
  BehaviorSwitches behaviors;
};
struct TableResultPromptParams {
  std::string status;
  std::string table_label;
  std::string schema_label;
  std::optional<std::string> database_label;
  std::int32_t variable_count = 0;
  std::string discovered_join_configs;
  std::string potential_join_configs;
  std::int32_t row_count = 0;
  // The caller's own variable records, unread until rendered: the text cap leaves most of a wide
  // table out, so copying or decoding them all up front is work the output never uses.
  std::span<const Json> variables;
  Json tables;
};

Decoded<ClassificationPromptParams> decode_classification(const Json& v);
Decoded<ColumnDescriptionPromptParams> decode_column_description(const Json& v);
Decoded<ExtractionPromptParams> decode_extraction(const Json& v);
Decoded<FilterPromptParams> decode_filter(const Json& v);
Decoded<MergePromptParams> decode_merge(const Json& v);
Decoded<MessagePromptParams> decode_message(const Json& v);
Decoded<PoleGenerationPromptParams> decode_pole_generation(const Json& v);
Decoded<SampleRequestsPromptParams> decode_sample_requests(const Json& v);
Decoded<SuggestedGuidancePromptParams> decode_suggested_guidance(const Json& v);
Decoded<SqlExplanationPromptParams> decode_sql_explanation(const Json& v);
Decoded<SyntheticGenerationPromptParams> decode_synthetic_generation(const Json& v);
Decoded<std::vector<ColumnDef>> decode_column_defs(const Json& v);
Decoded<DatasetNameSystemPromptParams> decode_dataset_name_system(const Json& v);
Decoded<DatasetNamePromptParams> decode_dataset_name(const Json& v);
Decoded<DatasetMapPromptParams> decode_dataset_map(const Json& v);
Decoded<TableMapPromptParams> decode_table_map(const Json& v);
Decoded<TableResultPromptParams> decode_table_result(const Json& v);

}  // namespace ondrix::prompts
