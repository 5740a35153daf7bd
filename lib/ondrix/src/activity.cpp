/*
 * Turns a completed model call, or the errors of a failed one, into an activity record with its
 * metadata. On success llm_activity fills the record and, apart from it, a metadata builder;
 * build_llm_activity then renders the builder into the record. On failure build_llm_error_activity
 * assembles the metadata directly as a JSON object. A success takes the completion's inference id
 * as its activity id, while a failure uses the id passed in or generates one.
 */
#include "ondrix/activity.h"

#include <uuid/uuid.h>

#include <array>
#include <cmath>

#include "activity_internal.h"
#include "ondrix/errors.h"
#include "utf8/utf8.h"

namespace ondrix::activity {
namespace {

// Only "orchestrator" is renamed, to "orchestration"; any other driver name is its own activity
// type.
std::string activity_type_of(const std::string& agent_driver) {
  return agent_driver == "orchestrator" ? "orchestration" : agent_driver;
}

// Metadata that is absent or not an object gives an empty object, because assigning by string key
// into an array or a string would throw.
Json base_metadata(const LlmArgs& args) {
  if (args.metadata && args.metadata->is_object()) return *args.metadata;
  return Json::object();
}

// Records name the provider of an error that reached none "Not Reached".
std::optional<std::string> record_provider(std::uint8_t code) {
  if (code == PROVIDER_NOT_REACHED) return "Not Reached";
  // A code without a name gives nullopt, which the metadata shows as null.
  if (auto n = provider_name(code); !n.empty()) return std::string(n);
  return std::nullopt;
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string generate_activity_id() {
  static constexpr char ALPHABET[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  uuid_t u;
  uuid_generate_random(u);
  std::array<unsigned char, 16> bytes;
  std::copy(std::begin(u), std::end(u), bytes.begin());
  std::string out;
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<unsigned char> digits;  // base 58, least significant first
  // Each byte multiplies the number so far by 256 and adds itself. Bytes 1, 0 give digits {1},
  // then 256 = 4 * 58 + 24, stored as {24, 4} and written reversed as "5R".
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      // Digits stay below 58, so the carry after each division is at most (57 * 256 + 255) / 58 =
      // 255.
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<unsigned char>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<unsigned char>(carry % 58));
      carry /= 58;
    }
  }
  // Leading zero bytes add nothing to the number, so each is kept as a '1', the digit for zero.
  out.assign(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(ALPHABET[*it]);
  return out;
}

// Leaves record.data.metadata unfilled: the metadata is returned beside the record, and whoever
// needs it inside must put it there, as build_llm_activity does.
LlmActivity llm_activity(const Completion& completion, PromptKey prompt_key,
                         const PromptParams& prompt_params, const LlmArgs& args,
                         std::uint8_t provider, double credits, const std::string& model,
                         std::optional<std::string> chat_id,
                         std::optional<std::string> message_id) {
  LlmActivity out;
  AgentActivity& a = out.record;
  auto& d = a.data;
  // One clock reading serves as both start and completion, so their difference is zero; the time
  // taken is in duration_ns alone.
  double now = wall_seconds();
  d.activity_id = completion.inference_id;
  d.activity_type = activity_type_of(args.agent_driver);
  d.started_at = now;
  d.completed_at = now;
  d.duration_ns = completion.duration_ns;
  d.credits = credits;
  d.parent_activity_id = args.parent_activity_id;
  d.dataset_id = args.dataset_id;
  d.query = args.query;
  d.model = model;
  d.provider = record_provider(provider);
  d.agent_driver = args.agent_driver;
  d.prompt_key = std::string(prompts::key_name(prompt_key));
  d.is_error = false;
  a.chat_id = std::move(chat_id);
  a.message_id = std::move(message_id);

  MetadataBuilder& m = out.metadata;
  if (args.metadata) m.merge(*args.metadata);
  m.set("is_error", Json(false));
  m.set_text("agent_driver", args.agent_driver);
  m.set_text("prompt_key", prompts::key_name(prompt_key));
  if (args.resolved_system_prompt_key)
    m.set_text("system_prompt_key", prompts::key_name(*args.resolved_system_prompt_key));
  // Reads the name stored in the record above, so it must come after that assignment.
  m.set("provider", nullable(d.provider));
  m.set_text("model", model);
  const Usage& u = completion.usage;
  m.set("input_tokens", Json(u.in_tokens));
  m.set("output_tokens", Json(u.out_tokens));
  // A cache count that was not reported is written as 0 and cannot be told from a real zero.
  m.set("cache_read_tokens", Json(u.cache_read.value_or(0)));
  m.set("cache_write_5m", Json(u.cache_5m.value_or(0)));
  m.set("cache_write_1h", Json(u.cache_1h.value_or(0)));
  m.set("provider_retry_attempts", Json(0));
  m.set("has_thinking_trace", Json(completion.thinking_trace.has_value()));
  if (completion.thinking_trace) m.set_text("thinking_trace", *completion.thinking_trace);
  m.set("has_tool_result", Json(false));
  m.set_text("completion_output", completion.output);
  m.set_text("completion_preview", veltrane::utf8::first_scalars(completion.output, 200));
  // JSON has no NaN or infinity, so such a timestamp becomes null.
  m.set("completion_timestamp",
        std::isfinite(completion.timestamp) ? Json(completion.timestamp) : Json(nullptr));
  m.set_text("inference_id", completion.inference_id);
  m.set("prompt_params", prompt_params.value());
  if (args.system_prompt_params) m.set("system_prompt_params", args.system_prompt_params->value());
  return out;
}

AgentActivity build_llm_activity(const Completion& completion, PromptKey prompt_key,
                                 const PromptParams& prompt_params, const LlmArgs& args,
                                 std::uint8_t provider, double credits, const std::string& model,
                                 std::optional<std::string> chat_id,
                                 std::optional<std::string> message_id) {
  LlmActivity parts = llm_activity(completion, prompt_key, prompt_params, args, provider, credits,
                                   model, std::move(chat_id), std::move(message_id));
  parts.record.data.metadata = parts.metadata.to_json();
  // The record is a member of a local, which a plain return would copy.
  return std::move(parts.record);
}

// Without errors there is no record. The first error is the primary one and supplies the model,
// provider and error type, so the order of the list matters.
std::optional<AgentActivity> build_llm_error_activity(const std::vector<LlmError>& errors,
                                                      PromptKey prompt_key, Json prompt_params,
                                                      const LlmArgs& args,
                                                      std::optional<std::string> activity_id) {
  if (errors.empty()) return std::nullopt;
  const LlmError& primary = errors.front();
  auto cls = types::activity_error_type_name(
      types::activity_error_type_from_llm_error_type(primary.error_type));
  AgentActivity a;
  auto& d = a.data;
  double now = wall_seconds();
  // Only a missing id is replaced; an empty string passed in is kept.
  d.activity_id = activity_id ? std::move(*activity_id) : generate_activity_id();
  d.activity_type = activity_type_of(args.agent_driver);
  d.started_at = now;
  d.completed_at = now;
  d.duration_ns = 0;
  d.credits = 0.0;
  d.parent_activity_id = args.parent_activity_id;
  d.dataset_id = args.dataset_id;
  d.query = args.query;
  d.model = primary.model;
  if (primary.provider) d.provider = record_provider(*primary.provider);
  d.agent_driver = args.agent_driver;
  d.error_type = std::string(cls);
  d.prompt_key = std::string(prompts::key_name(prompt_key));
  d.is_error = true;
  a.chat_id = args.chat_id;
  a.message_id = args.message_id;

  // Absent fields become null, so every entry has the same six keys.
  auto error_object = [](const LlmError& e) {
    Json o = Json::object();
    o["provider"] = e.provider ? nullable(record_provider(*e.provider)) : Json(nullptr);
    o["model"] = nullable(e.model);
    o["error_type"] = e.error_type;
    o["error_message"] = nullable(e.error_message);
    o["status_code"] = e.status_code ? Json(*e.status_code) : Json(nullptr);
    o["attempts"] = e.attempts;
    return o;
  };
  Json all = Json::array();
  std::uint64_t total = 0;
  for (const auto& e : errors) {
    all.push_back(error_object(e));
    // Sums over all errors, the primary included: attempts of 3 and 2 give 5.
    total += e.attempts;
  }
  // The caller's metadata is the base, so the assignments below replace its entries of the same
  // name. A caller's "system_prompt_key" survives when no resolved key is given.
  Json m = base_metadata(args);
  m["is_error"] = true;
  m["agent_driver"] = args.agent_driver;
  m["prompt_key"] = prompts::key_name(prompt_key);
  if (args.resolved_system_prompt_key)
    m["system_prompt_key"] = prompts::key_name(*args.resolved_system_prompt_key);
  m["error_type"] = cls;
  // Falls back to the error type, so this is never null, unlike the message inside error_details.
  m["error_message"] = primary.error_message.value_or(primary.error_type);
  // The primary error appears twice, on its own and as the first of all_errors.
  m["error_details"] = {{"error_source", "llm"},
                        {"primary_error", error_object(primary)},
                        {"all_errors", std::move(all)},
                        {"total_attempts", total}};
  m["provider"] = d.provider ? Json(*d.provider) : Json(nullptr);
  m["model"] = nullable(primary.model);
  m["prompt_params"] = std::move(prompt_params);
  if (args.system_prompt_params) m["system_prompt_params"] = *args.system_prompt_params;
  d.metadata = std::move(m);
  return a;
}

}  // namespace ondrix::activity
