// Record decoding through the dispatcher: every key must accept exactly the shapes its record
// allows and fail everything else with the one invalid-params error naming the key.
#include <gtest/gtest.h>

#include "dispatch_internal.h"

namespace {
using namespace ondrix::prompts;
using ondrix::error::PromptCompileError;
using K = PromptKey;

// True when the parameters decode (and pass the checks); a failure must be exactly the
// invalid-params error of the key asked for.
bool decodes(K key, std::string_view text) {
  // Works for records of any key because the verdict comes from the dispatcher's own result. The
  // caller passes JSON text, so the same string can be printed when a row fails.
  auto r = prompt(key, Json::parse(text));
  if (r) return true;
  // Another error kind means the parameters got past decoding and checking, so it counts as
  // accepted. A `true` in the tables below therefore says nothing about whether the prompt
  // renders.
  if (r.error().kind != PromptCompileError::Kind::InvalidPromptParams)
    return true;  // renderer pending
  // The whole error is compared, not just its kind. A row that expects `false` still fails here if
  // the refusal carries another key's name or another message.
  EXPECT_EQ(r.error(), PromptCompileError::invalid_params(key_name(key), "invalid prompt params"));
  return false;
}

// One table row: the key to ask for, its parameters as JSON text, and whether they must be
// accepted.
struct Case {
  K key;
  const char* params;
  bool ok;
};

// A valid agent-system object; tests edit copies of it.
const char* SYSTEM = R"({"allowed_tools":[],"full_tool_allowlist":[],"enable_agent_sql":false,
  "hide_variables":false,"can_edit_guidance":true,"behaviors":{},"filter_op_values":[],
  "extreme_op_values":[],"duckdb_reserved_keywords":["select"],"variables":[],"tables":{},
  "joins":[],"guidance":[],"indexed_guidance":{},"conversation_history":[],"dataset_map":{}})";

// Records come in two forms. An object is matched by exact, case-sensitive member names and may
// carry extra members. An array is matched by position, and its length must fit: `["hi"]` is a
// message, `["hi","there"]` is not.
TEST(RecordDecoding, OneShotRecords) {
  // Near misses sit beside accepted rows so that one difference decides the verdict. For
  // `table_map`, eight positions with a null in the fourth pass, while the same list without that
  // null fails, so an optional value still needs its place. Integer limits are tried at the edge:
  // a `row_count` of 2147483647 passes and 2147483648 fails. A count written as 2.0 or "3" is
  // refused too.
  const Case cases[] = {
      {K::message, R"({"content":"hi","extra":1})", true},
      {K::message, R"(["hi"])", true},
      {K::message, R"(["hi","there"])", false},
      {K::message, R"({"content":5})", false},
      {K::message, R"({"Content":"hi"})", false},
      {K::message, R"({})", false},
      {K::message, R"(null)", false},
      {K::message, R"("hi")", false},
      {K::message, R"({"content":null})", false},
      {K::classification, R"({"texts":[],"labels":["a","b"]})", true},
      {K::classification, R"({"texts":[],"labels":"a"})", false},
      {K::classification, R"({"texts":["a",1],"labels":[]})", false},
      {K::classification, R"({"texts":null,"labels":[]})", false},
      {K::pole_generation, R"([["a"],"low","high"])", true},
      {K::pole_generation, R"({"sample":[],"from":"a","to":"b"})", false},
      {K::synthetic_generation, R"({"columns":[{"name":"a","description":"x","n":1},["b","y"]]})",
       true},
      {K::synthetic_generation, R"({"columns":[{"name":"a"}]})", false},
      {K::synthetic_generation, R"({"columns":{"name":"a","description":"x"}})", false},
      {K::extraction, R"({"texts":["t"],"extraction":"dates"})", true},
      {K::filter, R"([["t"],"c"])", true},
      {K::merge, R"({"labels":["a"],"category":7})", false},
      {K::column_description, R"({"context":"c","language_code":"de"})", true},
      {K::sql_explanation, R"({"sql":"select 1"})", false},
      {K::dataset_name_system, R"({})", true},
      {K::dataset_name_system, R"({"anything":[1,2]})", true},
      {K::dataset_name_system, R"([])", true},
      {K::dataset_name_system, R"([1])", false},
      {K::dataset_name_system, R"(null)", false},
      {K::sample_requests_plot, R"({"language_code":"en"})", true},
      {K::sample_requests_plot, R"({})", false},
      {K::suggested_guidance, R"(["fr"])", true},
      {K::dataset_map,
       R"({"dataset_name":"d","table_count":0,"variables":[],"tables":{},"hide_variables":false,"behaviors":{}})",
       true},
      {K::dataset_map,
       R"({"dataset_name":"d","table_count":-1,"variables":[],"tables":{},"hide_variables":false,"behaviors":{}})",
       false},
      {K::dataset_map,
       R"({"dataset_name":"d","table_count":"3","variables":[],"tables":{},"hide_variables":false,"behaviors":{}})",
       false},
      {K::dataset_map,
       R"({"dataset_name":"d","table_count":2.0,"variables":[],"tables":{},"hide_variables":false,"behaviors":{}})",
       false},
      {K::dataset_map,
       R"({"dataset_name":"d","table_count":1,"variables":[],"tables":{},"hide_variables":false,"behaviors":{"citing":"false"}})",
       false},
      {K::dataset_map,
       R"({"dataset_name":"d","table_count":1,"variables":[],"tables":{},"hide_variables":false,"behaviors":{"sql":false}})",
       false},
      {K::dataset_name,
       R"({"language_code":"en","table_count":18446744073709551615,"variables":[],"tables":{},"hide_variables":true})",
       true},
      {K::dataset_name,
       R"({"language_code":"en","table_count":1,"variables":null,"tables":{},"hide_variables":true})",
       false},
      {K::dataset_name,
       R"({"language_code":"en","table_count":1,"variables":[],"tables":[],"hide_variables":true})",
       false},
      {K::dataset_name,
       R"({"language_code":"en","table_count":1,"variables":[],"tables":{},"hide_variables":"true"})",
       false},
      {K::table_map,
       R"({"dataset_name":"d","table_label":"t","schema_label":"s","variables":[],"tables":{},"hide_variables":false,"behaviors":{}})",
       true},
      {K::table_map, R"(["d","t","s",null,[],{},false,{}])", true},
      {K::table_map, R"(["d","t","s",[],{},false,{}])", false},
      {K::inspect_table_result,
       R"({"status":"ok","table_label":"t","schema_label":"s","variable_count":-1,"discovered_join_configs":"","potential_join_configs":"","row_count":2147483647,"variables":[1,"x"],"tables":null})",
       true},
      {K::inspect_table_result,
       R"({"status":"ok","table_label":"t","schema_label":"s","variable_count":1,"discovered_join_configs":"","potential_join_configs":"","row_count":2147483648,"variables":[],"tables":{}})",
       false},
      {K::inspect_table_result,
       R"({"status":"ok","table_label":"t","schema_label":"s","variable_count":1,"discovered_join_configs":"","potential_join_configs":"","row_count":"5","variables":[],"tables":{}})",
       false},
      {K::inspect_table_result,
       R"({"status":"ok","table_label":"t","schema_label":"s","variable_count":-2147483649,"discovered_join_configs":"","potential_join_configs":"","row_count":1,"variables":[],"tables":{}})",
       false},
  };
  // `EXPECT_EQ` does not stop the loop, so one run reports each wrong row, with its key and
  // parameters.
  for (const auto& c : cases)
    EXPECT_EQ(decodes(c.key, c.params), c.ok) << key_name(c.key) << " " << c.params;
}

// These rows cover what may be left out, what may be null, and how errors inside nested records
// reach the outer verdict.
TEST(RecordDecoding, AgentTurnRecords) {
  // `data_agent_initial` takes exactly four positions: three or five fail, though an extra named
  // member `x` passes. An optional member may be missing or null, as `error_message` shows, while
  // `artifacts` and `query` refuse null. Nested records follow their own rules: an artifact
  // without a description fails the whole turn, and a tool result needs `result_params` to be
  // present even though its value may be null.
  const Case cases[] = {
      {K::data_agent_initial,
       R"({"query":"q","current_datetime":"now","can_edit_guidance":true,"behaviors":{},"x":1})",
       true},
      {K::data_agent_initial, R"(["q","now",true,{}])", true},
      {K::data_agent_initial, R"(["q","now",true])", false},
      {K::data_agent_initial, R"(["q","now",true,{},1])", false},
      {K::data_agent_initial,
       R"({"Query":"q","current_datetime":"now","can_edit_guidance":true,"behaviors":{}})", false},
      {K::minimal_delegator_continue,
       R"({"artifacts":[],"query":"q","can_edit_guidance":false,"behaviors":{}})", true},
      {K::home_message_continue,
       R"({"artifacts":[],"query":"q","can_edit_guidance":false,"behaviors":{},"error_message":null})",
       true},
      {K::home_message_continue,
       R"({"artifacts":null,"query":"q","can_edit_guidance":false,"behaviors":{}})", false},
      {K::home_message_continue,
       R"({"artifacts":[],"query":null,"can_edit_guidance":false,"behaviors":{}})", false},
      {K::home_message_continue,
       R"({"artifacts":[],"query":"q","can_edit_guidance":false,"behaviors":{},"is_error":"true"})",
       false},
      {K::home_message_continue,
       R"({"artifacts":[{"artifact_type":"plot"}],"query":"q","can_edit_guidance":false,"behaviors":{}})",
       false},
      {K::minimal_tool_user_continue,
       R"({"artifacts":[{"artifact_type":"plot","description":"d","plot_type":null}],"query":"q","task":"t","behaviors":{}})",
       true},
      {K::minimal_tool_user_initial, R"({"query":"q","task":"t","behaviors":{}})", true},
      {K::minimal_tool_user_guidance_initial, R"({"query":"q","behaviors":{}})", false},
      {K::guidance_agent_initial, R"(["q","now",{}])", true},
      {K::guidance_agent_continue, R"({"query":"q","behaviors":{},"error_details":0})", true},
      {K::home_message_initial, R"({"language_code":"en","behaviors":{"tenacity":true}})", true},
      {K::artifact_agent_initial, R"({"artifact_type":"plot","query":"q","current_state":"s"})",
       false},
      {K::minimal_delegator_initial,
       R"({"query":"q","current_datetime":"n","can_edit_guidance":false,"behaviors":{}})", true},
      {K::data_agent_continue,
       R"({"tool_result_prompts":[{"result_key":"message","result_params":null}],"artifacts":[],"generated_columns":[["c",null,null]],"inspected_tables":[{"a":1}],"query":"q","can_edit_guidance":true,"behaviors":{}})",
       true},
      {K::data_agent_continue,
       R"({"tool_result_prompts":[{"result_key":"message"}],"artifacts":[],"generated_columns":[],"inspected_tables":[],"query":"q","can_edit_guidance":true,"behaviors":{}})",
       false},
  };
  // The row's text goes through the same `decodes` helper, so refusals of nested records must also
  // name the outer key, not the inner record.
  for (const auto& c : cases)
    EXPECT_EQ(decodes(c.key, c.params), c.ok) << key_name(c.key) << " " << c.params;
}

// An empty object lacks a required member for each of these keys, so all of them reach the error
// path. A name fixed per record instead of per request would show up as a wrong `key` here.
TEST(RecordDecoding, SharedRecordsNameTheKeyAskedFor) {
  for (K key : {K::minimal_tool_user_initial, K::minimal_tool_user_guidance_initial,
                K::sample_requests_plot, K::sample_requests_agent, K::home_message_continue}) {
    auto r = prompt(key, Json::object());
    // The assertion has to come first, because `error()` may be read only when the result holds no
    // value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().key, key_name(key));
  }
}

// Parses a fresh copy of the valid object on each call and lets the caller change it in place. No
// edit can leak into a later expectation, so a refusal is due to that one edit.
Json edited_system(const std::function<void(Json&)>& edit) {
  Json j = Json::parse(SYSTEM);
  edit(j);
  return j;
}

// Acceptance has two stages: the decoder reads five typed fields and leaves the other members in
// `data`, then the check looks at what `data` must contain. The dispatcher runs both, while the
// `bare` case calls them one at a time.
TEST(AgentSystemParams, DecodeAndCheck) {
  // Dumping and parsing again sends edited values down the same path as the literal rows,
  // including the exact comparison of the error.
  auto ok = [](Json j) { return decodes(K::orchestration_system, j.dump()); };
  EXPECT_TRUE(ok(Json::parse(SYSTEM)));
  // The five values match the named fields in number and type, yet the positional form is refused
  // for system parameters.
  EXPECT_FALSE(decodes(K::minimal_delegator_system, "[[],[],false,false,false]"));
  // The five named fields alone decode, but the check stops at `behaviors`.
  auto bare = decode_agent_system_params(Json::parse(
      R"({"allowed_tools":[],"full_tool_allowlist":[],"enable_agent_sql":false,"hide_variables":false,"can_edit_guidance":false})"));
  ASSERT_TRUE(bare.has_value());
  // With nothing beyond the five typed fields, `data` is an empty object rather than null, and the
  // five are not repeated inside it.
  EXPECT_TRUE(bare->data.is_object() && bare->data.empty());
  EXPECT_FALSE(check_agent_system_params(K::orchestration_system, *bare).has_value());

  // These eleven members are not typed by the decoder, so the check is what insists on them.
  for (const char* member : {"behaviors", "filter_op_values", "extreme_op_values",
                             "duckdb_reserved_keywords", "variables", "tables", "joins", "guidance",
                             "indexed_guidance", "conversation_history", "dataset_map"}) {
    // Absence and null are tried separately, since a lookup that accepts a present null would pass
    // the first case and miss the second.
    EXPECT_FALSE(ok(edited_system([&](Json& j) { j.erase(member); }))) << member;
    EXPECT_FALSE(ok(edited_system([&](Json& j) { j[member] = nullptr; }))) << member;
  }
  // A typed field has no default here: leaving out `hide_variables` is an error, not `false`.
  EXPECT_FALSE(ok(edited_system([](Json& j) { j.erase("hide_variables"); })));
  EXPECT_FALSE(ok(edited_system([](Json& j) { j["enable_agent_sql"] = "true"; })));
  // The value stays valid and just the spelling changes. Without the `erase` the object would
  // still hold the required name, and the case would show nothing about upper and lower case.
  EXPECT_FALSE(ok(edited_system([](Json& j) {
    j["Behaviors"] = j["behaviors"];
    j.erase("behaviors");
  })));
  // The inner braces build the object `{"citing":false}`, because a list of pairs that start with
  // a string becomes a JSON object. The next case differs only in quoting the value, which is
  // refused.
  EXPECT_TRUE(ok(edited_system([](Json& j) { j["behaviors"] = {{"citing", false}}; })));
  EXPECT_FALSE(ok(edited_system([](Json& j) { j["behaviors"] = {{"citing", "false"}}; })));
  // A guidance entry in array form may stop early: `[]` leaves all its fields at their defaults,
  // and a null in the third position is allowed.
  EXPECT_TRUE(ok(
      edited_system([](Json& j) { j["guidance"] = Json::parse(R"([[],["g1","text",null]])"); })));
  // Longer than the record is an error, unlike shorter: six positions are refused.
  EXPECT_FALSE(ok(edited_system(
      [](Json& j) { j["guidance"] = Json::parse(R"([["a","b","c","d","e","f"]])"); })));
  // A guidance identifier has to be text. Variable identifiers, by contrast, also accept numbers.
  EXPECT_FALSE(
      ok(edited_system([](Json& j) { j["guidance"] = Json::parse(R"([{"guidance_id":5}])"); })));
  // A history turn in object form may omit its third value, but in array form that place must be
  // filled, here with null. The two-element array in the next case is therefore refused.
  EXPECT_TRUE(ok(edited_system([](Json& j) {
    j["conversation_history"] = Json::parse(R"([{"role":"user","content":"c"},["a","b",null]])");
  })));
  EXPECT_FALSE(ok(
      edited_system([](Json& j) { j["conversation_history"] = Json::parse(R"([["a","b"]])"); })));
  // The inner map leads from a position to a guidance identifier, so the number 2 as its value is
  // refused.
  EXPECT_FALSE(
      ok(edited_system([](Json& j) { j["indexed_guidance"] = Json::parse(R"({"a":{"1":2}})"); })));
  // The dataset map is itself a record, so its text and its flag may also come as two positions.
  EXPECT_TRUE(
      ok(edited_system([](Json& j) { j["dataset_map"] = Json::parse(R"(["text",true])"); })));
  // Table identifiers may be text or a number, but a boolean is neither, and one bad table fails
  // the whole object.
  EXPECT_FALSE(
      ok(edited_system([](Json& j) { j["tables"] = Json::parse(R"({"t":{"table_id":true}})"); })));
}

// The system parameters are optional in this record, but when present they get the full system
// check. The second half follows one record from system parameters to JSON and back.
TEST(RedteamParams, CheckOnlyWithSystemParamsAndEncodeRoundTrip) {
  EXPECT_TRUE(decodes(K::redteam_check, R"({"prompt":"p","behaviors":{}})"));
  // In array form, missing system parameters must be written as null. Leaving the place out, as in
  // the next case, shifts the behaviors into it and is refused.
  EXPECT_TRUE(decodes(K::redteam_check, R"(["p",null,{}])"));
  EXPECT_FALSE(decodes(K::redteam_check, R"(["p",{}])"));
  // The outer record is well formed and only the nested system object lacks a member. The refusal
  // must still name `redteam_check`.
  Json bad = Json::parse(SYSTEM);
  bad.erase("dataset_map");
  EXPECT_FALSE(
      decodes(K::redteam_check,
              Json{{"prompt", "p"}, {"system_params", bad}, {"behaviors", Json::object()}}.dump()));

  auto sys = decode_agent_system_params(Json::parse(SYSTEM));
  ASSERT_TRUE(sys.has_value());
  // No field reads this member, so it can survive the round trip only if `data` is carried as a
  // whole.
  sys->data["unread_member"] = {1, 2};
  auto rp = security::redteam::redteam_prompt_params_from_system("  hi  ", *sys);
  ASSERT_TRUE(rp.has_value());
  // The prompt text keeps its outer spaces. Trimming serves just to recognise a blank prompt, for
  // which no record is built.
  EXPECT_EQ(rp->prompt, "  hi  ");
  EXPECT_TRUE(rp->behaviors.empty());
  EXPECT_FALSE(security::redteam::redteam_prompt_params_from_system(" \n\t", *sys).has_value());

  // In the record the switch is keyed by the enum value; the encoder has to write it back under
  // its JSON name, `citing`.
  rp->behaviors[ondrix::blocks::Behavior::citing] = false;
  auto encoded = encode_redteam_check_params(*rp);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->at("system_params").at("unread_member"), Json({1, 2}));
  EXPECT_EQ(encoded->at("behaviors"), Json({{"citing", false}}));
  auto back = decode_redteam_check_params(*encoded);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->system_params->data, rp->system_params->data);
  // This field is held outside `data`, so it comes back as true only if the encoder wrote the
  // typed fields next to the other members.
  EXPECT_EQ(back->system_params->can_edit_guidance, true);
  EXPECT_TRUE(decodes(K::redteam_check, encoded->dump()));

  // Without system parameters the member is still written, as an explicit null; `at` would throw
  // if it were left out.
  RedteamCheckPromptParams none{"p", std::nullopt, {}};
  EXPECT_EQ(encode_redteam_check_params(none)->at("system_params"), nullptr);
  RedteamCheckPromptParams wrong{"p", AgentSystemPromptParams{}, {}};
  // The encoder needs an object in `data`. An array makes it return no value instead of a partly
  // filled record.
  wrong.system_params->data = Json::array();
  EXPECT_FALSE(encode_redteam_check_params(wrong).has_value());
}

// The system checks only check the variables and guidance; the verdict and its error must be the
// decoder's, also when a good record before a bad one left its values in the reused record.
// Records share their system `data`: a copy costs no deep copy, a change to one copy leaves the
// others as they were, and the encoder moves the value out only when no other record holds it.
TEST(AgentSystemParams, SharedDataIsCopiedOnlyWhenChanged) {
  const Json params = Json::parse(R"({"allowed_tools":[],"full_tool_allowlist":[],
    "enable_agent_sql":false,"hide_variables":false,"can_edit_guidance":true,"k":[1,2]})");
  // Kept const so that later reads through `decoded` cannot set off a copy of the shared value.
  const auto decoded = *decode_agent_system_params(params);
  auto copy = decoded;
  // Equal addresses show that both records refer to one JSON value; comparing contents would also
  // pass after a deep copy.
  EXPECT_EQ(&*copy.data, &*decoded.data);
  // Writing through the copy gives it a value of its own. From here on `copy` reads 3 while
  // `decoded` still reads `[1,2]`.
  copy.data["k"] = 3;
  EXPECT_EQ(decoded.data->at("k"), Json({1, 2}));
  EXPECT_EQ(copy.data->at("k"), 3);

  RedteamCheckPromptParams shared{"p", decoded, {}};
  EXPECT_EQ(encode_redteam_check_params(shared)->at("system_params").at("k"), Json({1, 2}));
  EXPECT_EQ(decoded.data->at("k"), Json({1, 2}));  // the shared value was copied, not taken

  // The in-place form refers to `params` itself, as the address comparison shows, so `params` must
  // outlive the records that view it.
  const auto in_place = *decode_agent_system_params_in_place(params);
  EXPECT_EQ(&*in_place.data, &params);
  auto changed = in_place;
  changed.data["k"] = 4;  // a change never reaches the viewed parameters
  EXPECT_EQ(params.at("k"), Json({1, 2}));
  RedteamCheckPromptParams viewed{"p", in_place, {}};
  // The viewed object still contains the five typed members, whereas ordinary decoding takes them
  // out of `data`. Both must encode to the same JSON all the same.
  EXPECT_EQ(*encode_redteam_check_params(viewed), *encode_redteam_check_params(shared));
}

// The checkers exist beside the decoders, so a rule changed in one has to be changed in the other.
// No verdict is written down for these lists; what is tested is agreement.
TEST(AgentSystemParams, ListChecksGiveTheDecodersVerdict) {
  // The decoder and its checker come in as function pointers. A failed `ASSERT_EQ` returns from
  // this lambda alone, so the lists after it are still tried. Messages are compared only on
  // refusal, when both sides hold an error.
  auto same_verdict = [](const char* list, auto decode, auto check) {
    const Json v = Json::parse(list);
    auto decoded = decode(v);
    auto checked = check(v);
    ASSERT_EQ(checked.has_value(), decoded.has_value()) << list;
    if (!decoded) {
      EXPECT_EQ(checked.error().message, decoded.error().message) << list;
    }
  };
  // Several lists put a good record first. In `[{"variable_id":1},{"variable_id":true}]` the
  // second must be refused although the first already filled in a valid identifier. The last two
  // inputs are not lists at all.
  for (const char* list : {
           R"([])",
           R"([{"variable_id":1,"profiled_value_samples":[1,2]},{"variable_id":"b"}])",
           R"([{"description":"d","profiled_value_samples":[1]},{"description":null}])",
           R"([{"variable_id":1},{"variable_id":true}])",
           R"([{"profiled_distinct":5},{"profiled_distinct":18446744073709551615}])",
           R"([{"profiled_value_samples":[1]},{"profiled_value_samples":"x"}])",
           R"([["v","l","t","tl","s",null,true],[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,
               20,21,22,23,24,25,26,27,28,29,30,31,32,33]])",
           R"([{"is_numeric":true},{"is_numeric":1}])",
           R"({"variable_id":1})",
           R"("x")",
       })
    same_verdict(list, &decode_variable_list, &check_variable_list);
  // The same is done for guidance: a null identifier, a number as text, an entry of six positions
  // after one of five, and an object in place of the list.
  for (const char* list : {R"([{"guidance_id":"a"},{"guidance_id":null},["g","t"]])",
                           R"([{"guidance":"t"},{"guidance":7}])",
                           R"([["a","b","c","d","e"],["a","b","c","d","e","f"]])", R"({})"})
    same_verdict(list, &decode_guidance_entries, &check_guidance_entries);
  // Through the dispatcher, in both record forms of the injection check.
  Json sys = Json::parse(SYSTEM);
  // The first variable is valid and the second has text where a number belongs, so a check that
  // stopped after the first would miss it.
  sys["variables"] = Json::parse(R"([{"variable_id":1},{"profiled_mean":"high"}])");
  EXPECT_FALSE(
      decodes(K::redteam_check,
              Json{{"prompt", "p"}, {"system_params", sys}, {"behaviors", Json::object()}}.dump()));
  EXPECT_FALSE(decodes(K::redteam_check, Json::array({"p", sys, Json::object()}).dump()));
  EXPECT_FALSE(decodes(K::orchestration_system, sys.dump()));
  // Replacing this one value turns refusal into acceptance, which shows that nothing else in the
  // object caused the failures above.
  sys["variables"][1]["profiled_mean"] = 2.5;
  EXPECT_TRUE(decodes(K::redteam_check, Json::array({"p", sys, Json::object()}).dump()));
}

// Dataset records are lenient about what is missing but strict about what is present with the
// wrong type.
TEST(DatasetRecords, DefaultsIdentifiersAndTraps) {
  // An empty object is a valid variable: text fields come out empty and optional fields unset. The
  // empty array gives the same leniency in positional form.
  auto empty = decode_variable_data(Json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->variable_id.empty() && empty->schema_label.empty());
  EXPECT_FALSE(empty->database_label || empty->profiled_min || empty->source_sample);
  EXPECT_TRUE(decode_variable_data(Json::array()).has_value());

  struct IdCase {
    const char* json;
    const char* text;  // nullptr: fails
  };
  // Numbers keep their written form, so 5.0 becomes "5.0" and not "5". The number 42 and the text
  // "42" give the same identifier, while null, booleans, arrays and objects are refused.
  const IdCase ids[] = {{"42", "42"},      {"-7", "-7"},     {"5.0", "5.0"},
                        {"0.25", "0.25"},  {"\"42\"", "42"}, {"null", nullptr},
                        {"true", nullptr}, {"[1]", nullptr}, {"{}", nullptr}};
  for (const auto& c : ids) {
    auto r = deserialize_string_or_number(Json::parse(c.json));
    if (c.text) {
      ASSERT_TRUE(r.has_value()) << c.json;
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      // Just the fixed start of the message is compared; what follows "got " is left open.
      EXPECT_TRUE(r.error().message.starts_with("expected string or number, got "))
          << r.error().message;
    }
  }

  auto var = [](const char* json) { return decode_variable_data(Json::parse(json)); };
  // Missing and null differ for plain text fields: a missing label is empty, a null one is an
  // error.
  EXPECT_FALSE(var(R"({"variable_label":null})"));
  // Both members are close to `variable_label` without being equal to it, so they are ignored and
  // the label stays empty.
  EXPECT_EQ(var(R"({"Variable_Label":"x","variable_label_2":"y"})")->variable_label, "");
  // A whole value does not make 12.0 an integer. The cases below add the range:
  // 9223372036854775807 fits a signed 64-bit field, and one more is refused rather than wrapped.
  EXPECT_FALSE(var(R"({"profiled_distinct":12.0})"));
  EXPECT_FALSE(var(R"({"profiled_distinct":2.5})"));
  EXPECT_FALSE(var(R"({"profiled_distinct":9223372036854775808})"));
  EXPECT_EQ(*var(R"({"profiled_distinct":9223372036854775807})")->profiled_distinct, INT64_MAX);
  EXPECT_EQ(*var(R"({"profiled_distinct":-1})")->profiled_distinct, -1);
  // The conversion goes one way: an integer is accepted for a floating-point field and becomes
  // 3.0, but a number in quotes is not.
  EXPECT_EQ(*var(R"({"profiled_mean":3})")->profiled_mean, 3.0);
  EXPECT_FALSE(var(R"({"profiled_mean":"3"})"));
  // Minimum values keep their JSON type instead of being turned into text. A null leaves the field
  // unset.
  EXPECT_TRUE(var(R"({"profiled_min":"a"})")->profiled_min->is_string());
  EXPECT_FALSE(var(R"({"profiled_min":null})")->profiled_min.has_value());
  // Samples may mix types, and the null counts as one of the three.
  EXPECT_EQ(var(R"({"profiled_value_samples":[1,null,"s"]})")->profiled_value_samples->size(), 3u);
  EXPECT_FALSE(var(R"({"profiled_value_samples":{}})"));
  EXPECT_EQ(var(R"(["id","label"])")->variable_label, "label");
  EXPECT_FALSE(decode_variable_data(Json(std::vector<int>(33, 0))).has_value());

  auto table = [](const char* json) { return decode_table(Json::parse(json)); };
  // A range may have just one bound, so `max` stays unset here, and a null join list reads as no
  // list.
  auto t = table(R"({"partitions_available":{"c":{"min":"1"}},"related_joins":null})");
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->partitions_available->at("c").max.has_value());
  EXPECT_FALSE(t->related_joins.has_value());
  // Bounds must be text. The next two cases show that neither a whole range nor the
  // `user_modified` flag may be null.
  EXPECT_FALSE(table(R"({"partitions_available":{"c":{"min":5}}})"));
  EXPECT_FALSE(table(R"({"partitions_available":{"c":null}})"));
  EXPECT_FALSE(table(R"({"table_map":{"user_modified":null}})"));
  EXPECT_TRUE(table(R"({"table_map":["t",true]})")->table_map->user_modified);

  auto join = [](const char* json) { return decode_join_data(Json::parse(json)); };
  // Counts inside `properties` default to 0 when missing. The array `[3]` fills the first of them
  // by position, and an explicit null is refused.
  EXPECT_EQ(join(R"({"properties":{}})")->properties->left_only_count, 0);
  EXPECT_EQ(join(R"({"properties":[3]})")->properties->left_only_count, 3);
  EXPECT_FALSE(join(R"({"properties":{"left_only_count":null}})"));
  // Join ends are identifiers, so the number 7 becomes "7"; `cardinality` is plain text and takes
  // no number.
  EXPECT_EQ(join(R"({"table_a":7})")->table_a, "7");
  EXPECT_FALSE(join(R"({"cardinality":1})"));

  // Neither null nor an empty array stands for "no tables"; that takes an empty object.
  EXPECT_FALSE(decode_tables_map(Json()).has_value());
  EXPECT_FALSE(decode_tables_map(Json::array()).has_value());
  EXPECT_TRUE(decode_tables_map(Json::object())->empty());
  // One bad entry fails the whole map: `a` is fine, but `b` gives its row count as text. The
  // variable list below behaves the same way.
  EXPECT_FALSE(decode_tables_map(Json::parse(R"({"a":{},"b":{"total_rows":"1"}})")).has_value());
  EXPECT_FALSE(decode_variable_list(Json::parse(R"([{},{"is_string":1}])")).has_value());
}

}  // namespace
