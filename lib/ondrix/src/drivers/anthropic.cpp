/*
 * Turns a prompt into a `/v1/messages` request and its reply into text, optional thinking and
 * token counts. A whole reply is read once by the response shape and decoded by read_message. A
 * streamed one arrives payload by payload in handle_event, which builds up a StreamState on the
 * caller's stack. Both paths end in types::finish with the same kinds of values. They differ on
 * bad input: a whole reply that does not decode fails the call, while a stream event that does not
 * decode is skipped and the stream goes on.
 */
#include <algorithm>

#include "base/no_destructor.h"
#include "base/try.h"
#include "drivers/providers_internal.h"
#include "drivers/records_internal.h"
#include "settings/settings.h"

namespace ondrix::drivers::anthropic {
namespace {

using error::CompletionError;
using nlohmann::ordered_json;
using types::Tally;

constexpr std::string_view API_VERSION = "2023-06-01";
constexpr std::string_view API_BETA = "prompt-caching-2024-07-31";
// The position here is the model index that types::finish receives, so reordering the list changes
// what a stored or passed index means. The names matter too: request_body looks for "opus" in them
// to choose the cache lifetime.
constexpr std::array<std::string_view, 3> MODELS = {
    "claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5-20251001"};

template <class T>
using Read = std::expected<T, std::string>;

using records::record;
using records::VALUE;
using veltrane::jsonread::Shape;

// The records' shapes, for reading by lib/jsonread: what is not listed is skipped. Made in place,
// as the members point at each other.
struct Shapes {
  Shape cache_creation =
      record({{"ephemeral_5m_input_tokens", VALUE}, {"ephemeral_1h_input_tokens", VALUE}});
  Shape usage = record({{"input_tokens", VALUE},
                        {"output_tokens", VALUE},
                        {"cache_creation", &cache_creation},
                        {"cache_read_input_tokens", VALUE}});
  // A tagged block is never read from an array: one in its place is left for the decoder to refuse.
  Shape block = Shape{.kind = Shape::Kind::Record,
                      .members = {{"type", VALUE}, {"text", VALUE}, {"thinking", VALUE}},
                      .repeats = Shape::Repeats::Named};
  Shape blocks = Shape{.kind = Shape::Kind::List, .element = &block};
  Shape response = record({{"content", &blocks}, {"usage", &usage}});
  Shape delta = record({{"type", VALUE}, {"text", VALUE}, {"thinking", VALUE}});
  // Differs from `usage` by the flat cache_creation_input_tokens count; apply_delta_usage settles
  // which one wins when the breakdown is there as well.
  Shape delta_usage = record({{"input_tokens", VALUE},
                              {"output_tokens", VALUE},
                              {"cache_creation_input_tokens", VALUE},
                              {"cache_read_input_tokens", VALUE},
                              {"cache_creation", &cache_creation}});
  // The message is read by the same shape as a whole reply, so read_message serves both paths.
  Shape event =
      record({{"type", VALUE}, {"delta", &delta}, {"message", &response}, {"usage", &delta_usage}});
  // An event's text stays whatever its usage holds: it is read again without it when it fails.
  Shape event_without_usage = record({{"type", VALUE},
                                      {"delta", &delta},
                                      {"message", &response},
                                      {"usage", &veltrane::jsonread::ignored_shape()}});
};
// A batch thread may still read a reply while the process exits.
const Shapes& shapes() {
  static const veltrane::base::NoDestructor<Shapes> held;
  return *held;
}

// A count the reply leaves out stays empty, which is kept distinct from a reported zero.
struct CacheCreation {
  std::optional<std::uint32_t> m5, h1;
};

Read<CacheCreation> read_cache_creation(const Json& v) {
  static constexpr std::array<std::string_view, 2> M = {"ephemeral_5m_input_tokens",
                                                        "ephemeral_1h_input_tokens"};
  ASSIGN_OR_RETURN(auto f, records::read(v, "struct CacheCreation with 2 elements", M, 0));
  ASSIGN_OR_RETURN(auto a, records::opt_u32(f[0], M[0]));
  ASSIGN_OR_RETURN(auto b, records::opt_u32(f[1], M[1]));
  return CacheCreation{a, b};
}

// Optional record members: absent and null are both "none".
const Json* present(const Json* v) { return v && !v->is_null() ? v : nullptr; }

// The input and output counts are read as plain numbers, the cache counts as optional ones. For
// example, input 10, output 5 and a cache_creation holding only ephemeral_5m_input_tokens 100 give
// in 10, out 5, cache_5m 100, and cache_1h and cache_read empty.
Read<Tally> read_usage(const Json& v) {
  static constexpr std::array<std::string_view, 4> M = {
      "input_tokens", "output_tokens", "cache_creation", "cache_read_input_tokens"};
  ASSIGN_OR_RETURN(auto f, records::read(v, "struct AnthropicUsage with 4 elements", M, 2));
  Tally t;
  ASSIGN_OR_RETURN(t.in, records::u32(f[0], M[0]));
  ASSIGN_OR_RETURN(t.out, records::u32(f[1], M[1]));
  if (const Json* cc = present(f[2])) {
    ASSIGN_OR_RETURN(auto c, read_cache_creation(*cc));
    t.cache_5m = c.m5;
    t.cache_1h = c.h1;
  }
  ASSIGN_OR_RETURN(t.cache_read, records::opt_u32(f[3], M[3]));
  return t;
}

struct Message {
  std::string text;
  std::optional<std::string> thinking;  // the last thinking block's
  Tally usage;
};

// Text blocks are joined in order without a separator, while each thinking block replaces the one
// before. The blocks text "Hel", thinking "a", text "lo", thinking "b" give the text "Hello" and
// the thinking "b". One block of another type fails the whole message.
Read<Message> read_message(const Json& v) {
  static constexpr std::array<std::string_view, 2> M = {"content", "usage"};
  ASSIGN_OR_RETURN(auto f, records::read(v, "struct AnthropicResponse with 2 elements", M, 2));
  ASSIGN_OR_RETURN(const Json* content, records::list(f[0], M[0]));
  Message m;
  for (const auto& block : *content) {
    if (!block.is_object()) return std::unexpected("invalid type: expected internally tagged enum");
    static constexpr std::array<std::string_view, 3> B = {"type", "text", "thinking"};
    ASSIGN_OR_RETURN(auto b, records::read(block, "internally tagged enum ContentBlock", B, 1));
    if (!b[0]) return std::unexpected("missing field `type`");
    ASSIGN_OR_RETURN(std::string type, records::text(b[0], B[0]));
    if (type == "text") {
      ASSIGN_OR_RETURN(std::string t, records::text(b[1], B[1]));
      m.text += t;
    } else if (type == "thinking") {
      ASSIGN_OR_RETURN(m.thinking, records::text(b[2], B[2]));
    } else {
      return std::unexpected("unknown variant `" + type + "`, expected `text` or `thinking`");
    }
  }
  // Only an absent member is caught here, before the pointer is followed; a null one goes on to
  // read_usage. Content is decoded first, so its error is the one reported when both are bad.
  if (!f[1]) return std::unexpected("missing field `usage`");
  ASSIGN_OR_RETURN(m.usage, read_usage(*f[1]));
  return m;
}

// One stream event applied to the reply; an event that does not decode changes nothing.
struct StreamState {
  // Text and thinking grow with each delta. This differs from read_message, where a later thinking
  // block replaces the earlier one.
  std::string text;
  std::optional<std::string> thinking;
  Tally tally;
};

// Counts are overwritten, not added: after a message_start with 1 output token, a delta saying 57
// leaves 57, not 58. Optional counts that are absent keep their earlier value. The returned bool
// is true on every success, so callers need only tell success from error.
Read<bool> apply_delta_usage(const Json& v, Tally& t) {
  static constexpr std::array<std::string_view, 5> M = {
      "input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens",
      "cache_creation"};
  ASSIGN_OR_RETURN(auto f, records::read(v, "struct MessageDeltaUsage with 5 elements", M, 2));
  ASSIGN_OR_RETURN(std::optional<std::uint32_t> in, records::opt_u32(f[0], M[0]));
  ASSIGN_OR_RETURN(std::uint32_t out, records::u32(f[1], M[1]));
  ASSIGN_OR_RETURN(std::optional<std::uint32_t> creation, records::opt_u32(f[2], M[2]));
  ASSIGN_OR_RETURN(std::optional<std::uint32_t> read, records::opt_u32(f[3], M[3]));
  std::optional<CacheCreation> cc;
  if (const Json* c = present(f[4])) {
    ASSIGN_OR_RETURN(cc, read_cache_creation(*c));
  }
  // Decoded as a whole first: a usage that fails to decode changes none of the counts.
  if (in) t.in = *in;
  t.out = out;
  // The flat count has no split by lifetime, so it is put under five minutes and the one-hour
  // count is cleared. This must come before the breakdown below, which then replaces both: a flat
  // 300 with a breakdown of 100 and 200 ends as 100 and 200.
  if (creation) {
    t.cache_5m = creation;
    t.cache_1h.reset();
  }
  if (read) t.cache_read = read;
  if (cc) {
    t.cache_5m = cc->m5;
    t.cache_1h = cc->h1;
  }
  return true;
}

struct Delta {
  std::string type;
  std::optional<std::string> text, thinking;
};

Read<Delta> read_delta(const Json& v) {
  static constexpr std::array<std::string_view, 3> M = {"type", "text", "thinking"};
  ASSIGN_OR_RETURN(auto f, records::read(v, "struct StreamDelta with 3 elements", M, 0));
  Delta d;
  ASSIGN_OR_RETURN(std::optional<std::string> type, records::opt_text(f[0], M[0]));
  ASSIGN_OR_RETURN(d.text, records::opt_text(f[1], M[1]));
  ASSIGN_OR_RETURN(d.thinking, records::opt_text(f[2], M[2]));
  // An absent type becomes an empty string, which matches no branch in handle_event, so such a
  // delta adds nothing.
  d.type = type.value_or("");
  return d;
}

// Decodes one event completely before it changes anything, so a payload that does not decode
// is skipped as a whole.
void handle_event(std::string_view payload, StreamState& st, const LlmArgs& args) {
  auto parsed = veltrane::jsonread::read(payload, shapes().event);
  if (!parsed) parsed = veltrane::jsonread::read(payload, shapes().event_without_usage);
  if (!parsed) return;
  static constexpr std::array<std::string_view, 4> M = {"type", "delta", "message", "usage"};
  auto f = records::read(*parsed, "struct StreamEvent with 4 elements", M, 1);
  if (!f) return;
  auto type = records::text((*f)[0], M[0]);
  if (!type) return;
  // The delta and message are decoded before the event type is looked at. A malformed one
  // therefore drops the event even if its type would not have used that member.
  std::optional<Delta> delta;
  if (const Json* d = present((*f)[1])) {
    auto r = read_delta(*d);
    if (!r) return;
    delta = std::move(*r);
  }
  std::optional<Message> message;
  if (const Json* m = present((*f)[2])) {
    auto r = read_message(*m);
    if (!r) return;
    message = std::move(*r);
  }
  const Json* usage = present((*f)[3]);
  if (usage) {
    Tally probe;  // a usage that does not decode counts as absent, and changes no count
    if (!apply_delta_usage(*usage, probe)) usage = nullptr;
  }

  // The opening message sets the counts that later message_delta events update. Its usage and any
  // thinking are taken over; the reply's text comes from the text deltas.
  if (*type == "message_start" && message) {
    st.tally = message->usage;
    if (message->thinking) st.thinking = message->thinking;
  } else if (*type == "content_block_delta" && delta) {
    if (delta->type == "text_delta" && delta->text) {
      // The callback gets each piece as it arrives and before it is stored, so the pieces it sees,
      // joined in order, equal the text returned at the end of a successful stream.
      if (args.stream_callback) (*args.stream_callback)(*delta->text);
      st.text += *delta->text;
    } else if (delta->type == "thinking_delta" && delta->thinking) {
      st.thinking = st.thinking.value_or("") + *delta->thinking;
    }
  } else if (*type == "message_delta" && usage) {
    (void)apply_delta_usage(*usage, st.tally);
  }
}

}  // namespace

std::string api_base() {
  return veltrane::settings::value(veltrane::settings::Setting::ANTHROPIC_API_BASE);
}

// An index past the end of MODELS falls back to 0, so 3 selects the first model. This keeps
// model() in range without a check of its own.
AnthropicDriver::AnthropicDriver(SamplingParams params, std::optional<ThinkingConfig> thinking,
                                 std::uint8_t model_index,
                                 std::shared_ptr<veltrane::http::Client> client,
                                 std::string base_url)
    : params_(std::move(params)),
      thinking_(std::move(thinking)),
      model_index_(model_index < MODELS.size() ? model_index : 0),
      client_(std::move(client)),
      base_url_(std::move(base_url)) {}

std::string_view AnthropicDriver::model() const { return MODELS[model_index_]; }

// The members are written in the order they are set, as ordered_json keeps insertion order; moving
// a statement changes the bytes sent.
std::string AnthropicDriver::request_body(const std::string& prompt, const LlmArgs& args) const {
  ordered_json body;
  body["model"] = model();
  body["messages"] = types::messages_json(types::build_conversation(args, prompt));
  body["max_tokens"] = params_.max_tokens;
  body["temperature"] = params_.temperature;  // NaN and infinities are written as null
  if (args.compiled_system_prompt) {
    // The Opus model asks for a one-hour cache lifetime, the others for five minutes. The
    // prompt_cache setting is passed along with it to SystemBlock::make.
    const bool opus = model().find("opus") != std::string_view::npos;
    auto block = types::SystemBlock::make(*args.compiled_system_prompt, params_.prompt_cache,
                                          std::string(opus ? "1h" : "5m"));
    body["system"] = ordered_json::array({block.to_json()});
  }
  // Must follow the same test as complete(), which picks the whole or the streamed reader by
  // whether a callback is set.
  body["stream"] = static_cast<bool>(args.stream_callback);
  if (thinking_) {
    // An explicit enabled flag wins; without one, having a level turns thinking on. So
    // enabled=false with a level sends no thinking member, while a level alone sends one.
    const bool enabled = thinking_->enabled ? *thinking_->enabled : thinking_->level.has_value();
    if (enabled) {
      ordered_json t;
      // A missing budget is written as null, not left out.
      t["budget_tokens"] =
          thinking_->budget_tokens ? ordered_json(*thinking_->budget_tokens) : ordered_json();
      t["type"] = "enabled";
      body["thinking"] = std::move(t);
    }
  }
  return types::dump_body(body);
}

// The body is built before the clock starts, so the measured time covers the exchange and the
// decoding, not the preparation. Failures to send or decode return early and never reach
// types::finish.
CompletionResult AnthropicDriver::complete(const ApiKeyConfig& key, std::string prompt,
                                           const LlmArgs& args, const CallContext& ctx) const {
  std::string body = request_body(prompt, args);
  auto& clock = ctx.clock ? *ctx.clock : veltrane::tasks::real_clock();
  auto start = clock.now();
  auto req = types::provider_request(base_url_ + "/v1/messages",
                                     {{"x-api-key", key.api_key.value_or("")},
                                      {"anthropic-version", std::string(API_VERSION)},
                                      {"anthropic-beta", std::string(API_BETA)}},
                                     std::move(body), ctx);
  if (!args.stream_callback) {
    ASSIGN_OR_RETURN(auto text, types::send_whole(*client_, req));
    auto parsed = veltrane::jsonread::read(text, shapes().response);
    if (!parsed) return std::unexpected(types::decode_failure(parsed.error()));
    auto m = read_message(*parsed);
    if (!m) return std::unexpected(types::decode_failure(m.error()));
    return types::finish(std::move(m->text), Provider::Anthropic, model_index_, start, clock.now(),
                         m->usage, args, std::move(m->thinking));
  }
  // The handler borrows st and args, which live until send_sse has returned. If the stream fails,
  // the text gathered so far is dropped and the error returned, though the callback may already
  // have been given part of it.
  StreamState st;
  TRY(types::send_sse(*client_, req, ctx,
                      [&](std::string_view payload) { handle_event(payload, st, args); }));
  return types::finish(std::move(st.text), Provider::Anthropic, model_index_, start, clock.now(),
                       st.tally, args, std::move(st.thinking));
}

}  // namespace ondrix::drivers::anthropic
