// The prompt dispatcher: decode the key's record, check it where the key needs it, render it.
#include <unicode/utf8.h>

#include <cassert>
#include <set>

#include "agents/agents_internal.h"
#include "base/no_destructor.h"
#include "base/try.h"
#include "dispatch_internal.h"
#include "schema_internal.h"
#include "sections_internal.h"
#include "text/text_guard.h"

namespace ondrix::prompts {
using blocks::Prompt;
using error::PromptCompileError;
using error::PromptResult;

namespace {
// The error returned for a refused key or refused parameters in this unit: the key's name plus one
// fixed message, with no detail of what was wrong. prompt() also calls it with a key outside the
// enum, so key_name() is handed such values too.
PromptCompileError invalid(PromptKey key) {
  return PromptCompileError::invalid_params(key_name(key), INVALID_PROMPT_PARAMS);
}

// Decodes `params` into the record type `R` and hands the record to the renderer as an rvalue. A
// failed decode returns its error at once, so a renderer runs only on a complete record. `R` is
// deduced from the decoder, which ties each key's decoder to a renderer that accepts its record.
template <class R, class F>
PromptResult<Prompt> render(PromptKey key, const Json& params, Decoded<R> (*decoder)(const Json&),
                            F&& renderer) {
  ASSIGN_OR_RETURN(auto record, decode_params(key, params, decoder));
  return renderer(std::move(record));
}

// The three system-prompt keys check the pieces of `data` before their renderer runs.
template <class F>
PromptResult<Prompt> render_system(PromptKey key, const Json& params, F&& renderer) {
  // The record lives only for this call, so its `data` views the parameters, uncopied.
  ASSIGN_OR_RETURN(auto record, decode_params(key, params, &decode_agent_system_params_in_place));
  // This has to come before the move on the next line: the check reads the record, and the
  // renderer then takes it over.
  TRY(check_agent_system_params(key, record));
  return renderer(std::move(record));
}

// Maps each key to its decoder and renderer. It does not look at nesting depth itself: one
// prompt() overload tests that just before the call, the other takes parameters whose type stands
// for the test. The switch has no default label, so a compiler that warns about unhandled
// enumerators can point out a new key without a case.
PromptResult<Prompt> dispatch(PromptKey key, const Json& params) {
  using K = PromptKey;
  switch (key) {
    case K::classification:
      return render(key, params, &decode_classification, &functions::classification::prompt);
    case K::column_description:
      return render(key, params, &decode_column_description,
                    &variables::column_description::prompt);
    case K::dataset_name_system:
      // The renderer takes no arguments, but the parameters are still decoded first, so malformed
      // ones are refused here as for other keys.
      return render(key, params, &decode_dataset_name_system, [](DatasetNameSystemPromptParams&&) {
        return dataset::dataset_name_system::prompt();
      });
    case K::dataset_name:
      return render(key, params, &decode_dataset_name, &dataset::dataset_name::prompt);
    case K::extraction:
      return render(key, params, &decode_extraction, &functions::extraction::prompt);
    case K::filter:
      return render(key, params, &decode_filter, &functions::filter::prompt);
    case K::merge:
      return render(key, params, &decode_merge, &functions::merge::prompt);
    case K::message:
      return render(key, params, &decode_message, &text::message::prompt);
    case K::pole_generation:
      return render(key, params, &decode_pole_generation, &functions::pole_generation::prompt);
    case K::sample_requests_spreadsheet:
      // Three keys share decode_sample_requests and differ only in the function called. Inside the
      // lambda `p` is a named variable, so it is passed on as an lvalue and not moved.
      return render(key, params, &decode_sample_requests, [](SampleRequestsPromptParams&& p) {
        return dataset::sample_requests::prompt_spreadsheet(p);
      });
    case K::sample_requests_plot:
      return render(key, params, &decode_sample_requests, [](SampleRequestsPromptParams&& p) {
        return dataset::sample_requests::prompt_plot(p);
      });
    case K::sample_requests_agent:
      return render(key, params, &decode_sample_requests, [](SampleRequestsPromptParams&& p) {
        return dataset::sample_requests::prompt_agent(p);
      });
    case K::sql_explanation:
      return render(key, params, &decode_sql_explanation, &sql::sql_explanation::prompt);
    case K::synthetic_generation:
      return render(key, params, &decode_synthetic_generation,
                    &functions::synthetic_generation::prompt);

    // Renderers that build on the table, map, guidance and risk sections.
    case K::dataset_map:
      return render(key, params, &decode_dataset_map, &dataset::dataset_map::prompt);
    case K::inspect_table_result:
      return render(key, params, &decode_table_result, &tables::inspect_table_result::prompt);
    case K::suggested_guidance:
      return render(key, params, &decode_suggested_guidance, &guidance::suggested_guidance::prompt);
    case K::table_map:
      return render(key, params, &decode_table_map, &tables::table_map::prompt);
    // This key does not go through render(): its decoder also reports, through `system`, where the
    // system parameters are. A pointer left null means there are none to check, and the prompt is
    // rendered without that step.
    case K::redteam_check: {
      const Json* system = nullptr;
      auto record = decode_redteam_check_in_place(params, system);
      // The decoder's own message is dropped here; the caller gets the same general error as for a
      // refused key.
      if (!record) return std::unexpected(invalid(key));
      // The five named members are not pieces of `data`; the checks never look at them.
      if (system) TRY(check_agent_system_data(key, *system));
      return security::redteam::prompt(std::move(*record));
    }

    // Agent renderers.
    case K::artifact_agent_initial:
      return render(key, params, &decode_artifact_agent_initial,
                    &agents::artifact::artifact_agent_initial::prompt);
    case K::data_agent_continue:
      return render(key, params, &decode_data_agent_continue,
                    &agents::data::data_agent_continue::prompt);
    case K::data_agent_initial:
      return render(key, params, &decode_data_agent_initial,
                    &agents::data::data_agent_initial::prompt);
    case K::guidance_agent_continue:
      return render(key, params, &decode_guidance_agent_continue,
                    &agents::guidance::guidance_agent_continue::prompt);
    case K::guidance_agent_initial:
      return render(key, params, &decode_guidance_agent_initial,
                    &agents::guidance::guidance_agent_initial::prompt);
    // This key and minimal_delegator_continue read the same record, so a change to
    // decode_delegator_agent_continue reaches both. Their initial counterparts do not share: each
    // has a decoder of its own.
    case K::home_message_continue:
      return render(key, params, &decode_delegator_agent_continue,
                    &agents::home_message::home_message_continue::prompt);
    case K::minimal_delegator_continue:
      return render(key, params, &decode_delegator_agent_continue,
                    &agents::minimal::minimal_delegator_continue::prompt);
    case K::home_message_initial:
      return render(key, params, &decode_home_message_initial,
                    &agents::home_message::home_message_initial::prompt);
    case K::minimal_delegator_initial:
      return render(key, params, &decode_delegator_agent_initial,
                    &agents::minimal::minimal_delegator_initial::prompt);
    case K::minimal_tool_user_continue:
      return render(key, params, &decode_tool_sub_agent_continue,
                    &agents::minimal::minimal_tool_user_continue::prompt);
    // Shares its decoder with minimal_tool_user_initial; only the renderer tells the two keys
    // apart.
    case K::minimal_tool_user_guidance_initial:
      return render(key, params, &decode_tool_sub_agent_initial,
                    &agents::minimal::minimal_tool_user_guidance_initial::prompt);
    case K::minimal_tool_user_initial:
      return render(key, params, &decode_tool_sub_agent_initial,
                    &agents::minimal::minimal_tool_user_initial::prompt);
    // The system keys go through render_system(), which adds the check of the pieces of `data`.
    // Calling render() for one of them would skip that check.
    case K::minimal_delegator_system:
      return render_system(key, params, &agents::minimal::minimal_delegator_system::prompt);
    case K::minimal_tool_user_system:
      return render_system(key, params, &agents::minimal::minimal_tool_user_system::prompt);
    case K::orchestration_system:
      return render_system(key, params, &agents::orchestration::orchestration_system::prompt);
  }
  // Reached only when `key` matches no case above.
  return std::unexpected(invalid(key));
}

// Decodes one member of `data`. A missing member, or `data` that is not an object, is handed to
// the decoder as JSON null, so the decoder decides whether absence is acceptable. With data
// {"tables": {}}, asking for "joins" runs the join decoder on null, while asking for "tables" runs
// its decoder on {}.
template <class T>
PromptResult<T> piece(PromptKey key, const Json& data, std::string_view member,
                      Decoded<T> (*decoder)(const Json&)) {
  // Batch threads may still render a prompt while the process exits.
  static const veltrane::base::NoDestructor<Json> NULL_JSON;
  const Json* v = NULL_JSON.get();
  if (data.is_object()) {
    auto it = data.find(member);
    // Points into `data` without copying the member, which may be large. The pointer is used only
    // within this call, while `data` is alive.
    if (it != data.end()) v = &*it;
  }
  return decode_params(key, *v, decoder);
}

// The same lookup for a piece that is only checked.
bool piece_valid(const Json& data, std::string_view member, Decoded<void> (*check)(const Json&)) {
  // Batch threads may still render a prompt while the process exits.
  static const veltrane::base::NoDestructor<Json> NULL_JSON;
  const Json* v = NULL_JSON.get();
  if (data.is_object()) {
    auto it = data.find(member);
    if (it != data.end()) v = &*it;
  }
  // Only success or failure is kept; the check's error text is dropped, and callers put
  // invalid(key) in its place.
  return check(*v).has_value();
}
}  // namespace

// Wraps parameters that pass the acceptance test, and gives nullopt for the rest. The test runs
// before the move, while `params` still holds the value. The result shares one immutable Json, so
// copies of the handle need not copy the tree.
std::optional<CheckedParams> check_params(Json params) {
  if (!detail::params_acceptable(params, MAX_PARAMS_DEPTH)) return std::nullopt;
  return CheckedParams(std::make_shared<const Json>(std::move(params)));
}

// For callers that have already established that the parameters are acceptable. The test sits in
// an assert, so a build with NDEBUG does not run it and the caller's word is all that stands
// behind the CheckedParams.
CheckedParams prechecked_params(Json params) {
  assert(detail::params_acceptable(params, MAX_PARAMS_DEPTH));
  return CheckedParams(std::make_shared<const Json>(std::move(params)));
}

namespace {
// One JSON null shared by the default-constructed PromptParams and by unchecked null values, which
// saves an allocation for each. It is never destroyed, so threads still running at exit can use
// it.
const std::shared_ptr<const Json>& shared_null() {
  static const veltrane::base::NoDestructor<std::shared_ptr<const Json>> null(
      std::make_shared<const Json>());
  return *null;
}
}  // namespace

// Null counts as checked without a call to params_acceptable(), so a default-constructed object
// can go straight to a renderer.
PromptParams::PromptParams() : checked_(CheckedParams(shared_null())) {}

// Sorts the value into one of two holders: checked_ if it is acceptable, unchecked_ if not.
// Exactly one is set afterwards. Refused parameters are kept, not thrown away, and the refusal
// shows only when prompt() is called.
PromptParams::PromptParams(Json params) {
  auto held = std::make_shared<const Json>(std::move(params));
  if (detail::params_acceptable(*held, MAX_PARAMS_DEPTH))
    checked_ = CheckedParams(std::move(held));
  else
    unchecked_ = std::move(held);
}

PromptParams::PromptParams(CheckedParams params) : checked_(std::move(params)) {}

// Holds a value without testing it and marks it as not renderable, even if it would pass: prompt()
// on the result gives the invalid-parameters error.
PromptParams PromptParams::unchecked(Json value) {
  PromptParams p;
  // The default constructor has filled checked_ with the shared null. Without this reset both
  // holders would be set, and prompt() would render the null in place of `value`.
  p.checked_.reset();
  p.unchecked_ = value.is_null() ? shared_null() : std::make_shared<const Json>(std::move(value));
  return p;
}

// The hook the JSON library finds by argument-dependent lookup. It writes the value alone, so
// whether the parameters were checked is not recorded in the output.
void to_json(Json& out, const PromptParams& params) { out = params.value(); }

// Entry point for raw JSON. The key's range is tested first, then the depth and form of the
// parameters, and only then does dispatch() decode anything, so the decoders never see a value
// that params_acceptable() refused.
PromptResult<Prompt> prompt(PromptKey key, const Json& params) {
  if (static_cast<std::uint8_t>(key) >= PROMPT_KEY_COUNT) return std::unexpected(invalid(key));
  if (!detail::params_acceptable(params, MAX_PARAMS_DEPTH)) return std::unexpected(invalid(key));
  return dispatch(key, params);
}

// Skips params_acceptable(), since a CheckedParams stands for a value that has passed it. The key
// still needs its range test, because an enum can hold a number that names no key.
PromptResult<Prompt> prompt(PromptKey key, const CheckedParams& params) {
  if (static_cast<std::uint8_t>(key) >= PROMPT_KEY_COUNT) return std::unexpected(invalid(key));
  return dispatch(key, params.value());
}

// Parameters kept as unchecked are never rendered; every key answers them with the same error.
PromptResult<Prompt> prompt(PromptKey key, const PromptParams& params) {
  if (const CheckedParams* c = params.checked()) return prompt(key, *c);
  return std::unexpected(invalid(key));
}

namespace {
// compile_prompt() on the dispatcher's result; a CompileError becomes HydrationError naming the
// key.
PromptResult<std::string> compiled_text(PromptKey key, PromptResult<Prompt> p) {
  // Changes only errors of kind CompileError; the others pass through as they are. It is applied
  // to a failed render as well as to a failed compile, so callers of prompt_text() get no
  // CompileError from either stage.
  auto as_hydration = [key](PromptCompileError e) {
    if (e.kind != PromptCompileError::Kind::CompileError) return e;
    return PromptCompileError::hydration_error(key_name(key), e.message);
  };
  if (!p) return std::unexpected(as_hydration(std::move(p.error())));
  auto text = blocks::compile::compile_prompt(*p);
  if (!text) return std::unexpected(as_hydration(std::move(text.error())));
  return std::move(*text);
}
}  // namespace

// Each prompt_text() overload calls the prompt() overload of the same parameter type, so the tests
// applied to the parameters are the same whether the caller wants a block tree or finished text.
PromptResult<std::string> prompt_text(PromptKey key, const Json& params) {
  return compiled_text(key, prompt(key, params));
}

PromptResult<std::string> prompt_text(PromptKey key, const CheckedParams& params) {
  return compiled_text(key, prompt(key, params));
}

PromptResult<std::string> prompt_text(PromptKey key, const PromptParams& params) {
  return compiled_text(key, prompt(key, params));
}

// Takes a ready record in place of JSON, so nothing is decoded and no depth test runs here. The
// system parameters get the same check as in dispatch(), and it must come before the record is
// moved into the renderer.
PromptResult<std::string> redteam_prompt_text(RedteamCheckPromptParams params) {
  constexpr PromptKey key = PromptKey::redteam_check;
  if (params.system_params) TRY(check_agent_system_params(key, *params.system_params));
  return compiled_text(key, security::redteam::prompt(std::move(params)));
}

// Dereferences `data`, so the record must have it set.
PromptResult<void> check_agent_system_params(PromptKey key, const AgentSystemPromptParams& params) {
  return check_agent_system_data(key, *params.data);
}

// Tries every piece of the system `data` and stops at the first that fails. All failures give the
// same error, so the order of the pieces affects only how soon a bad value is found. If `d` is not
// an object, each decoder is given null.
PromptResult<void> check_agent_system_data(PromptKey key, const Json& d) {
  // Each piece is decoded and dropped at once (the variables and guidance only checked); the
  // renderers decode what they use again.
  if (!piece(key, d, "behaviors", &decode_behavior_switches)) return std::unexpected(invalid(key));
  // These three members are plain lists of texts and share one decoder.
  for (std::string_view m : {"filter_op_values", "extreme_op_values", "duckdb_reserved_keywords"})
    if (!piece(key, d, m, &decode_text_list)) return std::unexpected(invalid(key));
  if (!piece_valid(d, "variables", &check_variable_list)) return std::unexpected(invalid(key));
  if (!piece(key, d, "tables", &decode_tables_map)) return std::unexpected(invalid(key));
  if (!piece(key, d, "joins", &decode_join_list)) return std::unexpected(invalid(key));
  if (!piece_valid(d, "guidance", &check_guidance_entries)) return std::unexpected(invalid(key));
  if (!piece(key, d, "indexed_guidance", &decode_indexed_guidance))
    return std::unexpected(invalid(key));
  if (!piece(key, d, "conversation_history", &decode_chat_history))
    return std::unexpected(invalid(key));
  if (!piece(key, d, "dataset_map", &decode_table_map_entry)) return std::unexpected(invalid(key));
  return {};
}

// Used to read one list back out of `data`. Unlike the check above, it passes on the error of
// decode_params() unchanged.
PromptResult<std::vector<std::string>> decode_data_text_list(PromptKey key, const Json& data,
                                                             std::string_view member) {
  return piece(key, data, member, &decode_text_list);
}
// Reads the same member with the same decoder as check_agent_system_data(), so a history that
// passed there decodes here too. A change to the decoder belongs in both places.
PromptResult<std::vector<ChatHistoryEntry>> decode_data_conversation_history(PromptKey key,
                                                                             const Json& data) {
  return piece(key, data, "conversation_history", &decode_chat_history);
}
PromptResult<TableMapEntry> decode_data_dataset_map(PromptKey key, const Json& data) {
  return piece(key, data, "dataset_map", &decode_table_map_entry);
}

std::size_t json_depth(const Json& v) { return detail::nesting_depth(v); }

// Turns text into a Json or a DecodeError. Syntax errors come as exceptions from the parser;
// excess depth and repeated names are noted by the callback in `problem`. Either way the caller
// gets an error value and no parser exception.
Decoded<Json> parse_params(std::string_view text) {
  // The reader itself is not recursive, but copying, printing and freeing a value are, so deep
  // input is refused while it is read. A member name given twice would silently keep only its
  // last value; such text is refused as well.
  std::string problem;
  // In {"a": {"b": 1}, "b": 2} the inner "b" goes into the second set, which is popped at the
  // closing brace, so the outer "b" is new and accepted. {"a": 1, "a": 2} finds "a" already in the
  // same set and is refused. Arrays push a set as well, though it stays empty, so that the size of
  // `open` equals the current depth.
  std::vector<std::set<std::string>> open;  // member names seen, one set per open container
  auto guard = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // The first problem is the one reported. Returning false discards values but does not stop the
    // parser, so the callback keeps being called; from here on `open` is no longer kept up to
    // date, and is no longer read.
    if (!problem.empty()) return false;
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        open.emplace_back();
        // The container has already been pushed, so exactly MAX_PARAMS_DEPTH levels are accepted
        // and one more is refused.
        if (open.size() > MAX_PARAMS_DEPTH)
          problem = "nesting deeper than " + std::to_string(MAX_PARAMS_DEPTH);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        // For a key event `parsed` holds the member's name. insert() returns false in `second`
        // when the name is already in the set of the innermost open object.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second)
          problem = "duplicate field `" + parsed.get<std::string>() + "`";
        break;
      case Json::parse_event_t::value:
        break;
    }
    (void)depth;
    return problem.empty();
  };
  try {
    Json v = Json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/true);
    // Has to be tested before `v` is returned: after a refusal `v` lacks the discarded parts. If
    // the text also has a syntax error further on, the parser throws first and that error is
    // reported.
    if (!problem.empty()) return std::unexpected(DecodeError{std::move(problem)});
    return v;
  } catch (const Json::exception& e) {
    return std::unexpected(DecodeError{e.what()});
  }
}

namespace security::redteam {
// Builds the record for redteam_prompt_text(). A prompt that is empty or only white space gives
// nullopt. Any other prompt is stored as given, with its surrounding white space, since the
// trimmed form serves only for the test.
std::optional<RedteamCheckPromptParams> redteam_prompt_params_from_system(
    std::string prompt, std::optional<AgentSystemPromptParams> system_params) {
  if (trim_white_space(prompt).empty()) return std::nullopt;
  RedteamCheckPromptParams p;
  p.prompt = std::move(prompt);
  p.system_params = std::move(system_params);
  return p;
}
}  // namespace security::redteam

}  // namespace ondrix::prompts
