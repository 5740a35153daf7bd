/*
 * Holds the steps the provider drivers share between their arguments and a finished Completion. A
 * chat driver turns history, system prompt and prompt into messages, dumps the body, wraps it in a
 * request with limits and cancellation, and sends it whole or as an event stream. Both ways of
 * sending sort failures alike: a non-2xx status becomes an API error with that status, other
 * trouble a failed request. At the end finish() joins text, token counts and duration into the
 * completion.
 */
#include <cstdlib>

#include "base/ascii.h"
#include "drivers/sse_internal.h"
#include "ondrix/driver.h"
#include "pricing_internal.h"
#include "settings/settings.h"
#include "tasks/fibers.h"
#include "utf8/utf8.h"

namespace ondrix {

SamplingParams driver_policy::SamplingPlan::params() const {
  SamplingParams p;
  p.top_p = top_p;
  // An empty stop list leaves p.stop as it was constructed instead of setting it to an empty list.
  if (!stop.empty()) p.stop = std::vector<std::string>(stop.begin(), stop.end());
  p.temperature = temperature;
  p.max_tokens = max_tokens;
  p.prompt_cache = prompt_cache;
  return p;
}

namespace drivers::types {

SystemBlock SystemBlock::make(std::string text, bool cache, std::optional<std::string> ttl) {
  SystemBlock b;
  b.text = std::move(text);
  // The ttl matters only together with `cache`; without caching it is dropped.
  if (cache) b.cache_control = CacheControl{"ephemeral", std::move(ttl)};
  return b;
}

nlohmann::ordered_json SystemBlock::to_json() const {
  nlohmann::ordered_json j;
  j["type"] = type;
  j["text"] = text;
  // Unset options are left out rather than written as null: a cached block without a ttl gets
  // {"type":"ephemeral"} and nothing more.
  if (cache_control) {
    nlohmann::ordered_json c;
    c["type"] = cache_control->type;
    if (cache_control->ttl) c["ttl"] = *cache_control->ttl;
    j["cache_control"] = std::move(c);
  }
  return j;
}

// Gives the history in its order and the new prompt last, as a user message.
std::vector<ProviderMessage> build_conversation(const LlmArgs& args, std::string prompt) {
  std::vector<ProviderMessage> out;
  if (args.compiled_history) {
    for (const auto& m : *args.compiled_history) {
      std::string role(role_name(m.role));
      veltrane::base::ascii_lower_in_place(role);
      // A message without text content stays in as an empty one, so the sequence of turns is
      // unchanged.
      const std::string* text = m.content_text();
      out.push_back({std::move(role), text ? *text : std::string()});
    }
  }
  out.push_back({"user", std::move(prompt)});
  return out;
}

nlohmann::ordered_json messages_json(const std::vector<ProviderMessage>& messages) {
  // Made as an array explicitly, since a default ordered_json is null and an empty list would be
  // written that way.
  auto arr = nlohmann::ordered_json::array();
  for (const auto& m : messages) {
    nlohmann::ordered_json o;
    o["role"] = m.role;
    o["content"] = m.content;
    arr.push_back(std::move(o));
  }
  return arr;
}

// Puts the system prompt in front of the conversation as a message of its own. One that is set but
// empty is still sent.
std::vector<ProviderMessage> chat_messages(const LlmArgs& args, std::string prompt) {
  auto conversation = build_conversation(args, std::move(prompt));
  if (!args.compiled_system_prompt) return conversation;
  std::vector<ProviderMessage> out;
  out.reserve(conversation.size() + 1);
  out.push_back({"system", *args.compiled_system_prompt});
  std::move(conversation.begin(), conversation.end(), std::back_inserter(out));
  return out;
}

std::string dump_body(const nlohmann::ordered_json& body) {
  // With the default handler, dump() throws on invalid UTF-8. Here bad bytes become U+FFFD, so a
  // broken prompt still gives a valid body. The -1 keeps everything on one line.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

veltrane::http::Request provider_request(std::string url,
                                         std::vector<veltrane::http::Header> headers,
                                         std::string body, const CallContext& ctx) {
  veltrane::http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  // Added for each request, so callers pass only their own headers.
  req.headers.push_back({"content-type", "application/json"});
  req.body = std::move(body);
  apply_limits(req, ctx);
  return req;
}

void apply_limits(veltrane::http::Request& req, const CallContext& ctx) {
  auto limits = provider_limits();
  req.connect_timeout = limits.connect_timeout;
  req.stall_timeout = limits.stall_timeout;
  req.total_timeout = limits.total_timeout;
  req.max_body_bytes = limits.max_body_bytes;
  // The lambda keeps its own copy, so the request holds no reference to ctx.
  auto cancel = ctx.cancel;
  req.cancelled = [cancel] { return cancel.cancelled(); };
}

namespace {
bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A failure after a failure status had arrived is still the provider's refusal.
error::CompletionError transport_failure(veltrane::http::Error e) {
  // A 503 whose body breaks off becomes an API error with status 503; a 200 that breaks off stays
  // a failed request. The status is looked at before `e` is moved away.
  if (e.status && !success(*e.status))
    return error::CompletionError::api(*e.status, "Unknown error");
  return error::CompletionError::request_failed(std::move(e));
}
}  // namespace

std::expected<std::string, error::CompletionError> send_whole(veltrane::http::Client& client,
                                                              const veltrane::http::Request& req) {
  auto reply = client.send(req);
  if (!reply) return std::unexpected(transport_failure(std::move(reply.error())));
  // Converted before the status is checked, because the text serves both as the reply and as the
  // error message.
  std::string text = veltrane::utf8::to_lossy(reply->body);
  if (!success(reply->status))
    return std::unexpected(error::CompletionError::api(reply->status, std::move(text)));
  return text;
}

// Feeds a 2xx body to the line reader, which calls on_payload, and collects any other body as
// error text. Returning false from on_data asks the client to stop, so the checks after the send
// must find out why the stream ended.
std::expected<void, error::CompletionError> send_sse(
    veltrane::http::Client& client, const veltrane::http::Request& req, const CallContext& ctx,
    const std::function<void(std::string_view payload)>& on_payload) {
  SseLineReader reader;
  std::uint16_t status = 0;
  std::string error_body;
  veltrane::http::StreamHandler handler;
  handler.on_head = [&](std::uint16_t s, const std::vector<veltrane::http::Header>&) {
    status = s;
    return true;
  };
  handler.on_data = [&](std::string_view piece) {
    if (!success(status)) {
      error_body.append(piece);
      return true;
    }
    {
      // The callbacks of the events in one received piece may run together; they have all run
      // before the next piece is read.
      veltrane::tasks::DeferralScope events;
      reader.feed(piece, on_payload);
    }
    return !reader.too_long() && !ctx.cancel.cancelled();
  };
  auto sent = client.send_streamed(req, handler);
  if (!sent) return std::unexpected(transport_failure(std::move(sent.error())));
  if (reader.too_long())
    return std::unexpected(error::CompletionError::request_failed(
        {veltrane::http::ErrorKind::Body,
         "event stream line longer than " + std::to_string(reader.max_line_bytes()) + " bytes",
         *sent}));
  if (!success(*sent))
    return std::unexpected(
        error::CompletionError::api(*sent, veltrane::utf8::to_lossy(error_body)));
  // Without this check a stream cut short by cancellation would pass for a complete answer.
  if (ctx.cancel.cancelled())
    return std::unexpected(error::CompletionError::request_failed(
        {veltrane::http::ErrorKind::Cancelled, "request cancelled", *sent}));
  // Reached only when no check above has failed, so the reader's remainder is not handed on after
  // a refusal or a cancelled stream.
  reader.finish(on_payload);
  return {};
}

error::CompletionError decode_failure(std::string what) {
  return error::CompletionError::request_failed(
      {veltrane::http::ErrorKind::Body, "error decoding response body: " + what, std::nullopt});
}

Completion finish(std::string text, Provider provider, std::uint8_t model_index,
                  std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point end, const Tally& tally,
                  const LlmArgs& args, std::optional<std::string> thinking) {
  auto [secs, nanos] = split_duration(start, end);
  completion_builder::Reply done;
  done.output = std::move(text);
  done.provider = static_cast<std::uint8_t>(provider);
  done.model_index = model_index;
  done.duration_secs = secs;
  done.duration_nanos = nanos;
  done.in_tokens = tally.in;
  done.out_tokens = tally.out;
  done.cache_5m = tally.cache_5m;
  done.cache_1h = tally.cache_1h;
  done.cache_read = tally.cache_read;
  done.chat_history = args.chat_history;
  done.thinking_trace = std::move(thinking);
  return completion_builder::build_completion(std::move(done));
}

// Worked out anew for each request, so changed settings apply from the next call on.
TransferLimits provider_limits() {
  TransferLimits l;
  // Tests shorten the stall limit to see a silent provider fail in reasonable time.
  if (auto ms = veltrane::settings::test_override_ms("ONDRIX_STALL_TIMEOUT_MS"))
    l.stall_timeout = *ms;
  l.total_timeout = veltrane::settings::transfer_time_limit(l.total_timeout);
  return l;
}

std::pair<std::uint64_t, std::uint32_t> split_duration(std::chrono::steady_clock::time_point start,
                                                       std::chrono::steady_clock::time_point end) {
  // A negative difference would turn into a huge unsigned number of seconds, so it is reported as
  // zero. Otherwise 2.5 s, or 2,500,000,000 ns, gives {2, 500000000}; the second part stays below
  // a billion and fits 32 bits.
  if (end < start) return {0, 0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return {static_cast<std::uint64_t>(ns / 1'000'000'000),
          static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

}  // namespace drivers::types
}  // namespace ondrix
