// Claude models on Amazon Bedrock: the account's model list chooses the model, Converse answers
// (never streamed), and the service's errors become the fixed texts below.
#include <algorithm>

#include "base/no_destructor.h"
#include "base/try.h"
#include "drivers/providers_internal.h"
#include "settings/settings.h"

namespace ondrix::drivers::bedrock {
namespace {

using error::CompletionError;
using veltrane::aws::ErrorKind;

constexpr std::string_view CLAUDE_PREFIX = "anthropic.claude";
// Ignored when claude_models tests an id, and put in front of the chosen id when complete() sends
// it.
constexpr std::string_view GLOBAL_PREFIX = "global.";
constexpr std::string_view ACCESS_DENIED =
    "Your AWS credentials do not have permission to access Bedrock. Please check your IAM "
    "permissions in your AWS account or contact your AWS administrator.";
constexpr std::string_view THROTTLED =
    "AWS Bedrock rate limits exceeded. Please wait before retrying or contact AWS Support to "
    "increase your quotas.";

// The access key id is the api_key itself and the secret is the "secret_key" string in params. If
// either is absent, or the secret is not a string, the result is empty and the callers report a
// missing API key.
std::optional<veltrane::aws::Credentials> credentials(const ApiKeyConfig& key) {
  if (!key.api_key || !key.params || !key.params->is_object()) return std::nullopt;
  auto secret = key.params->find("secret_key");
  if (secret == key.params->end() || !secret->is_string()) return std::nullopt;
  return veltrane::aws::Credentials{*key.api_key, secret->get<std::string>(), std::nullopt};
}

veltrane::aws::ClientConfig client_config(veltrane::aws::Credentials creds,
                                          const std::string& region, const BedrockOptions& options,
                                          const CallContext& ctx) {
  veltrane::aws::ClientConfig c;
  c.credentials = std::move(creds);
  c.region = region;
  c.control_endpoint = options.endpoints.control;
  c.runtime_endpoint = options.endpoints.runtime;
  // The hook keeps its own copy of ctx, so it does not depend on the caller's reference staying
  // valid.
  c.prepare = [ctx](veltrane::http::Request& r) { types::apply_limits(r, ctx); };
  c.now = options.now;
  return c;
}

// Ids written as a debug list: ["a", "b"].
template <class Range>
std::string debug_list(const Range& ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    // A size above 1 means something already follows the opening bracket, so the first id gets no
    // comma and an empty range gives [].
    if (out.size() > 1) out += ", ";
    out.push_back('"');
    for (char c : id) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out + "]";
}

// The code counts only when the error is modelled; an unmodelled service error with the same code
// falls through to the general texts.
bool is_service(const veltrane::aws::Error& e, std::string_view code) {
  return e.kind == ErrorKind::Service && e.modelled && e.code == code;
}

std::string validation_text(const veltrane::aws::Error& e) {
  return "AWS Bedrock validation error: " + e.message.value_or("Validation error");
}

// The checks run from the general to the particular: first the kinds that are not service errors,
// then unmodelled ones, then each modelled code. The status is the reply's own, or 500 without
// one, so a ThrottlingException with 429 gives 429 and the THROTTLED text. Kinds other than
// Service and Response give 500 whatever status they carry.
std::pair<std::uint16_t, std::string> map_converse_error(const veltrane::aws::Error& e,
                                                         const std::string& model,
                                                         const std::string& region) {
  const std::uint16_t status = e.status.value_or(500);
  if (e.kind == ErrorKind::Response)
    return {status, "AWS Bedrock request failed with status " + std::to_string(status) + ": " +
                        e.display()};
  if (e.kind != ErrorKind::Service) return {500, "AWS Bedrock error: " + e.display()};
  if (!e.modelled) return {status, "AWS Bedrock error: " + e.display()};
  if (e.code == "AccessDeniedException") return {status, std::string(ACCESS_DENIED)};
  if (e.code == "InternalServerException" || e.code == "ModelErrorException")
    return {status, "AWS Bedrock internal error with model '" + model +
                        "'. This is an AWS issue - please try again or contact AWS Support."};
  if (e.code == "ModelNotReadyException")
    return {status,
            "AWS Bedrock model '" + model + "' is not ready. Please try again in a few moments."};
  if (e.code == "ModelTimeoutException")
    return {status,
            "AWS Bedrock model request timed out. This may indicate high AWS service load. "
            "Please try again or contact AWS Support if this persists."};
  if (e.code == "ResourceNotFoundException")
    return {status, "AWS Bedrock model '" + model + "' not found in region '" + region +
                        "'. The model may not be available or enabled in your account."};
  if (e.code == "ServiceUnavailableException")
    return {status,
            "AWS Bedrock service is temporarily unavailable. This is an AWS service issue - "
            "please try again in a few moments or contact AWS Support if the issue persists."};
  if (e.code == "ThrottlingException") return {status, std::string(THROTTLED)};
  // Everything modelled that has no branch above ends here, so a newly modelled code needs its own
  // branch first or it will be reported as a validation error.
  return {status, validation_text(e)};  // ValidationException, the last modelled code
}

}  // namespace

// The position in this list is the model index complete() passes to types::finish, so the order
// must stay stable. Ids stand without the "global." prefix, and a model that can be chosen must be
// listed here for its reply to be accepted.
const std::vector<std::string>& model_table() {
  static const veltrane::base::NoDestructor<std::vector<std::string>> t(std::vector<std::string>{
      "anthropic.claude-sonnet-4-5-20250929-v1:0", "anthropic.claude-opus-4-1-20250805-v1:0",
      "anthropic.claude-haiku-4-5-20251001-v1:0"});
  return *t;
}

Endpoints endpoints() {
  using veltrane::settings::Setting;
  return {veltrane::settings::value(Setting::BEDROCK_ENDPOINT),
          veltrane::settings::value(Setting::BEDROCK_RUNTIME_ENDPOINT)};
}

// Uses two locks: mu_ guards the map, and each entry's own lock guards its listing, so a slow
// listing for one key does not hold up the others. Only a success is stored. After a failure the
// entry stays empty, and the next caller, even one that was already waiting, runs its own listing.
std::expected<std::set<std::string>, CompletionError> ModelCache::get(const std::string& access_key,
                                                                      const std::string& region,
                                                                      const Lister& list) {
  std::shared_ptr<Entry> entry;
  {
    // Only finding the key's entry happens under the cache's own lock, never a listing.
    std::lock_guard lock(mu_);
    // Indexing creates an empty slot for a new key. The shared pointer copied out of it keeps the
    // entry alive once mu_ is released.
    auto& slot = entries_[std::make_pair(access_key, region)];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  // One listing per key at a time; calls of that key that wait here share its result.
  std::lock_guard lock(entry->mu);
  // A stored empty set is a result too, so an account without Claude models is not listed again on
  // each call.
  if (entry->models) return *entry->models;
  auto listed = list();
  if (listed) entry->models = *listed;
  return listed;
}

// Shared by all drivers whose options name no cache of their own.
ModelCache& available_models_cache() {
  static veltrane::base::NoDestructor<ModelCache> cache;
  return *cache;
}

// The named codes come before the general service branch, which would otherwise catch them and
// give the plain listing text.
std::pair<std::uint16_t, std::string> map_list_models_error(const veltrane::aws::Error& e) {
  const std::uint16_t status = e.status.value_or(500);
  if (is_service(e, "AccessDeniedException")) return {status, std::string(ACCESS_DENIED)};
  if (is_service(e, "ThrottlingException")) return {status, std::string(THROTTLED)};
  if (is_service(e, "ValidationException")) return {status, validation_text(e)};
  if (e.kind == ErrorKind::Service)
    return {status, "Failed to list Bedrock models: " + e.display()};
  if (e.kind == ErrorKind::Response)
    return {status, "AWS Bedrock request failed with status " + std::to_string(status) + ": " +
                        e.display()};
  return {500, "Failed to list Bedrock models: " + e.display()};
}

// The prefix is removed for the test only, and the id is stored as listed. Both
// "anthropic.claude-x" and "global.anthropic.claude-x" are kept, as two separate entries, while
// "us.anthropic.claude-x" is dropped because only "global." is removed.
std::set<std::string> claude_models(const std::vector<veltrane::aws::FoundationModelSummary>& l) {
  std::set<std::string> out;
  for (const auto& m : l) {
    std::string_view id = m.model_id;
    if (id.starts_with(GLOBAL_PREFIX)) id.remove_prefix(GLOBAL_PREFIX.size());
    if (id.starts_with(CLAUDE_PREFIX)) out.insert(m.model_id);
  }
  return out;
}

BedrockDriver::BedrockDriver(std::vector<std::string> preferred_models, SamplingParams params,
                             BedrockOptions options)
    : preferred_(std::move(preferred_models)),
      params_(std::move(params)),
      options_(std::move(options)) {}

// State 2 means resolved_model_ is fully written and no longer changes, so the returned view stays
// valid as long as the driver. The acquire load pairs with the release store in resolve(). Until
// then the placeholder PENDING_MODEL is returned.
std::string_view BedrockDriver::model() const {
  if (resolved_state_.load(std::memory_order_acquire) == 2) return resolved_model_;
  return PENDING_MODEL;
}

// Once a model is settled it is returned at once, without looking at the key or the cache. Before
// that, the key's credentials select a cached list of available models, fetched if needed, and the
// preferred ids are matched against it. A failure leaves the state as it was, so a later call can
// try again.
std::expected<std::string, CompletionError> BedrockDriver::resolve(const ApiKeyConfig& key,
                                                                   const CallContext& ctx) const {
  if (resolved_state_.load(std::memory_order_acquire) == 2) return resolved_model_;
  auto creds = credentials(key);
  if (!creds) return std::unexpected(CompletionError::no_api_key());
  ModelCache& cache = options_.cache ? *options_.cache : available_models_cache();
  auto available =
      cache.get(creds->access_key_id, region_,
                [&]() -> std::expected<std::set<std::string>, CompletionError> {
                  veltrane::aws::BedrockClient client(client_config(*creds, region_, options_, ctx),
                                                      veltrane::http::make_client());
                  auto listed = client.list_foundation_models();
                  if (!listed) {
                    auto [status, text] = map_list_models_error(listed.error());
                    return std::unexpected(CompletionError::api(status, text));
                  }
                  return claude_models(*listed);
                });
  if (!available) return std::unexpected(std::move(available.error()));
  // The order of preferred_ decides, not that of the available set: with opus then sonnet
  // preferred, and sonnet and haiku available, the result is sonnet.
  auto found = std::find_if(preferred_.begin(), preferred_.end(),
                            [&](const std::string& id) { return available->contains(id); });
  if (found == preferred_.end())
    return std::unexpected(CompletionError::api(
        400,
        "None of the preferred Bedrock models are available in your AWS account. "
        "Preferred: " +
            debug_list(preferred_) + ", Available: " + debug_list(*available)));
  // The state goes from 0 (unset) to 1 (being written) to 2 (ready). The exchange lets one thread
  // alone write the string, and readers touch it only after 2. A thread that loses the race does
  // not wait but returns its own match.
  int empty = 0;
  if (resolved_state_.compare_exchange_strong(empty, 1, std::memory_order_acq_rel)) {
    resolved_model_ = *found;
    resolved_state_.store(2, std::memory_order_release);
  }
  return *found;
}

CompletionResult BedrockDriver::complete(const ApiKeyConfig& key, std::string prompt,
                                         const LlmArgs& args, const CallContext& ctx) const {
  ASSIGN_OR_RETURN(auto model, resolve(key, ctx));
  // Needed although resolve() also reads the credentials, since with a settled model it returns
  // before checking the key.
  auto creds = credentials(key);
  if (!creds) return std::unexpected(CompletionError::no_api_key());

  veltrane::aws::ConverseRequest req;
  if (args.compiled_history) {
    for (const auto& m : *args.compiled_history) {
      if (m.role == Role::System) continue;  // Converse has no system turns
      // A turn without text is sent as an empty string, which keeps its place in the conversation.
      const std::string* text = m.content_text();
      req.messages.push_back(
          {m.role == Role::User ? "user" : "assistant", {text ? *text : std::string()}});
    }
  }
  // The prompt goes last, after the history, as the user turn to be answered.
  req.messages.push_back({"user", {std::move(prompt)}});
  if (args.compiled_system_prompt)
    req.system = std::vector<std::string>{*args.compiled_system_prompt};
  // Only the request carries the prefix; error texts and the table lookup below use the plain id
  // in model.
  req.model_id = std::string(GLOBAL_PREFIX) + model;
  req.inference.max_tokens = static_cast<std::int32_t>(params_.max_tokens);
  req.inference.temperature = static_cast<float>(params_.temperature);
  if (params_.top_p) req.inference.top_p = static_cast<float>(*params_.top_p);

  veltrane::aws::BedrockClient client(client_config(std::move(*creds), region_, options_, ctx),
                                      veltrane::http::make_client());
  auto& clock = ctx.clock ? *ctx.clock : veltrane::tasks::real_clock();
  auto start = clock.now();
  auto reply = client.converse(req);
  if (!reply) {
    auto [status, text] = map_converse_error(reply.error(), model, region_);
    return std::unexpected(CompletionError::api(status, std::move(text)));
  }
  auto end = clock.now();
  if (!reply->has_output)
    return std::unexpected(CompletionError::api(500, "No output in response"));
  std::string text;
  for (const auto& t : reply->texts) text += t;
  // Checked before the callback runs, so a reply without usage fails without its text having been
  // handed out.
  if (!reply->usage) return std::unexpected(CompletionError::api(500, "No usage data in response"));
  // Called once with the entire text, as there are no partial pieces to pass on.
  if (args.stream_callback) (*args.stream_callback)(text);
  const auto& table = model_table();
  auto index = std::find(table.begin(), table.end(), model);
  if (index == table.end())
    return std::unexpected(CompletionError::api(500, "Unknown Bedrock model ID: " + model));

  // The duration covers the Converse exchange only, not the callback's work.
  types::Tally tally;
  // Only these two counts are filled in; the cache counts keep their initial values.
  tally.in = reply->usage->input_tokens;
  tally.out = reply->usage->output_tokens;
  return types::finish(std::move(text), Provider::Bedrock,
                       static_cast<std::uint8_t>(index - table.begin()), start, end, tally, args);
}

}  // namespace ondrix::drivers::bedrock
