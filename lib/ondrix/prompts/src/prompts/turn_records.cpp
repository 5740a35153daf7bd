// Agent turn records: initial and continuation parameters of every agent key.
#include "base/try.h"
#include "prompts/decode_internal.h"

namespace ondrix::prompts {
using namespace detail;

namespace {
// Opens one record with the settings shared by all decoders below. The position of a name in
// `names` is the index the field readers take, so a list and the reads after it must change
// together: with {"result_key", "result_params"}, index 1 reads result_params.
Decoded<Rec> open(const Json& v, std::span<const std::string_view> names) {
  return Rec::open(v, names, Shape::exact, false);
}

Decoded<ToolResultPrompt> decode_tool_result_prompt(const Json& v) {
  static constexpr std::string_view NAMES[] = {"result_key", "result_params"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  ToolResultPrompt t;
  TRY(text(r, 0, t.result_key));
  // Goes into a plain Json member, not an optional one, because null counts as a value here and
  // must not be taken for absence.
  TRY(json_value(r, 1, t.result_params));
  return t;
}

// Expression and sql are independent optionals, and nothing here asks for one of them.
// derived_columns_block settles it later: expression wins over sql, and a column with neither gets
// no line.
Decoded<GeneratedColumn> decode_generated_column(const Json& v) {
  static constexpr std::string_view NAMES[] = {"column_label", "expression", "sql"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  GeneratedColumn c;
  TRY(text(r, 0, c.column_label));
  TRY(opt_text(r, 1, c.expression));
  TRY(opt_text(r, 2, c.sql));
  return c;
}

// The plot type is the one optional member, so an artifact that is no plot can leave it unset.
Decoded<ArtifactData> decode_artifact(const Json& v) {
  static constexpr std::string_view NAMES[] = {"artifact_type", "description", "plot_type"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  ArtifactData a;
  TRY(text(r, 0, a.artifact_type));
  TRY(text(r, 1, a.description));
  TRY(opt_text(r, 2, a.plot_type));
  return a;
}

// Wraps the element decoder into a decoder for the whole list, the form that nested() is given in
// decode_data_agent_continue.
Decoded<std::vector<ToolResultPrompt>> decode_tool_results(const Json& v) {
  return decode_list<ToolResultPrompt>(v, &decode_tool_result_prompt);
}
Decoded<std::vector<GeneratedColumn>> decode_generated_columns(const Json& v) {
  return decode_list<GeneratedColumn>(v, &decode_generated_column);
}

// The four-field initial records share one shape but stay distinct types.
template <class T>
Decoded<T> decode_initial4(const Json& v) {
  // Any T used here needs members with these four names and fitting types, or the instantiation
  // does not compile. A field added for one agent only means giving that agent its own list and
  // decoder, since this order is shared.
  static constexpr std::string_view NAMES[] = {"query", "current_datetime", "can_edit_guidance",
                                               "behaviors"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  T p;
  TRY(text(r, 0, p.query));
  TRY(text(r, 1, p.current_datetime));
  TRY(boolean(r, 2, p.can_edit_guidance));
  TRY(switches(r, 3, p.behaviors));
  return p;
}
}  // namespace

// Declared in the header, so it stays outside the unnamed namespace. The continuation decoders of
// the data, delegator and tool sub-agents pass it to nested().
Decoded<std::vector<ArtifactData>> decode_artifact_list(const Json& v) {
  return decode_list<ArtifactData>(v, &decode_artifact);
}

// Fourteen names, read as indexes 0 to 13. What the previous step produced comes first; the query,
// the guidance permission and the behaviors close the record and go into plain members, not
// optionals.
Decoded<DataAgentContinuePromptParams> decode_data_agent_continue(const Json& v) {
  static constexpr std::string_view NAMES[] = {"is_error",
                                               "error_message",
                                               "error_details",
                                               "description",
                                               "result",
                                               "guidance",
                                               "tool_result_prompts",
                                               "prior_thinking_trace",
                                               "artifacts",
                                               "generated_columns",
                                               "inspected_tables",
                                               "query",
                                               "can_edit_guidance",
                                               "behaviors"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  DataAgentContinuePromptParams p;
  // Has three states, unset, false and true, so a reader of the record can tell a turn that
  // reported no status from one that reported success.
  TRY(opt_bool(r, 0, p.is_error));
  TRY(opt_text(r, 1, p.error_message));
  TRY(opt_json(r, 2, p.error_details));
  TRY(opt_text(r, 3, p.description));
  TRY(opt_text(r, 4, p.result));
  TRY(opt_text(r, 5, p.guidance));
  // The list members are bare vectors, so once decoded the record has no separate state for a list
  // that was not given: it can only look empty.
  TRY(nested(r, 6, p.tool_result_prompts, &decode_tool_results));
  TRY(opt_text(r, 7, p.prior_thinking_trace));
  TRY(nested(r, 8, p.artifacts, &decode_artifact_list));
  TRY(nested(r, 9, p.generated_columns, &decode_generated_columns));
  // The elements stay raw Json, with no record type of their own, so code that uses them has to
  // check their shape itself.
  TRY(json_list(r, 10, p.inspected_tables));
  TRY(text(r, 11, p.query));
  TRY(boolean(r, 12, p.can_edit_guidance));
  TRY(switches(r, 13, p.behaviors));
  return p;
}

Decoded<DataAgentInitialPromptParams> decode_data_agent_initial(const Json& v) {
  return decode_initial4<DataAgentInitialPromptParams>(v);
}

Decoded<DelegatorAgentInitialPromptParams> decode_delegator_agent_initial(const Json& v) {
  return decode_initial4<DelegatorAgentInitialPromptParams>(v);
}

// Carries fewer fields than the data agent's continuation, which shifts the indexes: description
// is 2 here but 3 there, because error_details is missing. Reads copied from one decoder to the
// other need renumbering.
Decoded<DelegatorAgentContinuePromptParams> decode_delegator_agent_continue(const Json& v) {
  static constexpr std::string_view NAMES[] = {
      "is_error",  "error_message", "description",       "result",
      "artifacts", "query",         "can_edit_guidance", "behaviors"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  DelegatorAgentContinuePromptParams p;
  TRY(opt_bool(r, 0, p.is_error));
  TRY(opt_text(r, 1, p.error_message));
  TRY(opt_text(r, 2, p.description));
  TRY(opt_text(r, 3, p.result));
  TRY(nested(r, 4, p.artifacts, &decode_artifact_list));
  TRY(text(r, 5, p.query));
  TRY(boolean(r, 6, p.can_edit_guidance));
  TRY(switches(r, 7, p.behaviors));
  return p;
}

// Has a task and two optional hints in place of the date and the guidance permission, so it cannot
// go through decode_initial4.
Decoded<ToolSubAgentInitialPromptParams> decode_tool_sub_agent_initial(const Json& v) {
  static constexpr std::string_view NAMES[] = {"query", "task", "schema_hint", "warning",
                                               "behaviors"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  ToolSubAgentInitialPromptParams p;
  TRY(text(r, 0, p.query));
  TRY(text(r, 1, p.task));
  TRY(opt_text(r, 2, p.schema_hint));
  TRY(opt_text(r, 3, p.warning));
  TRY(switches(r, 4, p.behaviors));
  return p;
}

// Joins the five outcome fields of the delegator's continuation, indexes 0 to 4, with the five
// fields of decode_tool_sub_agent_initial in their own order. Each of the latter moves up by five:
// query from 0 to 5, behaviors from 4 to 9.
Decoded<ToolSubAgentContinuePromptParams> decode_tool_sub_agent_continue(const Json& v) {
  static constexpr std::string_view NAMES[] = {
      "is_error", "error_message", "description", "result",  "artifacts",
      "query",    "task",          "schema_hint", "warning", "behaviors"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  ToolSubAgentContinuePromptParams p;
  TRY(opt_bool(r, 0, p.is_error));
  TRY(opt_text(r, 1, p.error_message));
  TRY(opt_text(r, 2, p.description));
  TRY(opt_text(r, 3, p.result));
  TRY(nested(r, 4, p.artifacts, &decode_artifact_list));
  TRY(text(r, 5, p.query));
  TRY(text(r, 6, p.task));
  TRY(opt_text(r, 7, p.schema_hint));
  TRY(opt_text(r, 8, p.warning));
  TRY(switches(r, 9, p.behaviors));
  return p;
}

// Without can_edit_guidance the behaviors sit at index 2, not 3 as in decode_initial4.
Decoded<GuidanceAgentInitialPromptParams> decode_guidance_agent_initial(const Json& v) {
  static constexpr std::string_view NAMES[] = {"query", "current_datetime", "behaviors"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  GuidanceAgentInitialPromptParams p;
  TRY(text(r, 0, p.query));
  TRY(text(r, 1, p.current_datetime));
  TRY(switches(r, 2, p.behaviors));
  return p;
}

// Indexes 0 to 4 match decode_data_agent_continue, error_details included; after them come only
// the query and the behaviors, with no artifacts.
Decoded<GuidanceAgentContinuePromptParams> decode_guidance_agent_continue(const Json& v) {
  static constexpr std::string_view NAMES[] = {
      "is_error", "error_message", "error_details", "description", "result", "query", "behaviors"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  GuidanceAgentContinuePromptParams p;
  TRY(opt_bool(r, 0, p.is_error));
  TRY(opt_text(r, 1, p.error_message));
  TRY(opt_json(r, 2, p.error_details));
  TRY(opt_text(r, 3, p.description));
  TRY(opt_text(r, 4, p.result));
  TRY(text(r, 5, p.query));
  TRY(switches(r, 6, p.behaviors));
  return p;
}

// Carries no query: the language code is the only text.
Decoded<HomeMessageInitialPromptParams> decode_home_message_initial(const Json& v) {
  static constexpr std::string_view NAMES[] = {"language_code", "behaviors"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  HomeMessageInitialPromptParams p;
  TRY(text(r, 0, p.language_code));
  TRY(switches(r, 1, p.behaviors));
  return p;
}

// Takes no behaviors, unlike the other agent records here. The date comes last, at index 3, while
// decode_initial4 has it at index 1. The current state is held as text, not as Json.
Decoded<ArtifactAgentInitialPromptParams> decode_artifact_agent_initial(const Json& v) {
  static constexpr std::string_view NAMES[] = {"artifact_type", "query", "current_state",
                                               "current_datetime"};
  ASSIGN_OR_RETURN(auto r, open(v, NAMES));
  ArtifactAgentInitialPromptParams p;
  TRY(text(r, 0, p.artifact_type));
  TRY(text(r, 1, p.query));
  TRY(text(r, 2, p.current_state));
  TRY(text(r, 3, p.current_datetime));
  return p;
}

}  // namespace ondrix::prompts
