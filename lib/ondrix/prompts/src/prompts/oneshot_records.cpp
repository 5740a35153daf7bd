// One-shot prompt records.
#include "base/try.h"
#include "prompts/decode_internal.h"

namespace ondrix::prompts {
using namespace detail;

namespace {
// Opens a record in the exact shape with defaults off, unlike the dataset records in
// schema_records.cpp, which may leave fields out.
Decoded<Rec> open(const Json& v, std::span<const std::string_view> names) {
  return Rec::open(v, names, Shape::exact, false);
}

Decoded<ColumnDef> decode_column_def(const Json& v) {
  // A name's place in this list is the index passed to the readers below: 0 reads "name", 1 reads
  // "description". Reordering one without the other would read the wrong field.
  static constexpr std::string_view NAMES[] = {"name", "description"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  ColumnDef c;
  TRY(text(r, 0, c.name));
  TRY(text(r, 1, c.description));
  return c;
}

// These two wrappers give the shared decoders the plain function form that nested() takes. The
// variables decoded here own their data, unlike the references used by decode_table_map.
Decoded<std::vector<VariableData>> variables(const Json& v) { return decode_variable_list(v); }
Decoded<TablesMap> tables(const Json& v) { return decode_tables_map(v); }

// Records of two text-or-list fields.
template <class T, class A, class B>
Decoded<T> two_fields(const Json& v, std::string_view n1, std::string_view n2, A T::* f1, B T::* f2,
                      Ok (*r1)(const Rec&, std::size_t, A&),
                      Ok (*r2)(const Rec&, std::size_t, B&)) {
  // n1, f1 and r1 belong together, as do n2, f2 and r2: the name says where to look, the member
  // pointer where to store, and the reader how to parse. The array lives until the function
  // returns, so it outlasts the record opened on it.
  const std::string_view names[] = {n1, n2};
  ASSIGN_OR_RETURN(auto r, open(v, names));
  T p;
  // The fields are read in order and the first failure returns at once, so when both are bad the
  // error is about the first one.
  TRY(r1(r, 0, p.*f1));
  TRY(r2(r, 1, p.*f2));
  return p;
}
}  // namespace

// Each element goes through decode_column_def, so every column must be an exact record too.
Decoded<std::vector<ColumnDef>> decode_column_defs(const Json& v) {
  return decode_list<ColumnDef>(v, &decode_column_def);
}

// Both fields are lists here, so text_list is passed twice. The member pointers fix the field
// types, and the reader's signature has to match them.
Decoded<ClassificationPromptParams> decode_classification(const Json& v) {
  return two_fields(v, "texts", "labels", &ClassificationPromptParams::texts,
                    &ClassificationPromptParams::labels, &text_list, &text_list);
}
Decoded<ColumnDescriptionPromptParams> decode_column_description(const Json& v) {
  return two_fields(v, "context", "language_code", &ColumnDescriptionPromptParams::context,
                    &ColumnDescriptionPromptParams::language_code, &text, &text);
}
// The texts are a list, while the extraction request is one text that applies to all of them.
Decoded<ExtractionPromptParams> decode_extraction(const Json& v) {
  return two_fields(v, "texts", "extraction", &ExtractionPromptParams::texts,
                    &ExtractionPromptParams::extraction, &text_list, &text);
}
Decoded<FilterPromptParams> decode_filter(const Json& v) {
  return two_fields(v, "texts", "category", &FilterPromptParams::texts,
                    &FilterPromptParams::category, &text_list, &text);
}
// Takes the labels as a list and a single category; swapping the two readers would not compile,
// because the field types differ.
Decoded<MergePromptParams> decode_merge(const Json& v) {
  return two_fields(v, "labels", "category", &MergePromptParams::labels,
                    &MergePromptParams::category, &text_list, &text);
}
Decoded<SqlExplanationPromptParams> decode_sql_explanation(const Json& v) {
  return two_fields(v, "sql", "artifact_type", &SqlExplanationPromptParams::sql,
                    &SqlExplanationPromptParams::artifact_type, &text, &text);
}

// A single field does not fit two_fields, so the open and read steps are written out. The same
// goes for the three-field record below.
Decoded<MessagePromptParams> decode_message(const Json& v) {
  static constexpr std::string_view NAMES[] = {"content"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  MessagePromptParams p;
  TRY(text(r, 0, p.content));
  return p;
}

Decoded<PoleGenerationPromptParams> decode_pole_generation(const Json& v) {
  static constexpr std::string_view NAMES[] = {"sample", "frm", "to"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  PoleGenerationPromptParams p;
  // The sample is a list, while the two ends "frm" and "to" are single texts.
  TRY(text_list(r, 0, p.sample));
  TRY(text(r, 1, p.frm));
  TRY(text(r, 2, p.to));
  return p;
}

Decoded<SampleRequestsPromptParams> decode_sample_requests(const Json& v) {
  static constexpr std::string_view NAMES[] = {"language_code"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  SampleRequestsPromptParams p;
  TRY(text(r, 0, p.language_code));
  return p;
}

// Has the same one-field form as decode_sample_requests but yields its own type, so the two
// prompts' params cannot be mixed up.
Decoded<SuggestedGuidancePromptParams> decode_suggested_guidance(const Json& v) {
  static constexpr std::string_view NAMES[] = {"language_code"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  SuggestedGuidancePromptParams p;
  TRY(text(r, 0, p.language_code));
  return p;
}

Decoded<SyntheticGenerationPromptParams> decode_synthetic_generation(const Json& v) {
  static constexpr std::string_view NAMES[] = {"columns"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  SyntheticGenerationPromptParams p;
  // nested() hands the field's value to decode_column_defs, so an error inside a column becomes an
  // error of this record.
  TRY(nested(r, 0, p.columns, &decode_column_defs));
  return p;
}

Decoded<DatasetNameSystemPromptParams> decode_dataset_name_system(const Json& v) {
  // The record has no fields, so opening it against an empty name list is the whole check. The
  // opened record is dropped and only a failure matters.
  TRY(open(v, {}));
  return DatasetNameSystemPromptParams{};
}

// Fields 1 to 4 have the same names, order and readers as in decode_dataset_map; only the first
// field differs and there are no behaviors.
Decoded<DatasetNamePromptParams> decode_dataset_name(const Json& v) {
  static constexpr std::string_view NAMES[] = {"language_code", "table_count", "variables",
                                               "tables", "hide_variables"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  DatasetNamePromptParams p;
  TRY(text(r, 0, p.language_code));
  TRY(u64(r, 1, p.table_count));
  TRY(nested(r, 2, p.variables, &variables));
  TRY(nested(r, 3, p.tables, &tables));
  TRY(boolean(r, 4, p.hide_variables));
  return p;
}

Decoded<DatasetMapPromptParams> decode_dataset_map(const Json& v) {
  static constexpr std::string_view NAMES[] = {"dataset_name", "table_count",    "variables",
                                               "tables",       "hide_variables", "behaviors"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  DatasetMapPromptParams p;
  TRY(text(r, 0, p.dataset_name));
  TRY(u64(r, 1, p.table_count));
  TRY(nested(r, 2, p.variables, &variables));
  TRY(nested(r, 3, p.tables, &tables));
  TRY(boolean(r, 4, p.hide_variables));
  // Kept as switches here; the prompt function turns them into the list of active behaviors.
  TRY(switches(r, 5, p.behaviors));
  return p;
}

Decoded<TableMapPromptParams> decode_table_map(const Json& v) {
  static constexpr std::string_view NAMES[] = {"dataset_name",   "table_label", "schema_label",
                                               "database_label", "variables",   "tables",
                                               "hide_variables", "behaviors"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  TableMapPromptParams p;
  TRY(text(r, 0, p.dataset_name));
  TRY(text(r, 1, p.table_label));
  TRY(text(r, 2, p.schema_label));
  // The database label is the only optional text in this record; the table and schema labels must
  // be given.
  TRY(opt_text(r, 3, p.database_label));
  // The variables are read in their in-place form, which avoids copying their text. The returned
  // params therefore refer to `v`, which must outlive them.
  TRY(nested(r, 4, p.variables, &decode_variable_refs));
  TRY(nested(r, 5, p.tables, &tables));
  TRY(boolean(r, 6, p.hide_variables));
  TRY(switches(r, 7, p.behaviors));
  return p;
}

// Decodes only the outer record. The variables and tables stay as JSON and are decoded later by
// format_table_result.
Decoded<TableResultPromptParams> decode_table_result(const Json& v) {
  static constexpr std::string_view NAMES[] = {"status",
                                               "table_label",
                                               "schema_label",
                                               "database_label",
                                               "variable_count",
                                               "discovered_join_configs",
                                               "potential_join_configs",
                                               "row_count",
                                               "variables",
                                               "tables"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  TableResultPromptParams p;
  TRY(text(r, 0, p.status));
  TRY(text(r, 1, p.table_label));
  TRY(text(r, 2, p.schema_label));
  TRY(opt_text(r, 3, p.database_label));
  // This count and row_count are signed 32-bit values, unlike the u64 table_count of the dataset
  // prompts, so a value above 2147483647 does not fit.
  TRY(i32(r, 4, p.variable_count));
  TRY(text(r, 5, p.discovered_join_configs));
  TRY(text(r, 6, p.potential_join_configs));
  TRY(i32(r, 7, p.row_count));
  // Leaving the records undecoded lets format_table_result skip a bad variable without failing the
  // result, and stop decoding once its text limit is passed. As a view it needs `v` to stay alive.
  TRY(json_list_view(r, 8, p.variables));
  // Not checked against the table records here; format_table_result uses an empty map when the
  // value does not decode.
  TRY(json_value(r, 9, p.tables));
  return p;
}

}  // namespace ondrix::prompts
