// The chat-completions drivers of OpenAI and xAI: one request shape and one event stream, with
// the differences (the token-limit member, usage members, reasoning text) in their dialects.
#include <algorithm>

#include "base/no_destructor.h"
#include "base/try.h"
#include "drivers/providers_internal.h"
#include "drivers/records_internal.h"

namespace ondrix::drivers {
namespace chat {
namespace {

using nlohmann::ordered_json;
using types::Tally;

// The error is plain text saying what did not decode. complete() wraps it with decode_failure and
// fails the call, while StreamState::on_payload drops it together with the event.
template <class T>
using Read = std::expected<T, std::string>;

// A JSON null counts as a missing member, so callers test one pointer for both cases.
const Json* present(const Json* v) { return v && !v->is_null() ? v : nullptr; }

using records::record;
using records::VALUE;
using veltrane::jsonread::ignored_shape;
using veltrane::jsonread::Shape;

// The records' shapes, for reading by lib/jsonread: what is not listed is skipped.
struct Shapes {
  // Each member that the read functions below look up has to be listed in these shapes too; one
  // that is not listed was skipped during parsing and looks missing to them. The first row serves
  // whole replies, the second streamed chunks, and both share `usage`.
  Shape details, usage, message, choice, choices, response;
  Shape delta, stream_choice, stream_choices, chunk, chunk_without_usage;
};

// In place: the members point at each other.
void build_shapes(Shapes& s, Provider p) {
  const bool openai = p == Provider::OpenAI;
  s.details = record({{"cached_tokens", VALUE}});
  s.usage = openai ? record({{"prompt_tokens", VALUE},
                             {"completion_tokens", VALUE},
                             {"prompt_tokens_details", &s.details}})
                   : record({{"prompt_tokens", VALUE},
                             {"completion_tokens", VALUE},
                             {"cached_prompt_tokens", VALUE}});
  // This has to match the names read_whole asks for: reasoning text is looked up for xAI only.
  s.message = openai ? record({{"content", VALUE}})
                     : record({{"content", VALUE}, {"reasoning_content", VALUE}});
  s.choice = record({{"message", &s.message}});
  s.choices = {.kind = Shape::Kind::List, .element = &s.choice};
  s.response = record({{"choices", &s.choices}, {"usage", &s.usage}});
  // Reasoning text in a stream is skipped for both providers, which is why a streamed completion
  // carries no thinking trace.
  s.delta = record({{"content", VALUE}});
  s.stream_choice = record({{"delta", &s.delta}});
  s.stream_choices = {.kind = Shape::Kind::List, .element = &s.stream_choice};
  s.chunk = record({{"choices", &s.stream_choices}, {"usage", &s.usage}});
  // A chunk's text stays whatever its usage holds: it is read again without it when it fails.
  s.chunk_without_usage = record({{"choices", &s.stream_choices}, {"usage", &ignored_shape()}});
}

// A batch thread may still read a reply while the process exits.
const Shapes& shapes(Provider p) {
  static const Shapes* const OPENAI = [] {
    // The object is filled where it will stay. A Shapes built as a local and returned by value
    // could keep pointers into the dead local.
    static veltrane::base::NoDestructor<Shapes> held;
    auto* s = held.get();
    build_shapes(*s, Provider::OpenAI);
    return s;
  }();
  static const Shapes* const XAI = [] {
    static veltrane::base::NoDestructor<Shapes> held;
    auto* s = held.get();
    build_shapes(*s, Provider::XAI);
    return s;
  }();
  return p == Provider::OpenAI ? *OPENAI : *XAI;
}

// OpenAI nests the cached count ("prompt_tokens_details.cached_tokens"); xAI has it beside the
// others ("cached_prompt_tokens").
Read<Tally> read_usage(const Json& v, Provider p) {
  // For OpenAI, 100 prompt tokens, 20 completion tokens and 80 cached tokens give in = 100, out =
  // 20 and cache_read = 80. The cached tokens are not taken off `in` here, so they are contained
  // in both numbers.
  const bool openai = p == Provider::OpenAI;
  // The order fixes the meaning of f below: f[0] is the prompt, f[1] the completion and f[2] the
  // cached count or the object around it.
  const std::array<std::string_view, 3> M = {
      "prompt_tokens", "completion_tokens",
      openai ? "prompt_tokens_details" : "cached_prompt_tokens"};
  ASSIGN_OR_RETURN(auto f, records::read(v,
                                         openai ? "struct OpenAIUsage with 3 elements"
                                                : "struct XAIUsage with 3 elements",
                                         M, 2));
  Tally t;
  ASSIGN_OR_RETURN(t.in, records::u32(f[0], M[0]));
  ASSIGN_OR_RETURN(t.out, records::u32(f[1], M[1]));
  if (!openai) {
    ASSIGN_OR_RETURN(t.cache_read, records::opt_u32(f[2], M[2]));
  } else if (const Json* d = present(f[2])) {
    static constexpr std::array<std::string_view, 1> D = {"cached_tokens"};
    ASSIGN_OR_RETURN(auto details,
                     records::read(*d, "struct PromptTokensDetails with 1 element", D, 0));
    ASSIGN_OR_RETURN(t.cache_read, records::opt_u32(details[0], D[0]));
  }
  return t;
}

// Tells two cases apart: no usage at all is a success holding nullopt, a usage that is there but
// malformed is an error. read_whole passes that error on, read_chunk swallows it.
Read<std::optional<Tally>> read_opt_usage(const Json* v, Provider p) {
  if (!present(v)) return std::nullopt;
  return read_usage(*v, p);
}

struct WholeReply {
  std::string text;
  std::optional<std::string> reasoning;
  std::optional<Tally> usage;
};

// Turns a parsed reply into text, reasoning and usage, and stops at the first member that does not
// decode. With no entry in `choices` the loop does not run and the text stays empty.
Read<WholeReply> read_whole(const Json& v, Provider p) {
  const bool openai = p == Provider::OpenAI;
  static constexpr std::array<std::string_view, 2> M = {"choices", "usage"};
  ASSIGN_OR_RETURN(auto f, records::read(v,
                                         openai ? "struct OpenAIResponse with 2 elements"
                                                : "struct XAIResponse with 2 elements",
                                         M, 2));
  ASSIGN_OR_RETURN(const Json* choices, records::list(f[0], M[0]));
  WholeReply r;
  // Every choice must decode, but only the first one counts.
  for (std::size_t i = 0; i < choices->size(); ++i) {
    static constexpr std::array<std::string_view, 1> C = {"message"};
    ASSIGN_OR_RETURN(auto c, records::read((*choices)[i],
                                           openai ? "struct Choice with 1 element"
                                                  : "struct XAIChoice with 1 element",
                                           C, 1));
    if (!c[0]) return std::unexpected("missing field `message`");
    static constexpr std::array<std::string_view, 2> MSG = {"content", "reasoning_content"};
    // OpenAI's span is cut to the first name, so m[1] may be read only under the xAI test below.
    ASSIGN_OR_RETURN(auto m, records::read(*c[0],
                                           openai ? "struct ChoiceMessage with 1 element"
                                                  : "struct XAIMessage with 2 elements",
                                           openai ? std::span(MSG).first(1) : std::span(MSG), 1));
    ASSIGN_OR_RETURN(std::string content, records::text(m[0], MSG[0]));
    std::optional<std::string> reasoning;
    if (!openai) {
      ASSIGN_OR_RETURN(reasoning, records::opt_text(m[1], MSG[1]));
    }
    if (i == 0) {
      r.text = std::move(content);
      r.reasoning = std::move(reasoning);
    }
  }
  // Unlike in a stream, a malformed usage fails the whole reply here, even though its text has
  // already been read.
  ASSIGN_OR_RETURN(r.usage, read_opt_usage(f[1], p));
  return r;
}

// Either member may be unset: a chunk can carry text, usage, both or neither. With stream usage
// switched on, OpenAI sends the usage in a last chunk whose `choices` list is empty.
struct Chunk {
  std::optional<std::string> delta;
  std::optional<Tally> usage;
};

Read<Chunk> read_chunk(const Json& v, Provider p) {
  static constexpr std::array<std::string_view, 2> M = {"choices", "usage"};
  // xAI's chunk record names only its choices; the usage is read beside them all the same.
  ASSIGN_OR_RETURN(auto f,
                   records::read(v,
                                 p == Provider::OpenAI ? "struct StreamChunk with 2 elements"
                                                       : "struct StreamChunk with 1 element",
                                 M, 1));
  ASSIGN_OR_RETURN(const Json* choices, records::list(f[0], M[0]));
  Chunk c;
  for (std::size_t i = 0; i < choices->size(); ++i) {
    static constexpr std::array<std::string_view, 1> C = {"delta"};
    ASSIGN_OR_RETURN(auto sc,
                     records::read((*choices)[i], "struct StreamChoice with 1 element", C, 1));
    if (!sc[0]) return std::unexpected("missing field `delta`");
    static constexpr std::array<std::string_view, 1> D = {"content"};
    ASSIGN_OR_RETURN(auto d, records::read(*sc[0], "struct Delta with 1 element", D, 0));
    ASSIGN_OR_RETURN(std::optional<std::string> content, records::opt_text(d[0], D[0]));
    if (i == 0) c.delta = std::move(content);
  }
  // A usage that does not decode counts as absent; the chunk's text is kept.
  if (auto u = read_opt_usage(f[1], p)) c.usage = *u;
  return c;
}

// The position in the list is the model index, so new names belong at the end. An index out of
// range falls back to the first name: 5 for OpenAI sends "gpt-5-nano", though the completion still
// records index 5.
std::string_view model_name(Provider p, std::uint8_t index) {
  static constexpr std::array<std::string_view, 2> OPENAI = {"gpt-5-nano", "gpt-5-mini"};
  static constexpr std::array<std::string_view, 4> XAI = {"grok-4-0709", "grok-4-fast-reasoning",
                                                          "grok-4-fast-non-reasoning", "grok-4.3"};
  if (p == Provider::OpenAI) return OPENAI[index < OPENAI.size() ? index : 0];
  return XAI[index < XAI.size() ? index : 0];
}

}  // namespace

// Runs once for each event payload that send_sse hands on. It adds to `text` and `usage`, which
// complete() reads after the stream has ended. A payload that cannot be read as a chunk is passed
// over without an error, so one odd event does not end the call.
void StreamState::on_payload(std::string_view payload) {
  const Shapes& s = shapes(provider_);
  auto parsed = veltrane::jsonread::read(payload, s.chunk);
  if (!parsed) parsed = veltrane::jsonread::read(payload, s.chunk_without_usage);
  if (!parsed) return;
  auto chunk = read_chunk(*parsed, provider_);
  if (!chunk) return;
  if (chunk->delta) {
    // The delta is not moved into the callback, because the same string is appended to the full
    // text next.
    callback_(*chunk->delta);
    text += *chunk->delta;
  }
  // Replaces rather than adds, so the last usage seen counts: chunks reporting 10 and then 12
  // output tokens give 12, not 22.
  if (chunk->usage) usage = *chunk->usage;
}

ChatCompletionsDriver::ChatCompletionsDriver(const Dialect& dialect, SamplingParams params,
                                             std::uint8_t model_index,
                                             std::shared_ptr<veltrane::http::Client> client,
                                             std::string base_url)
    : dialect_(dialect),
      params_(std::move(params)),
      model_index_(model_index),
      client_(std::move(client)),
      base_url_(std::move(base_url)) {}

std::string_view ChatCompletionsDriver::model() const {
  return model_name(dialect_.provider, model_index_);
}

// Whether the call streams is decided by the presence of stream_callback, the same test that
// complete() uses to choose its reader. The two must agree, or an event stream would be parsed as
// one JSON value.
std::string ChatCompletionsDriver::request_body(const std::string& prompt,
                                                const LlmArgs& args) const {
  ordered_json body;
  body["model"] = model();
  body["messages"] = types::messages_json(types::chat_messages(args, prompt));
  body[std::string(dialect_.max_tokens_member)] = params_.max_tokens;
  body["temperature"] = params_.temperature;  // NaN and infinities are written as null
  const bool streaming = static_cast<bool>(args.stream_callback);
  body["stream"] = streaming;
  // Without it the provider puts no usage into a stream, and a streamed call would be free.
  if (streaming && dialect_.ask_stream_usage) body["stream_options"] = {{"include_usage", true}};
  return types::dump_body(body);
}

// Builds the body, sends it, and reads the answer either whole or event by event; both paths end
// in types::finish.
CompletionResult ChatCompletionsDriver::complete(const ApiKeyConfig& key, std::string prompt,
                                                 const LlmArgs& args,
                                                 const CallContext& ctx) const {
  std::string body = request_body(prompt, args);
  auto& clock = ctx.clock ? *ctx.clock : veltrane::tasks::real_clock();
  // Taken after the body is built, so the duration covers sending, waiting and decoding but not
  // the preparation.
  auto start = clock.now();
  // A key that is not set is sent as an empty bearer token instead of being refused here.
  auto req = types::provider_request(base_url_ + "/v1/chat/completions",
                                     {{"Authorization", "Bearer " + key.api_key.value_or("")}},
                                     std::move(body), ctx);
  const Provider p = dialect_.provider;
  if (!args.stream_callback) {
    // send_whole returns text only for a 2xx status, so the parser below does not meet a
    // provider's error body.
    ASSIGN_OR_RETURN(auto text, types::send_whole(*client_, req));
    auto parsed = veltrane::jsonread::read(text, shapes(p).response);
    if (!parsed) return std::unexpected(types::decode_failure(parsed.error()));
    auto r = read_whole(*parsed, p);
    if (!r) return std::unexpected(types::decode_failure(r.error()));
    // A reply without usage is still a success and is finished with a default Tally.
    return types::finish(std::move(r->text), p, model_index_, start, clock.now(),
                         r->usage.value_or(Tally{}), args, std::move(r->reasoning));
  }
  // The lambda below holds `st` by reference, so it has to outlive the send. If the send fails,
  // the text gathered so far is dropped, although the callback may already have received pieces of
  // it.
  StreamState st(p, *args.stream_callback);
  TRY(types::send_sse(*client_, req, ctx,
                      [&](std::string_view payload) { st.on_payload(payload); }));
  return types::finish(std::move(st.text), p, model_index_, start, clock.now(), st.usage, args);
}

// The base URL is asked for here and then kept by the driver, so a later change of the setting
// reaches only drivers made afterwards.
std::unique_ptr<Driver> make_driver(const Dialect& dialect, SamplingParams params,
                                    std::uint8_t model_index) {
  return std::make_unique<ChatCompletionsDriver>(dialect, std::move(params), model_index,
                                                 veltrane::http::make_client(), dialect.api_base());
}

}  // namespace chat

}  // namespace ondrix::drivers
