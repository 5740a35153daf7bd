// Dataset records: every field has a default, an object may leave fields out and an array may
// stop early (but never run long).
#include "base/try.h"
#include "prompts/decode_internal.h"

namespace ondrix::prompts {
using namespace detail;

// Brings ids to one text form: "7" and 7 both give "7", -3 gives "-3" and 5.0 gives "5.0".
// Booleans, null, arrays and objects fail.
Decoded<std::string> deserialize_string_or_number(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Must come before the signed test, because is_number_integer is true for unsigned values as
  // well. Read as int64, 18446744073709551615 would come out as -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return v.dump();  // shortest form, "5.0" keeps its point
  return fail("expected string or number, got " + kind_name(v));
}

namespace {
constexpr bool DEFAULTS = true;

// Opens the small records straight from their name list. The variable and table records use a
// prebuilt FieldIndex instead.
Decoded<Rec> open(const Json& v, std::span<const std::string_view> names) {
  return Rec::open(v, names, Shape::at_most, DEFAULTS);
}

// A count the record leaves out keeps the value that JoinProperties starts with.
Decoded<JoinProperties> decode_join_properties(const Json& v) {
  static constexpr std::string_view NAMES[] = {"left_only_count", "right_only_count"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  JoinProperties p;
  TRY(i64(r, 0, p.left_only_count));
  TRY(i64(r, 1, p.right_only_count));
  return p;
}

// Either bound may be missing. table_partition_ranges has a separate wording for no bound, only a
// minimum, only a maximum, and both.
Decoded<PartitionRange> decode_partition_range(const Json& v) {
  static constexpr std::string_view NAMES[] = {"min", "max"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  PartitionRange p;
  TRY(opt_text(r, 0, p.min));
  TRY(opt_text(r, 1, p.max));
  return p;
}

// The keys are partition names rather than fixed fields, so there is no name list to open against
// and the object is walked directly. An array is refused, unlike for the records.
Decoded<PartitionRanges> decode_partition_ranges(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  PartitionRanges out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // One range that does not decode fails the whole map.
    ASSIGN_OR_RETURN(auto d, decode_partition_range(it.value()));
    out.emplace(it.key(), std::move(d));
  }
  return out;
}
}  // namespace

// The text may be unset, while user_modified is a plain boolean. table_map_risk_section needs
// both: a map counts there only when the flag is true and the text is not blank.
Decoded<TableMapEntry> decode_table_map_entry(const Json& v) {
  static constexpr std::string_view NAMES[] = {"text", "user_modified"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  TableMapEntry e;
  TRY(opt_text(r, 0, e.text));
  TRY(boolean(r, 1, e.user_modified));
  return e;
}

// The ids and keys go through ident and the labels through text, so the two sorts of fields are
// not interchangeable even where both end up as strings.
Decoded<JoinData> decode_join_data(const Json& v) {
  static constexpr std::string_view NAMES[] = {
      "table_a",       "key_a",       "table_b",       "key_b",       "join_type", "cardinality",
      "table_a_label", "key_a_label", "table_b_label", "key_b_label", "properties"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  JoinData j;
  TRY(ident(r, 0, j.table_a));
  TRY(ident(r, 1, j.key_a));
  TRY(ident(r, 2, j.table_b));
  TRY(ident(r, 3, j.key_b));
  TRY(text(r, 4, j.join_type));
  TRY(opt_text(r, 5, j.cardinality));
  TRY(text(r, 6, j.table_a_label));
  TRY(text(r, 7, j.key_a_label));
  TRY(text(r, 8, j.table_b_label));
  TRY(text(r, 9, j.key_b_label));
  // The properties are an optional nested record with its own defaults, so a join may come without
  // any counts.
  TRY(opt_nested(r, 10, j.properties, &decode_join_properties));
  return j;
}

Decoded<std::vector<JoinData>> decode_join_list(const Json& v) {
  return decode_list<JoinData>(v, &decode_join_data);
}

namespace {
// Reads into `d` field by field; a field the record leaves out keeps what `d` held, so a fresh
// record gives the decoded one and a reused one only the verdict. `V` is VariableData or its
// in-place form VariableRef; the readers' overloads give both the same verdicts.
template <class V>
Ok decode_variable_into(const Json& v, V& d) {
  // The position here is both the reader index below and the element position when the record
  // comes as an array: an array of three elements sets variable_id, variable_label and table_id
  // and leaves the rest alone. A new field belongs at the end, since inserting one would shift the
  // meaning of existing arrays.
  static constexpr std::string_view NAMES[] = {"variable_id",
                                               "variable_label",
                                               "table_id",
                                               "table_label",
                                               "schema_label",
                                               "database_label",
                                               "source_is_discrete",
                                               "source_is_quantitative",
                                               "is_temporal",
                                               "is_numeric",
                                               "is_integer",
                                               "is_boolean",
                                               "is_string",
                                               "is_complex",
                                               "is_geographic",
                                               "description",
                                               "profiled_min",
                                               "profiled_max",
                                               "profiled_distinct",
                                               "profiled_non_null",
                                               "profiled_null_count",
                                               "profiled_null_ratio",
                                               "profiled_mean",
                                               "profiled_stddev",
                                               "profiled_avg_length",
                                               "profiled_distinct_ratio",
                                               "profiled_value_samples",
                                               "profiled_values_unique",
                                               "profiled_at",
                                               "transformation",
                                               "duck_type",
                                               "source_sample"};
  // Built once for each instantiation of the template, on its first call, and then shared by all
  // later records. This matters because wide tables bring many variables with 32 names each.
  static const FieldIndex INDEX(NAMES);
  ASSIGN_OR_RETURN(auto r, Rec::open(v, INDEX, Shape::at_most, DEFAULTS));
  TRY(ident(r, 0, d.variable_id));
  TRY(text(r, 1, d.variable_label));
  // raw_table_id in table_blocks.cpp reads this field on its own, by the key "table_id" or as
  // array element 2. Moving or renaming it here means changing it there too.
  TRY(ident(r, 2, d.table_id));
  TRY(text(r, 3, d.table_label));
  TRY(text(r, 4, d.schema_label));
  TRY(opt_text(r, 5, d.database_label));
  // The flags from here to is_geographic are optional booleans, so unset stays distinct from
  // false.
  TRY(opt_bool(r, 6, d.source_is_discrete));
  TRY(opt_bool(r, 7, d.source_is_quantitative));
  TRY(opt_bool(r, 8, d.is_temporal));
  TRY(opt_bool(r, 9, d.is_numeric));
  TRY(opt_bool(r, 10, d.is_integer));
  TRY(opt_bool(r, 11, d.is_boolean));
  TRY(opt_bool(r, 12, d.is_string));
  TRY(opt_bool(r, 13, d.is_complex));
  TRY(opt_bool(r, 14, d.is_geographic));
  TRY(opt_text(r, 15, d.description));
  // The bounds keep whatever JSON value they have, since a minimum may be a number for one column
  // and a text for another.
  TRY(opt_json(r, 16, d.profiled_min));
  TRY(opt_json(r, 17, d.profiled_max));
  TRY(opt_i64(r, 18, d.profiled_distinct));
  TRY(opt_i64(r, 19, d.profiled_non_null));
  TRY(opt_i64(r, 20, d.profiled_null_count));
  TRY(opt_f64(r, 21, d.profiled_null_ratio));
  TRY(opt_f64(r, 22, d.profiled_mean));
  TRY(opt_f64(r, 23, d.profiled_stddev));
  TRY(opt_f64(r, 24, d.profiled_avg_length));
  TRY(opt_f64(r, 25, d.profiled_distinct_ratio));
  TRY(opt_json_list(r, 26, d.profiled_value_samples));
  TRY(opt_json_list(r, 27, d.profiled_values_unique));
  TRY(opt_text(r, 28, d.profiled_at));
  TRY(opt_text(r, 29, d.transformation));
  TRY(opt_text(r, 30, d.duck_type));
  TRY(opt_text(r, 31, d.source_sample));
  // The empty value means success; the decoded data is already in `d`.
  return {};
}
}  // namespace

// Starts from a fresh record, so fields that are left out get their defaults. On failure the
// partly filled record is dropped.
Decoded<VariableData> decode_variable_data(const Json& v) {
  VariableData d;
  TRY(decode_variable_into(v, d));
  return d;
}

// Goes through the same field list and readers as decode_variable_list, so a list that passes here
// also decodes there. Only the verdict comes back.
Decoded<void> check_variable_list(const Json& v) {
  // Read in place: the same verdict without copying any text.
  return check_list<VariableRef>(v, &decode_variable_into<VariableRef>);
}

// The owning form: the result does not depend on `v` after the call.
Decoded<std::vector<VariableData>> decode_variable_list(const Json& v) {
  return decode_list<VariableData>(v, &decode_variable_data);
}

// The references point into `v`, so the result must not outlive it or be used after it changes.
Decoded<std::vector<VariableRef>> decode_variable_refs(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  // Sized up front so that each record is decoded in place. The first bad record returns its error
  // and drops the whole vector.
  std::vector<VariableRef> out(v.size());
  for (std::size_t i = 0; i < out.size(); ++i) TRY(decode_variable_into(v[i], out[i]));
  return out;
}

Decoded<Table> decode_table(const Json& v) {
  static constexpr std::string_view NAMES[] = {
      "table_id",  "table_label",          "schema_label",           "database_label",
      "table_map", "total_rows",           "estimated_source_bytes", "size_tier",
      "is_local",  "partitions_available", "related_joins"};
  static const FieldIndex INDEX(NAMES);
  ASSIGN_OR_RETURN(auto r, Rec::open(v, INDEX, Shape::at_most, DEFAULTS));
  Table t;
  TRY(ident(r, 0, t.table_id));
  TRY(text(r, 1, t.table_label));
  TRY(text(r, 2, t.schema_label));
  TRY(opt_text(r, 3, t.database_label));
  // Left unset when the table has no map, which the callers test before they look at the text.
  TRY(opt_nested(r, 4, t.table_map, &decode_table_map_entry));
  TRY(opt_i64(r, 5, t.total_rows));
  TRY(opt_i64(r, 6, t.estimated_source_bytes));
  TRY(opt_text(r, 7, t.size_tier));
  // Has three states: table_locality_info writes "local" or "remote" for a set value and nothing
  // for an unset one.
  TRY(opt_bool(r, 8, t.is_local));
  TRY(opt_nested(r, 9, t.partitions_available, &decode_partition_ranges));
  TRY(opt_nested(r, 10, t.related_joins, &decode_join_list));
  return t;
}

// Keyed by the object's keys, which are not compared with the table_id inside each record. A table
// without an id is therefore accepted, and table_block_name falls back to the key for it.
Decoded<TablesMap> decode_tables_map(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  TablesMap out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The first table that does not decode fails the whole map.
    ASSIGN_OR_RETURN(auto d, decode_table(it.value()));
    out.emplace(it.key(), std::move(d));
  }
  return out;
}

}  // namespace ondrix::prompts
