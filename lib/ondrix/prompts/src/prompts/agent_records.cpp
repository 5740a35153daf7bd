// Agent system parameters (object form only, with everything unnamed kept in `data`), the
// pieces read out of `data`, and the injection check's record with its encoder.
#include <algorithm>

#include "base/try.h"
#include "prompts/decode_internal.h"

namespace ondrix::prompts {
using namespace detail;

// The first element that isn't a string ends the decoding with an error, so numbers are not turned
// into text and no partial list comes back. Order and duplicates are kept, and an empty array
// gives an empty list.
Decoded<std::vector<std::string>> decode_text_list(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_string()) return invalid_type(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// One unknown name or one value that isn't a boolean rejects the whole map. Null counts as a wrong
// type here, not as a switch left out.
Decoded<BehaviorSwitches> decode_behavior_switches(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  BehaviorSwitches out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto b = blocks::behavior_from_name(it.key());
    if (!b) return fail("unknown variant `" + it.key() + "`");
    if (!it.value().is_boolean()) return invalid_type(it.value(), "a boolean");
    out[*b] = it.value().get<bool>();
  }
  return out;
}

Decoded<IndexedGuidance> decode_indexed_guidance(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  IndexedGuidance out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_object()) return invalid_type(it.value(), "a map");
    // The outer key is created before its members are read, so a key with an empty map stays in
    // the result with no guidance under it.
    auto& inner = out[it.key()];
    for (auto jt = it.value().begin(); jt != it.value().end(); ++jt) {
      if (!jt.value().is_string()) return invalid_type(jt.value(), "a string");
      inner.emplace(jt.key(), jt.value().get<std::string>());
    }
  }
  return out;
}

namespace {
// Every field is set (absent ones reset), so a reused record reads as a fresh one.
Ok decode_guidance_entry_into(const Json& v, GuidanceEntryData& g) {
  // The position of a name here is the index given to the readers below and also the element's
  // place in the array form. Reordering the names means changing both.
  static constexpr std::string_view NAMES[] = {"guidance_id", "guidance", "attachment_type",
                                               "attachment_id", "attachment_label"};
  // A shorter array is accepted: ["a", "b"] sets guidance_id and guidance, and the other three
  // fields are reset because the record finds no element for them.
  ASSIGN_OR_RETURN(auto r, Rec::open(v, NAMES, Shape::at_most, false));
  TRY(opt_text(r, 0, g.guidance_id));
  TRY(opt_text(r, 1, g.guidance));
  TRY(opt_text(r, 2, g.attachment_type));
  TRY(opt_text(r, 3, g.attachment_id));
  TRY(opt_text(r, 4, g.attachment_label));
  return {};
}

// Starts from a fresh record, while check_guidance_entries passes one scratch record to the same
// reader again and again. Sharing the reader keeps both verdicts alike.
Decoded<GuidanceEntryData> decode_guidance_entry(const Json& v) {
  GuidanceEntryData g;
  TRY(decode_guidance_entry_into(v, g));
  return g;
}

Decoded<ChatHistoryEntry> decode_history_entry(const Json& v) {
  static constexpr std::string_view NAMES[] = {"role", "content", "order"};
  // The array form must have three elements, so an entry without an order carries null in the last
  // place. The object form may simply leave order out.
  ASSIGN_OR_RETURN(auto r, Rec::open(v, NAMES, Shape::exact, false));
  ChatHistoryEntry e;
  TRY(text(r, 0, e.role));
  TRY(text(r, 1, e.content));
  TRY(opt_text(r, 2, e.order));
  return e;
}

// Takes the value itself and not a record position, because the system parameters are walked
// member by member. Null, 0 and "true" are all errors.
Ok strict_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}
}  // namespace

Decoded<std::vector<GuidanceEntryData>> decode_guidance_entries(const Json& v) {
  return decode_list<GuidanceEntryData>(v, &decode_guidance_entry);
}

// Gives the verdict of decode_guidance_entries without building the list, for callers that need
// only to know whether the value would decode.
Decoded<void> check_guidance_entries(const Json& v) {
  return check_list<GuidanceEntryData>(v, &decode_guidance_entry_into);
}

Decoded<std::vector<ChatHistoryEntry>> decode_chat_history(const Json& v) {
  return decode_list<ChatHistoryEntry>(v, &decode_history_entry);
}

namespace {
// With `in_place`, `data` views `v` instead of holding a copy of its other members.
Decoded<AgentSystemPromptParams> decode_system_params(const Json& v, bool in_place) {
  // There is no array form: members without a field of their own are kept under their names, which
  // positions could not supply.
  if (!v.is_object()) return invalid_type(v, "a map");
  AgentSystemPromptParams p;
  Json data = Json::object();
  // One flag per required member, numbered in the order of NAMED below. The two lists have to
  // change together, or the error would name the wrong field.
  bool seen[5] = {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& value = it.value();
    if (k == "allowed_tools" || k == "full_tool_allowlist") {
      ASSIGN_OR_RETURN(auto d, decode_text_list(value));
      (k == "allowed_tools" ? p.allowed_tools : p.full_tool_allowlist) = std::move(d);
      seen[k == "allowed_tools" ? 0 : 1] = true;
    } else if (k == "enable_agent_sql") {
      TRY(strict_bool(value, p.enable_agent_sql));
      seen[2] = true;
    } else if (k == "hide_variables") {
      TRY(strict_bool(value, p.hide_variables));
      seen[3] = true;
    } else if (k == "can_edit_guidance") {
      TRY(strict_bool(value, p.can_edit_guidance));
      seen[4] = true;
    } else if (!in_place) {
      // Only the copying form collects the remaining members. In place, the named members are
      // decoded and the rest stay where they are in `v`.
      data[k] = value;
    }
  }
  static constexpr std::string_view NAMED[] = {"allowed_tools", "full_tool_allowlist",
                                               "enable_agent_sql", "hide_variables",
                                               "can_edit_guidance"};
  // Checked after the walk, so a badly typed member is reported before a missing one. If several
  // are missing, the first in NAMED order is reported.
  for (std::size_t i = 0; i < 5; ++i)
    if (!seen[i]) return fail("missing field `" + std::string(NAMED[i]) + "`");
  // The view covers the whole of `v`, including the five named members that the copying form
  // leaves out of `data`. Code reading `data` must not depend on their absence, and `v` has to
  // outlive a result that views it.
  p.data = in_place ? SharedJson::view(v) : SharedJson(std::move(data));
  return p;
}
}  // namespace

Decoded<AgentSystemPromptParams> decode_agent_system_params(const Json& v) {
  return decode_system_params(v, false);
}

// Avoids copying what may be a large `data`. The caller keeps `v` alive and unchanged for as long
// as the result is used.
Decoded<AgentSystemPromptParams> decode_agent_system_params_in_place(const Json& v) {
  return decode_system_params(v, true);
}

// The pointer must not be null, since it is dereferenced at once.
Decoded<AgentSystemPromptParams> decode_agent_system_params_shared(std::shared_ptr<const Json> v) {
  auto p = decode_system_params(*v, true);
  // The decoder leaves a plain view of *v, which is replaced here by shared ownership so that the
  // result no longer depends on the caller. Moving `v` has to wait until decoding has finished
  // reading it.
  if (p) p->data = SharedJson::share(std::move(v));
  return p;
}

namespace {
// The decoder for the nested system parameters is passed in, so the copying and in-place forms
// share field order, checks and errors.
Decoded<RedteamCheckPromptParams> decode_redteam(
    const Json& v, const Json** system, Decoded<AgentSystemPromptParams> (*sys)(const Json&)) {
  static constexpr std::string_view NAMES[] = {"prompt", "system_params", "behaviors"};
  ASSIGN_OR_RETURN(auto r, Rec::open(v, NAMES, Shape::exact, false));
  RedteamCheckPromptParams p;
  TRY(text(r, 0, p.prompt));
  TRY(opt_nested(r, 1, p.system_params, sys));
  TRY(switches(r, 2, p.behaviors));
  // Hands back the undecoded system parameters, pointing into `v`. An absent member and an
  // explicit null both leave p.system_params empty and so give nullptr. On an error the pointer is
  // not written.
  if (system) *system = p.system_params ? r.at(1) : nullptr;
  return p;
}
}  // namespace

Decoded<RedteamCheckPromptParams> decode_redteam_check_params(const Json& v) {
  return decode_redteam(v, nullptr, &decode_agent_system_params);
}

Decoded<RedteamCheckPromptParams> decode_redteam_check_in_place(const Json& v,
                                                                const Json*& system) {
  return decode_redteam(v, &system, &decode_agent_system_params_in_place);
}

// Takes the record by value and moves its texts, lists and data out, so a caller that still needs
// them must pass a copy.
Decoded<Json> encode_redteam_check_params(RedteamCheckPromptParams params) {
  Json out = Json::object();
  out["prompt"] = std::move(params.prompt);
  if (!params.system_params) {
    out["system_params"] = nullptr;
  } else {
    AgentSystemPromptParams& sp = *params.system_params;
    Json sys = Json::object();
    // An object supplies the base of the encoding and null stands for an empty one. Any other kind
    // fails, since the named fields could not be added to it as members.
    if (sp.data->is_object()) {
      sys = std::move(sp.data).take();
    } else if (!sp.data->is_null()) {
      return fail("system_params data must be an object, got " + kind_name(*sp.data));
    }
    // The named fields are written after the data is taken. Data decoded in place may still hold
    // members with these names, and the record's own values must replace them.
    sys["allowed_tools"] = std::move(sp.allowed_tools);
    sys["full_tool_allowlist"] = std::move(sp.full_tool_allowlist);
    sys["enable_agent_sql"] = sp.enable_agent_sql;
    sys["hide_variables"] = sp.hide_variables;
    sys["can_edit_guidance"] = sp.can_edit_guidance;
    out["system_params"] = std::move(sys);
  }
  Json beh = Json::object();
  // Switches are written under their behavior names, the form decode_behavior_switches reads back.
  for (const auto& [b, on] : params.behaviors) beh[std::string(blocks::behavior_name(b))] = on;
  out["behaviors"] = std::move(beh);
  return out;
}

}  // namespace ondrix::prompts
