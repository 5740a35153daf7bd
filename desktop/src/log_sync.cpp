#include "log_sync.h"

#include <cstdlib>

#include "base/no_destructor.h"
#include "corvith/registry.h"
#include "http/http.h"
#include "jsonread/jsonread.h"
#include "mirefold/auth_token.h"
#include "mirefold/ingest.h"
#include "quennet/logger.h"

namespace veltrane::desktop::log_sync {
namespace {

using Kind = mirefold::MirefoldLogSinkEvent::Kind;

constexpr std::string_view LOG_TAG = "MRF";
constexpr std::string_view TOKEN_PATH = "/mirefold-token";

// The log sink's settings and its client's: fixed by the program.
mirefold::ArrowSinkSettings sink_settings() {
  mirefold::ArrowSinkSettings s;
  s.name = "log";
  s.queue_capacity = 4096;
  s.batch_rows = 512;
  s.flush_interval_ms = 1000;
  s.schema_refresh_ms = 300000;
  s.retry_delay_ms = 500;
  s.hook = std::make_shared<const std::function<void(const mirefold::MirefoldLogSinkEvent&)>>(
      &log_mirefold_event);
  s.unreachable_threshold = 3;
  s.level_limit = 3;
  return s;
}

// Cancelled at the program's exit, so a wait or a token request in progress ends at once.
// The log-sync thread still waits on it while the process exits.
const tasks::CancelToken& exit_signal() {
  static const base::NoDestructor<tasks::CancelToken> token;
  [[maybe_unused]] static const bool hooked = [] {
    std::atexit([] { exit_signal().cancel(); });
    std::at_quick_exit([] { exit_signal().cancel(); });
    return true;
  }();
  return *token;
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// One attempt; any failure is silent and simply retried.
bool attempt(http::Client& client, const std::string& api_base, const std::string& bearer_key,
             const std::string& ingest_url, const tasks::CancelToken& cancel) {
  http::Request request;
  request.url = strip_trailing_slashes(api_base) + std::string(TOKEN_PATH);
  request.headers.push_back({"Authorization", "Bearer " + bearer_key});
  request.total_timeout = TOKEN_REQUEST_TIMEOUT;
  request.max_body_bytes = 1 << 20;
  request.cancelled = [cancel] { return cancel.cancelled(); };
  auto reply = client.send(request);
  if (!reply || reply->status < 200 || reply->status > 299) return false;
  auto token = detail::token_from_reply(reply->body);
  if (!token) return false;
  // Refused when another token is already set; that one stays in force.
  (void)mirefold::auth_token::set_auth_token_inner(std::move(*token));

  arrow::SchemaPtr schema;
  try {
    auto found = corvith::table_schema(corvith::LOGS_CLIENTS_TABLE);
    if (!found) return false;
    schema = std::move(*found);
  } catch (const std::exception&) {
    return false;  // the registry could not be built; the next attempt tries again
  }
  auto ingest = mirefold::MirefoldIngest::new_fixed_schema(
      {ingest_url, 30000, 600000, 3}, std::string(corvith::LOGS_CLIENTS_TABLE), schema);
  if (!ingest) return false;
  auto source = mirefold::arrow_link::fixed_schema_source(schema);
  auto dispatch = mirefold::arrow_link::arrow_dispatch(std::move(*ingest),
                                                       std::string(corvith::LOGS_CLIENTS_TABLE));
  auto runtime = mirefold::MirefoldRuntime::create();
  if (!runtime) return false;
  // False when a log sink is already installed; this thread is done either way.
  (void)mirefold::start_arrow_sink(std::move(*runtime), std::move(source), std::move(dispatch),
                                   sink_settings());
  return true;
}

}  // namespace

namespace detail {

std::optional<std::string> token_from_reply(const std::string& body) {
  // A repeated "token" makes the reply invalid; other members are skipped whatever they hold.
  static const base::NoDestructor<jsonread::Shape> reply(
      jsonread::Shape{.kind = jsonread::Shape::Kind::Record,
                      .members = {{"token", nullptr}},
                      .repeats = jsonread::Shape::Repeats::Named});
  auto parsed = jsonread::read(body, *reply);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("token");
  if (it == parsed->end()) return std::nullopt;
  const auto& token = *it;
  if (!token.is_string()) return std::nullopt;
  const std::string& text = token.get_ref<const std::string&>();
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return std::nullopt;
  return text;
}

bool run_log_sync(const std::string& api_base, const std::string& bearer_key,
                  const std::string& ingest_url, tasks::Clock& clock,
                  const tasks::CancelToken& cancel) {
  std::shared_ptr<http::Client> client;
  try {
    client = http::make_client();
  } catch (const std::exception&) {
    return false;  // no client: the thread ends at once, without a line
  }
  auto delay = FIRST_RETRY_DELAY;
  while (!cancel.cancelled()) {
    if (attempt(*client, api_base, bearer_key, ingest_url, cancel)) return true;
    if (!clock.sleep_for(delay, cancel)) return false;
    delay = std::min(delay * 2, LONGEST_RETRY_DELAY);
  }
  return false;
}

}  // namespace detail

void start_mirefold_log_sync(std::string api_base, std::string bearer_key, std::string ingest_url) {
  (void)detail::run_log_sync(api_base, bearer_key, ingest_url, tasks::real_clock(), exit_signal());
}

namespace {
EventLine event_line_of(const mirefold::MirefoldLogSinkEvent& e) {
  using quennet::Level;
  switch (e.kind) {
    case Kind::SchemaUnavailable:
      return {Level::Warn,
              "MireFold schema unavailable: " + e.issue.text(),
              {{"issue", e.issue.text()}}};
    case Kind::DispatchFailed:
      return {e.retry ? Level::Error : Level::Warn,
              "MireFold dispatch failed: " + e.issue.text(),
              {{"issue", e.issue.text()}, {"retry", e.retry}}};
    case Kind::SinkStopped:
      return {
          Level::Error, "MireFold sink stopped: " + e.issue.text(), {{"issue", e.issue.text()}}};
    case Kind::EncodeFailed:
      return {Level::Error, "MireFold batch encode failed", {}};
    case Kind::QueueDropped:
      return {Level::Warn,
              "MireFold queue dropped rows (limit=" + std::to_string(e.limit) +
                  ", dropped=" + std::to_string(e.dropped) + ")",
              {{"queue_limit", e.limit}, {"dropped", e.dropped}}};
    case Kind::PendingDropped:
      return {Level::Warn,
              "MireFold pending dropped rows (limit=" + std::to_string(e.limit) +
                  ", dropped=" + std::to_string(e.dropped) + ")",
              {{"pending_limit", e.limit}, {"dropped", e.dropped}}};
    case Kind::ChannelClosed:
      return {Level::Info, "MireFold sink channel closed", {}};
  }
  return {Level::Info, "MireFold sink event", {}};
}
}  // namespace

EventLine event_line(const mirefold::MirefoldLogSinkEvent& e) {
  EventLine line = event_line_of(e);
  // The words behind an issue (the transport's, the decoder's, an exception's) beside its kind.
  const bool has_issue = e.kind == Kind::SchemaUnavailable || e.kind == Kind::DispatchFailed ||
                         e.kind == Kind::SinkStopped;
  if (has_issue && !e.issue.cause.empty()) line.extra["cause"] = e.issue.cause;
  return line;
}

void log_mirefold_event(const mirefold::MirefoldLogSinkEvent& event) {
  EventLine line = event_line(event);
  // Local targets only: the sink's own troubles never feed back into the sink.
  quennet::write_log(LOG_TAG, line.level, __FILE__, __LINE__, line.message, std::move(line.extra),
                     quennet::LOCAL);
}

}  // namespace veltrane::desktop::log_sync
