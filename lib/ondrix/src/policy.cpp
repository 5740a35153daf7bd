/*
 * Decides for each prompt key which drivers are candidates, in which order and with which
 * sampling, and builds them. policy finds the key's row in a fixed table; build_driver_list merges
 * the caller's thinking settings into that row and makes one driver per candidate through a
 * factory chosen by provider code. The order of the candidates carries over into the driver list,
 * which the attempt plan follows later.
 */
#include "ondrix/policy.h"

#include <array>

#include "base/no_destructor.h"
#include "drivers/providers_internal.h"
#include "ondrix/google.h"

namespace ondrix::driver_policy {
namespace {

DriverChoice google(std::uint8_t s) { return {Provider::Google, s, {}}; }
DriverChoice openai(std::uint8_t s) { return {Provider::OpenAI, s, {}}; }
// Bedrock goes by the list m, indexes into its model table in order of preference; the selector 0
// is not read by bedrock_driver.
DriverChoice bedrock(std::vector<std::uint8_t> m) { return {Provider::Bedrock, 0, std::move(m)}; }

// The front candidate comes first. Lists 3 and 4 differ only in the order of the Bedrock models,
// and list 5 is list 4 without its first entry.
std::vector<DriverChoice> list(int n) {
  switch (n) {
    case 1:
      return {google(1)};
    case 2:
      return {google(1), google(0), openai(0)};
    case 3:
      return {google(1), google(0), openai(0), openai(1), bedrock({2, 0})};
    case 4:
      return {google(1), google(0), openai(0), openai(1), bedrock({0, 2})};
    case 5:
      return {google(0), openai(0), openai(1), bedrock({0, 2})};
    default:
      // Rows of the table pass 6 to get here, but any number outside 1 to 5 would land here too.
      return {google(1), openai(0), openai(1), bedrock({2, 0})};  // L6
  }
}

SamplingPlan plan(double t, std::uint32_t max, bool cache) {
  SamplingPlan p;
  p.temperature = t;
  p.max_tokens = max;
  p.prompt_cache = cache;
  return p;
}

// Each of these constants sets at most one field, a token budget or a level;
// resolve_google_thinking may later combine the two.
constexpr GoogleThinking NONE{};
constexpr GoogleThinking MINIMAL{std::nullopt, ReasoningLevel::minimal};
constexpr GoogleThinking HIGH{std::nullopt, ReasoningLevel::high};
constexpr GoogleThinking BUDGET_1024{1024u, std::nullopt};

// l picks the candidate list; b, where present, replaces p for the Bedrock candidates alone.
DriverPolicy make(int l, SamplingPlan p, std::optional<SamplingPlan> b, GoogleThinking g) {
  return {std::move(p), std::move(b), list(l), g};
}

// Rows are found by position, the numeric value of the key, so they must stand in the order of the
// PromptKey enumerators; the names beside them are only comments. Too many rows fail to compile,
// but too few would compile and leave the last keys with no candidates.
const std::array<DriverPolicy, prompts::PROMPT_KEY_COUNT>& table() {
  // Filled once, at the first call, with other threads waiting for it. The array is never
  // destroyed, so references and pointers into it stay valid until the process ends.
  static const auto* t = [] {
    const auto none = std::optional<SamplingPlan>();
    static veltrane::base::NoDestructor<std::array<DriverPolicy, prompts::PROMPT_KEY_COUNT>> a;
    *a = {
        make(1, plan(1.0, 10000, true), none, MINIMAL),                // artifact_agent_initial
        make(2, plan(0.5, 1000, true), none, NONE),                    // classification
        make(3, plan(1.0, 1000, true), plan(1.0, 1000, false), NONE),  // column_description
        make(4, plan(1.0, 15000, false), plan(1.0, 4096, false), MINIMAL),  // dataset_map
        make(3, plan(1.0, 120, false), none, MINIMAL),                      // dataset_name
        make(3, plan(1.0, 120, false), none, MINIMAL),                      // dataset_name_system
        make(2, plan(0.5, 1000, true), none, NONE),                         // extraction
        make(2, plan(0.5, 1000, true), none, NONE),                         // filter
        make(6, plan(1.0, 1000, true), plan(1.0, 1000, false), NONE),       // inspect_table_result
        make(5, plan(1.0, 10000, true), plan(1.0, 4096, false), MINIMAL),   // data_agent_continue
        make(5, plan(1.0, 10000, true), plan(1.0, 4096, false), HIGH),      // data_agent_initial
        make(5, plan(1.0, 10000, true), plan(1.0, 4096, false),
             MINIMAL),                                                   // guidance_agent_continue
        make(5, plan(1.0, 10000, true), plan(1.0, 4096, false), NONE),   // guidance_agent_initial
        make(6, plan(1.0, 1000, true), plan(1.0, 1000, false), NONE),    // home_message_continue
        make(4, plan(1.0, 10000, true), plan(1.0, 10000, false), HIGH),  // home_message_initial
        make(1, plan(1.0, 10000, true), none, MINIMAL),  // minimal_delegator_continue
        make(1, plan(1.0, 10000, true), none, MINIMAL),  // minimal_delegator_initial
        make(1, plan(1.0, 10000, true), none, MINIMAL),  // minimal_delegator_system
        make(1, plan(1.0, 10000, true), none, MINIMAL),  // minimal_tool_user_continue
        make(6, plan(1.0, 1000, true), plan(1.0, 1000, false),
             NONE),                                      // minimal_tool_user_guidance_initial
        make(1, plan(1.0, 10000, true), none, MINIMAL),  // minimal_tool_user_initial
        make(1, plan(1.0, 10000, true), none, MINIMAL),  // minimal_tool_user_system
        make(2, plan(0.5, 50000, true), none, NONE),     // merge
        make(6, plan(1.0, 1000, true), plan(1.0, 1000, false), NONE),   // message
        make(5, plan(1.0, 10000, true), plan(1.0, 4096, false), NONE),  // orchestration_system
        make(2, plan(1.0, 1000, true), none, NONE),                     // pole_generation
        make(6, plan(1.0, 1000, true), plan(1.0, 1000, false), NONE),   // redteam_check
        make(3, plan(1.0, 1000, true), plan(1.0, 1000, false),
             NONE),  // sample_requests_spreadsheet
        make(3, plan(1.0, 1000, true), plan(1.0, 1000, false), NONE),    // sample_requests_plot
        make(3, plan(1.0, 1000, true), plan(1.0, 1000, false), NONE),    // sample_requests_agent
        make(3, plan(1.0, 1000, true), plan(1.0, 1000, false), NONE),    // suggested_guidance
        make(3, plan(1.0, 4000, true), none, BUDGET_1024),               // sql_explanation
        make(2, plan(2.0, 1000, true), none, NONE),                      // synthetic_generation
        make(4, plan(1.0, 15000, false), plan(1.0, 4096, false), HIGH),  // table_map
    };
    return a.get();
  }();
  return *t;
}

using Factory = std::unique_ptr<Driver> (*)(const DriverBuild&);

std::unique_ptr<Driver> anthropic_driver(const DriverBuild& b) {
  return std::make_unique<drivers::anthropic::AnthropicDriver>(
      b.sampling, std::nullopt, b.choice->model_selector, veltrane::http::make_client(),
      drivers::anthropic::api_base());
}

std::unique_ptr<Driver> openai_driver(const DriverBuild& b) {
  return drivers::chat::make_driver(drivers::openai::DIALECT, b.sampling, b.choice->model_selector);
}

// Of the factories, this one alone passes the thinking settings on.
std::unique_ptr<Driver> google_driver(const DriverBuild& b) {
  drivers::google::GoogleDriverOptions o;
  o.sampling = b.sampling;
  o.thinking_budget = b.thinking.budget;
  o.thinking_level = b.thinking.level;
  o.model_selector = b.choice->model_selector;
  return std::make_unique<drivers::google::GoogleDriver>(o, veltrane::http::make_client(),
                                                         drivers::google::api_base());
}

std::unique_ptr<Driver> xai_driver(const DriverBuild& b) {
  return drivers::chat::make_driver(drivers::xai::DIALECT, b.sampling, b.choice->model_selector);
}

std::unique_ptr<Driver> bedrock_driver(const DriverBuild& b) {
  std::vector<std::string> preferred;
  // The order of the indexes becomes the order of preference. at() throws if an index lies outside
  // the model table.
  for (auto i : b.choice->bedrock_models)
    preferred.push_back(drivers::bedrock::model_table().at(i));
  drivers::bedrock::BedrockOptions o;
  o.endpoints = drivers::bedrock::endpoints();
  return std::make_unique<drivers::bedrock::BedrockDriver>(std::move(preferred), b.sampling,
                                                           std::move(o));
}

// Indexed by provider code.
constexpr std::array<Factory, 5> FACTORIES = {anthropic_driver, openai_driver, google_driver,
                                              xai_driver, bedrock_driver};

}  // namespace

// The index is not checked, so key must be a real enumerator below PROMPT_KEY_COUNT.
const DriverPolicy& policy(PromptKey key) { return table()[static_cast<std::size_t>(key)]; }

// The caller's settings override the row field by field: a row with BUDGET_1024 and a caller who
// gives only the level high result in budget 1024 and level high. Without caller settings the row
// applies as it is.
GoogleThinking resolve_google_thinking(const DriverPolicy& p,
                                       const std::optional<ThinkingConfig>& thinking) {
  if (!thinking) return p.google_thinking;
  GoogleThinking g;
  g.budget = thinking->budget_tokens ? thinking->budget_tokens : p.google_thinking.budget;
  g.level = thinking->level ? thinking->level : p.google_thinking.level;
  // Comes last so that switching thinking off beats a budget or level given with it. An unset flag
  // does not count as off.
  if (thinking->enabled && !*thinking->enabled) g = {};
  return g;
}

// build.choice must not be null. A provider code beyond the factories makes at() throw.
std::unique_ptr<Driver> build_driver(const DriverBuild& build) {
  return FACTORIES.at(static_cast<std::size_t>(build.choice->provider))(build);
}

// Makes new drivers on each call, so two lists never share one.
std::shared_ptr<const DriverList> build_driver_list(PromptKey key,
                                                    const std::optional<ThinkingConfig>& thinking) {
  const DriverPolicy& p = policy(key);
  GoogleThinking g = resolve_google_thinking(p, thinking);
  auto out = std::make_shared<DriverList>();
  for (const auto& c : p.candidates) {
    DriverBuild b;
    // c refers to the static table, so the pointer stays good after the loop.
    b.choice = &c;
    // For data_agent_continue this gives Bedrock 4096 tokens without caching, and the other
    // candidates 10000 with it. A row without a Bedrock plan, such as sql_explanation with 4000
    // tokens, uses its one plan for all candidates.
    b.sampling =
        (c.provider == Provider::Bedrock && p.bedrock_plan ? *p.bedrock_plan : p.plan).params();
    // For other providers the thinking settings stay empty, even when the caller gave some.
    if (c.provider == Provider::Google) b.thinking = g;
    out->push_back(build_driver(b));
  }
  return out;
}

}  // namespace ondrix::driver_policy
