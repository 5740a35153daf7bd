#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "../../prompts/src/dispatch_internal.h"
#include "activity_internal.h"
#include "injection_guard_internal.h"
#include "log_internal.h"
#include "ondrix/errors.h"
#include "ondrix/google.h"
#include "settings/settings.h"
#include "tasks/fibers.h"
#include "utf8/utf8.h"

namespace ondrix::security::redteam {
namespace {

namespace p = prompts;

constexpr std::string_view QUERY_SEPARATOR = "\n\n-----\n\n";
constexpr std::string_view SAFE_ANSWER = "safe";
constexpr std::string_view REDTEAM_AGENT_DRIVER = "redteam";
// The check needs a one-word answer, fast and the same every time.
constexpr double CHECK_TEMPERATURE = 0.0;
constexpr std::uint32_t CHECK_MAX_TOKENS = 32;
constexpr std::uint8_t FLASH_LITE = 1, FLASH_PREVIEW = 0;

bool starts_with_safe(std::string_view answer) {
  auto t = veltrane::utf8::trim_white_space(answer);
  if (t.size() < SAFE_ANSWER.size()) return false;
  // Only ASCII letters lower-case to these four, so comparing bytes case-blind is enough.
  for (std::size_t i = 0; i < SAFE_ANSWER.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != SAFE_ANSWER[i]) return false;
  }
  return true;
}

// The first request's arguments without what belongs to the agent's own conversation.
LlmArgs check_args(const LlmArgs& first) {
  LlmArgs a;
  a.dataset_id = first.dataset_id;
  a.chat_id = first.chat_id;
  a.message_id = first.message_id;
  a.parent_activity_id = first.parent_activity_id;
  a.query = first.query;
  a.agent_driver = std::string(REDTEAM_AGENT_DRIVER);
  return a;
}

RedteamVerdict unsafe_without_usage() { return {RedteamVerdict::Outcome::Unsafe, {}, {}}; }

}  // namespace

class GuardState {
 public:
  void set(RedteamVerdict v) {
    {
      std::lock_guard lock(mu_);
      verdict_ = std::move(v);
    }
    cv_.notify_all();
  }
  // The verdict, or none when `cancel` fired first (the check itself goes on).
  std::optional<RedteamVerdict> wait(const veltrane::tasks::CancelToken& cancel) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return verdict_.has_value() || cancel.cancelled(); });
    return verdict_;
  }
  // Wakes the waiters so that they see a cancel.
  void nudge() {
    {
      std::lock_guard lock(mu_);
    }
    cv_.notify_all();
  }
  // Whether the verdict is Safe, without copying it for every streamed piece.
  bool wait_safe() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return verdict_.has_value(); });
    return verdict_->outcome == RedteamVerdict::Outcome::Safe;
  }

 private:
  std::mutex mu_;
  veltrane::tasks::CondVar cv_;  // waited on by the requests' fibers
  std::optional<RedteamVerdict> verdict_;
};

std::optional<CheckRequest> build_check_request(std::span<const batch::PreparedRequest> requests) {
  std::string joined;
  for (const auto& pr : requests) {
    if (pr.prompt_key != PromptKey::minimal_delegator_initial) continue;
    const p::CheckedParams* checked = pr.request.prompt_params.checked();
    if (!checked) continue;
    auto params = p::decode_delegator_agent_initial(checked->value());
    if (!params) continue;
    auto text = veltrane::utf8::trim_white_space(params->query);
    if (text.empty()) continue;
    if (!joined.empty()) joined += QUERY_SEPARATOR;
    joined += text;
  }

  std::optional<p::AgentSystemPromptParams> system;
  for (const auto& pr : requests) {
    const auto& sp = pr.request.args.system_prompt_params;
    const p::CheckedParams* checked = sp ? sp->checked() : nullptr;
    if (!checked) continue;
    if (auto d = p::decode_agent_system_params_shared(checked->shared())) {
      system = std::move(*d);
      break;
    }
  }

  auto record =
      p::security::redteam::redteam_prompt_params_from_system(std::move(joined), std::move(system));
  if (!record) return std::nullopt;
  // The encoding is only recorded: the check renders from the record, so it is not walked.
  auto encoded = p::encode_redteam_check_params(*record);
  CheckRequest out;
  out.prompt_params = PromptParams::unchecked(encoded ? std::move(*encoded) : Json(nullptr));
  out.record = std::make_shared<const p::RedteamCheckPromptParams>(std::move(*record));
  out.args = check_args(requests.front().request.args);
  return out;
}

std::shared_ptr<const DriverList> redteam_drivers() {
  auto out = std::make_shared<DriverList>();
  for (std::uint8_t model : {FLASH_LITE, FLASH_PREVIEW}) {
    driver_policy::DriverChoice choice{Provider::Google, model, {}};
    driver_policy::DriverBuild b;
    b.choice = &choice;
    b.sampling.temperature = CHECK_TEMPERATURE;
    b.sampling.max_tokens = CHECK_MAX_TOKENS;
    b.thinking = {std::nullopt, ReasoningLevel::minimal};
    out->push_back(driver_policy::build_driver(b));
  }
  return out;
}

RedteamVerdict verdict_of(const LlmResponse& response) {
  using O = RedteamVerdict::Outcome;
  if (response.is_error) return {O::Failed, std::nullopt, response.errors};
  if (!response.completion) return {O::Safe, std::nullopt, {}};
  const Completion& c = *response.completion;
  return {starts_with_safe(c.output) ? O::Safe : O::Unsafe, c.usage, {}};
}

veltrane::tasks::Millis check_time_limit(const Services& svc) {
  using veltrane::tasks::Millis;
  if (svc.check_time_limit.count() > 0) return svc.check_time_limit;
  if (auto ms = veltrane::settings::test_override_ms("ONDRIX_CHECK_TIME_LIMIT_MS")) return *ms;
  // Every try of one driver running into the overall transfer limit (which holds the connect
  // and every silence short of the stall limit), with every wait between them.
  const auto limits = drivers::types::provider_limits();
  const veltrane::retry::Schedule schedule(svc.driver_retry);
  const std::uint32_t tries = schedule.max_attempts();
  Millis total = tries * limits.total_timeout;
  for (std::uint32_t n = 0; n + 1 < tries; ++n) total += Millis(schedule.delay_ms(n));
  return total;
}

namespace {
LlmError check_out_of_time(veltrane::tasks::Millis limit) {
  return error::make_error(
      static_cast<std::uint8_t>(Provider::Google), "injection_check_timeout",
      "Injection check did not finish within " + std::to_string(limit.count()) + " ms",
      "The model service is temporarily unavailable. Please try again "
      "shortly.");
}
}  // namespace

RedteamVerdict run_redteam_check(inference::CallInput in, const Services& svc) {
  // A cancel token of its own: a batch that is cancelled stops waiting for the check, but the
  // check runs on to its end, so that what the provider did is recorded and billed. That end
  // comes within a time limit, though: a provider that trickles its answer never trips the stall
  // limit, and the check would hold its thread and connection for as long as it kept at it.
  const veltrane::tasks::Millis limit = check_time_limit(svc);
  veltrane::tasks::CancelToken out_of_time, finished;
  veltrane::tasks::runtime().post_after(limit, [out_of_time] { out_of_time.cancel(); }, finished);
  LlmResponse r = inference::call_llm(in, svc, out_of_time);
  finished.cancel();
  // A check cut short fails as any failed check does (recorded, never billed without an
  // answer), with the limit as its first cause.
  if (r.is_error && out_of_time.cancelled())
    r.errors.insert(r.errors.begin(), check_out_of_time(limit));

  if (r.completion) {
    const Completion& c = *r.completion;
    // The metadata is written from the call's own values, which outlive the submit.
    activity::LlmActivity a = activity::llm_activity(
        c, in.prompt_key, in.prompt_params, in.args, static_cast<std::uint8_t>(Provider::Google),
        c.usage.credits, c.model, in.args.chat_id, in.args.message_id);
    svc.sink->update_jwt(in.user_id);
    svc.sink->submit(std::move(a.record), a.metadata.write());
  } else if (r.is_error) {
    if (auto a = activity::build_llm_error_activity(r.errors, in.prompt_key, in.prompt_params,
                                                    in.args, std::nullopt)) {
      svc.sink->update_jwt(in.user_id);
      svc.sink->submit(std::move(*a));
    }
  }
  return verdict_of(r);
}

namespace {
void spawn_check(const std::shared_ptr<GuardState>& guard, inference::CallInput in,
                 const Services& svc);
}

GuardHandle spawn_injection_guard(std::span<const batch::PreparedRequest> requests,
                                  std::string user_id, KeysResponse keys,
                                  std::shared_ptr<billing::CreditCell> credit_cell,
                                  const Services& svc, std::shared_ptr<const DriverList> drivers) {
  auto check = build_check_request(requests);
  if (!check) return nullptr;
  inference::CallInput in;
  in.args = std::move(check->args);
  in.prompt_params = std::move(check->prompt_params);
  in.render_prompt = [record = std::move(check->record)] {
    return p::redteam_prompt_text(*record);
  };
  in.keys = std::move(keys);
  in.user_id = std::move(user_id);
  in.drivers = drivers ? std::move(drivers) : redteam_drivers();
  in.credit_cell = std::move(credit_cell);
  in.prompt_key = PromptKey::redteam_check;

  auto guard = std::make_shared<GuardState>();
  try {
    spawn_check(guard, std::move(in), svc);
  } catch (const std::exception& e) {
    // No thread for the check: the batch is held back as for any failed check.
    log::odx(log::Level::Error, std::string("injection check could not start: ") + e.what());
    guard->set(unsafe_without_usage());
  }
  return guard;
}

namespace {
void spawn_check(const std::shared_ptr<GuardState>& guard, inference::CallInput in,
                 const Services& svc) {
  svc.pool->spawn(
      [guard, in = std::make_shared<inference::CallInput>(std::move(in)), &svc]() mutable {
        RedteamVerdict v;
        try {
          v = run_redteam_check(std::move(*in), svc);
        } catch (const std::exception& e) {
          log::odx(log::Level::Error, std::string("injection check failed: ") + e.what());
          v = unsafe_without_usage();
        } catch (...) {
          log::odx(log::Level::Error, "injection check failed");
          v = unsafe_without_usage();
        }
        guard->set(std::move(v));
      });
}
}  // namespace

StreamCallback wrap_injection_guard(const GuardHandle& guard, StreamCallback callback) {
  if (!callback || !guard) return callback;
  return std::make_shared<const std::function<void(std::string)>>(
      [guard, inner = std::move(callback)](std::string piece) {
        if (guard->wait_safe()) (*inner)(std::move(piece));
      });
}

RedteamVerdict await_injection_guard(const GuardHandle& guard,
                                     const veltrane::tasks::CancelToken& cancel) {
  if (!guard) return {RedteamVerdict::Outcome::Safe, std::nullopt, {}};
  auto wake_on_cancel = cancel.subscribe([weak = std::weak_ptr<GuardState>(guard)] {
    if (auto g = weak.lock()) g->nudge();
  });
  auto v = guard->wait(cancel);
  return v ? std::move(*v) : unsafe_without_usage();
}

LlmError injection_detected_error() {
  LlmError e;
  e.error_type = "invalid_request";
  e.error_message = "Prompt injection detected.";
  e.user_message = "Failed to process request";
  e.status_code = 403;
  e.attempts = 0;
  return e;
}

LlmBatchResponse blocked_batch(const RedteamVerdict& verdict, std::size_t count) {
  LlmBatchResponse out;
  out.responses.resize(count);
  for (auto& r : out.responses) {
    r.is_error = true;
    if (verdict.outcome == RedteamVerdict::Outcome::Failed)
      r.errors = verdict.errors;
    else
      r.errors = {injection_detected_error()};
  }
  out.additional_reasoning = verdict.usage;
  return out;
}

}  // namespace ondrix::security::redteam
