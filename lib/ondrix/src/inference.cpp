/*
 * Runs one model call from prompt to response. call_llm compiles the prompt, system text and
 * history, lets build_attempt_plan order the pairs of driver and key, and walks that plan until an
 * attempt succeeds or a credit refusal or cancellation ends it. Use of a key that is not the
 * caller's own is then billed, and an activity record is built for success and failure alike.
 * Failures met on the way are returned even beside a later success. default_services supplies the
 * shared collaborators, made once under a lock that a fork also takes.
 */
#include "ondrix/inference.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <new>

#include "activity_internal.h"
#include "base/no_destructor.h"
#include "base/try.h"
#include "cloud_internal.h"
#include "history_internal.h"
#include "inference_internal.h"
#include "log_internal.h"
#include "ondrix/prompts/dispatch.h"
#include "retry_internal.h"
#include "tasks/fork.h"

namespace ondrix {

using veltrane::tasks::CancelToken;

namespace {

// The services are made at the first call, on whichever thread makes it. A fork from another
// thread while they are being made would copy the half-made state and the guard of its
// function-local objects "in progress", and the child's first call would wait for ever: so the
// making holds this lock, and a fork waits for it (its prepare handler runs first of all).
std::mutex g_making_services;
// Null until the services are complete. The release store and acquire load pair up, so a thread
// that sees the pointer also sees the fields behind it.
std::atomic<const Services*> g_services{nullptr};

// The variable exists for its initializer: the comma expression registers the handlers during
// static initialization and yields true. The last handler builds a new mutex in the same storage
// instead of unlocking the inherited one.
const bool g_services_fork_joined =
    (veltrane::tasks::fork::join(
         veltrane::tasks::fork::ForkOrder::ServicesSetUp,
         {[] { g_making_services.lock(); }, [] { g_making_services.unlock(); },
          [] { new (&g_making_services) std::mutex(); }}),
     true);

}  // namespace

const Services& default_services() {
  if (const Services* s = g_services.load(std::memory_order_acquire)) return *s;
  std::lock_guard lock(g_making_services);
  // Another thread may have finished the set-up while this one waited for the lock. Relaxed order
  // is enough here because the mutex already orders the two threads.
  if (const Services* s = g_services.load(std::memory_order_relaxed)) return *s;
  static veltrane::base::NoDestructor<Services> held;
  auto* v = held.get();
  v->cloud = &billing::cloud_api();
  v->keys = &billing::key_cache();
  v->sink = &activity::activity_sink();
  v->clock = &pipeline_clock();
  v->pool = &veltrane::tasks::runtime().blocking();
  // This store must stay last: readers on the fast path take no lock and would otherwise find null
  // fields.
  g_services.store(v, std::memory_order_release);
  return *v;
}

namespace retry_inference {

// The retry test accepts only errors that carry a status code and whose code is_retryable_status
// approves, so an error without a status does not qualify. The final error is flattened into an
// LlmError with the provider and model it came from.
std::expected<Completion, LlmError> attempt_driver_with_retries(
    const Driver& driver, const ApiKeyConfig& key, const std::string& prompt, const LlmArgs& args,
    const Services& svc, const CancelToken& cancel) {
  const std::uint8_t provider = driver.provider();
  const std::string model(driver.model());
  CallContext ctx{svc.clock, cancel};
  auto result = with_logged_retry(
      svc.driver_retry, *svc.clock, cancel, [&] { return driver.complete(key, prompt, args, ctx); },
      [](const error::CompletionError& e) {
        auto s = e.status_code();
        return s && error::is_retryable_status(*s);
      },
      [](const error::CompletionError& e) { return e.display(); });
  if (result) return std::move(*result);
  const auto& e = result.error();
  auto cls = error::classify_completion_error(e);
  LlmError err;
  err.provider = provider;
  err.model = model;
  err.error_type = std::string(cls.code);
  err.error_message = e.display();
  err.user_message = std::string(cls.user_message);
  err.status_code = e.status_code();
  err.attempts = svc.driver_retry.max_attempts;  // the configured count, as reported downstream
  return std::unexpected(std::move(err));
}

}  // namespace retry_inference

namespace inference {
namespace {

LlmError skip_error(std::uint8_t provider, std::string type, std::string message,
                    std::string_view user) {
  return error::make_error(provider, std::move(type), std::move(message), user);
}

struct Elapsed {
  std::int64_t ns;
  double completed_at;
};

// The completion time is the wall-clock start plus the measured duration, not a second wall-clock
// reading, so the two always agree: a start of 100.0 and 1500000000 ns give 101.5. A clock that
// has not moved forward gives a duration of 0.
Elapsed elapsed_since(const Services& svc, std::chrono::steady_clock::time_point start,
                      double started_at) {
  auto now = svc.clock->now();
  std::int64_t ns = 0;
  if (now > start) {
    auto d = now - start;
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // Since now is later than start, a negative count cannot be a real duration; the largest value
    // takes its place.
    if (ns < 0) ns = std::numeric_limits<std::int64_t>::max();
  }
  return {ns, started_at + static_cast<double>(ns) / 1e9};
}

// No activity stays no activity. The times are stamped first because the conversion consumes the
// record.
std::optional<ActivityData> finish_activity(std::optional<activity::AgentActivity> a,
                                            const Elapsed& el, double started_at) {
  if (!a) return std::nullopt;
  a->data.started_at = started_at;
  a->data.completed_at = el.completed_at;
  a->data.duration_ns = el.ns;
  return activity::to_activity_data(std::move(*a));
}

// Answers a call that failed before any driver was tried, hence 0 attempts and
// PROVIDER_NOT_REACHED. Only invalid parameters get their own error type and status 422; other
// kinds are reported as a hydration error without a status.
LlmResponse prompt_compile_failure(const error::PromptCompileError& e, const CallInput& in,
                                   const Services& svc, std::chrono::steady_clock::time_point start,
                                   double started_at) {
  bool invalid = e.kind == error::PromptCompileError::Kind::InvalidPromptParams;
  LlmError err;
  err.error_type = invalid ? "invalid_prompt_params" : "prompt_hydration_error";
  err.error_message = "prompt_hydration_error";
  err.user_message = std::string(messages::PREPARE_FAILED);
  if (invalid) err.status_code = 422;
  err.attempts = 0;
  err.provider = PROVIDER_NOT_REACHED;
  svc.sink->update_jwt(in.user_id);
  // The braces copy err, which is still needed for the response below. The last argument is empty
  // because call_llm makes its activity id only after compilation has succeeded.
  auto a = activity::build_llm_error_activity({err}, in.prompt_key, in.prompt_params, in.args,
                                              std::nullopt);
  LlmResponse r;
  r.is_error = true;
  r.errors = {std::move(err)};
  r.activity_data =
      finish_activity(std::move(a), elapsed_since(svc, start, started_at), started_at);
  return r;
}

// What the providers are sent, made before any of them is tried: the prompt, and the system
// prompt and history where the call has them. The first failure stops the call.
struct CompiledCall {
  std::string prompt;
  std::optional<std::string> system_text;
  std::optional<std::vector<ChatMessage>> history;
};

error::PromptResult<CompiledCall> compile_call(const CallInput& in) {
  CompiledCall out;
  // A render_prompt callback, where set, replaces the lookup by key and parameters.
  ASSIGN_OR_RETURN(out.prompt, in.render_prompt
                                   ? in.render_prompt()
                                   : prompts::prompt_text(in.prompt_key, in.prompt_params));
  // Both the key and its parameters are needed; with one of them missing the call goes out without
  // a system text.
  if (in.args.resolved_system_prompt_key && in.args.system_prompt_params) {
    ASSIGN_OR_RETURN(auto sp, prompts::prompt(*in.args.resolved_system_prompt_key,
                                              *in.args.system_prompt_params));
    ASSIGN_OR_RETURN(auto blocks, blocks::compile::compiled_blocks(sp));
    out.system_text = spans::text_and_spans(blocks).first;
  }
  if (in.args.chat_history) {
    ASSIGN_OR_RETURN(auto h, history_compiler::compile_history(*in.args.chat_history));
    // A passed-through entry needs a text for the provider; one without is refused here rather
    // than sent as something the caller did not write.
    for (const auto& m : h.messages)
      if (!m.content_text())
        return std::unexpected(error::PromptCompileError::hydration_error(
            prompts::key_name(m.prompt_key), "history entry without text content"));
    out.history = std::move(h.messages);
  }
  return out;
}

}  // namespace

// Runs with custom keys for all drivers come before any other run. With A custom plus fallback, B
// system and C custom, the plan is A custom, C custom, A fallback, B system. Skips join the second
// group, so a custom key that succeeds ends the call before they are recorded.
std::vector<AttemptPlanEntry> build_attempt_plan(
    const DriverList& drivers, const std::map<std::string, ApiKeyConfig>& providers) {
  std::vector<AttemptPlanEntry> primary, secondary;
  for (std::size_t i = 0; i < drivers.size(); ++i) {
    std::uint8_t p = drivers[i]->provider();
    std::string_view name = provider_name(p);
    if (name.empty()) {
      secondary.push_back(
          skip_error(p, "provider_not_reached", "Provider not reached",
                     "No available model providers were reached for this request."));
      continue;
    }
    auto it = providers.find(std::string(name));
    if (it == providers.end()) {
      secondary.push_back(skip_error(p, "no_api_key",
                                     "No API key configuration for provider: " + std::string(name),
                                     messages::NO_API_KEY));
      continue;
    }
    const ApiKeyConfig& k = it->second;
    if (!k.api_key) {
      secondary.push_back(skip_error(p, "no_api_key",
                                     "API key not set for provider: " + std::string(name),
                                     messages::NO_API_KEY));
      continue;
    }
    if (k.key_origin == KeyOrigin::custom) {
      primary.push_back(AttemptRun{k, i});
      if (k.fallback_api_key) {
        // The fallback runs on the same driver with the same parameters, but is marked as a system
        // key, so call_llm checks and deducts credits for it.
        ApiKeyConfig fb;
        fb.api_key = k.fallback_api_key;
        fb.params = k.params;
        fb.key_origin = KeyOrigin::system;
        secondary.push_back(AttemptRun{std::move(fb), i});
      }
    } else {
      secondary.push_back(AttemptRun{k, i});
    }
  }
  for (auto& e : secondary) primary.push_back(std::move(e));
  return primary;
}

// Needs a driver list in the input, and a credit cell as soon as a system key may be tried. Errors
// come back inside the response.
LlmResponse call_llm(CallInput in, const Services& svc, const CancelToken& cancel) {
  const DriverList& drivers = *in.drivers;
  log::odx(log::Level::Info, "call_llm invoked drivers_count=" + std::to_string(drivers.size()) +
                                 " prompt_key=" + std::string(prompts::key_name(in.prompt_key)));
  // Two clocks on purpose: wall time stamps the record, while the services' clock measures the
  // duration.
  const double started_at = wall_seconds();
  const auto start = svc.clock->now();

  auto compiled = compile_call(in);
  if (!compiled) return prompt_compile_failure(compiled.error(), in, svc, start, started_at);

  // The compiled texts go into a copy, since the activity builders below record in.args as the
  // caller gave them.
  LlmArgs dargs = in.args.copy();
  dargs.compiled_system_prompt = std::move(compiled->system_text);
  dargs.compiled_history = std::move(compiled->history);
  dargs.stream_callback = in.args.stream_callback;

  // One id ties together the completion's inference id, the credit deduction and the error
  // activity.
  const std::string activity_id = activity::generate_activity_id();
  std::vector<LlmError> errors;
  auto plan = build_attempt_plan(drivers, in.keys.providers);

  std::optional<Completion> completion;
  // Points into plan, which must therefore not change until billing is done.
  const AttemptRun* winner = nullptr;
  for (const auto& entry : plan) {
    // This check adds no error of its own; the response carries whatever failures were collected
    // before.
    if (cancel.cancelled()) break;
    if (const auto* skip = std::get_if<LlmError>(&entry)) {
      errors.push_back(*skip);
      continue;
    }
    const auto& run = std::get<AttemptRun>(entry);
    const Driver& driver = *drivers[run.driver];
    // Custom keys need no credit check. They also stand first in the plan, so a refusal here can
    // end the loop without passing over a custom key still to be tried.
    if (run.key.key_origin == KeyOrigin::system) {
      auto checked = in.credit_cell->get(*svc.cloud, in.user_id, cancel);
      if (!checked) break;  // cancelled
      if (auto refused = billing::credit_check_error(driver.provider(), *checked)) {
        errors.push_back(std::move(*refused));
        break;
      }
    }
    auto r = retry_inference::attempt_driver_with_retries(driver, run.key, compiled->prompt, dargs,
                                                          svc, cancel);
    if (r) {
      completion = std::move(*r);
      winner = &run;
      break;
    }
    errors.push_back(std::move(r.error()));
  }

  if (completion) {
    const Driver& driver = *drivers[winner->driver];
    completion->inference_id = activity_id;
    // These defaults are the result for a custom key: nothing deducted, 0 credits.
    BillingMode mode = BillingMode::custom_keys;
    double credits = 0.0;
    bool billed_ok = true;
    if (winner->key.key_origin != KeyOrigin::custom) {
      auto d = billing::deduct_credits(*svc.cloud, in.user_id, completion->usage.price, activity_id,
                                       driver.provider(), std::string(driver.model()), cancel);
      if (d) {
        mode = BillingMode::credits;
        credits = *d;
      } else {
        // A failed deduction withholds the completion: control falls through to the error response
        // below.
        errors.push_back(std::move(d.error()));
        billed_ok = false;
      }
    }
    if (billed_ok) {
      svc.sink->update_jwt(in.user_id);
      // Built before the completion gets its extended history and credit figures, which is why the
      // credits are passed separately.
      auto a = activity::build_llm_activity(*completion, in.prompt_key, in.prompt_params, in.args,
                                            driver.provider(), credits, std::string(driver.model()),
                                            in.args.chat_id, in.args.message_id);
      auto el = elapsed_since(svc, start, started_at);
      // The returned history is the completion's own, or an empty one, plus this turn's two
      // entries. The user entry keeps its key and parameters instead of the rendered text, so
      // compile_history can compile it again in a later call.
      auto history_out = completion->chat_history.value_or(std::vector<ChatMessage>{});
      ChatMessage user;
      user.role = Role::User;
      user.prompt_key = in.prompt_key;
      user.prompt_params = in.prompt_params;
      history_out.push_back(std::move(user));
      ChatMessage assistant;
      assistant.role = Role::Assistant;
      assistant.prompt_key = PromptKey::message;
      assistant.prompt_params = Json{{"content", completion->output}};
      assistant.thinking = completion->thinking_trace;
      assistant.thought_signature = completion->thought_signature;
      history_out.push_back(std::move(assistant));
      completion->chat_history = std::move(history_out);
      completion->usage.credits = credits;
      completion->usage.billing_mode = mode;
      LlmResponse r;
      r.is_error = false;
      // Holds the failures of earlier attempts, so a successful response may still list errors.
      r.errors = std::move(errors);
      r.completion = std::move(completion);
      r.activity_data = finish_activity(std::move(a), el, started_at);
      return r;
    }
  }

  // Reached when the plan ran out, the call was cancelled, credits were refused or the deduction
  // failed.
  svc.sink->update_jwt(in.user_id);
  auto a = activity::build_llm_error_activity(errors, in.prompt_key, in.prompt_params, in.args,
                                              activity_id);
  LlmResponse r;
  r.is_error = true;
  r.errors = std::move(errors);
  r.activity_data =
      finish_activity(std::move(a), elapsed_since(svc, start, started_at), started_at);
  return r;
}

}  // namespace inference
}  // namespace ondrix
