/*
 * Talks to Google's Gemini API: it writes the request, posts it and turns the JSON answer into a
 * Completion. A reply is read in two stages, first by shapes that keep only the wanted members,
 * then by read_response, which checks their types and fills plain structs. process_candidate_parts
 * then divides the text into answer, thinking and signature. A streamed call takes the same road:
 * its body is received in full, read as an array of replies, and only then handed to the callback
 * piece by piece.
 */
#include "ondrix/google.h"

#include "base/no_destructor.h"
#include "base/try.h"
#include "jsonread/jsonread.h"
#include "pricing_internal.h"
#include "settings/settings.h"
#include "tasks/fibers.h"
#include "utf8/utf8.h"

namespace ondrix::drivers::google {
namespace {

using error::CompletionError;
using nlohmann::ordered_json;

// request_body sends an entry with the threshold "OFF" for each of these.
constexpr std::array<const char*, 4> SAFETY_CATEGORIES = {
    "HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_HATE_SPEECH", "HARM_CATEGORY_SEXUALLY_EXPLICIT",
    "HARM_CATEGORY_DANGEROUS_CONTENT"};

// Unset means the member was missing or null; complete() then counts it as 0.
struct UsageMetadata {
  std::optional<std::uint32_t> prompt, candidates, thoughts;
};

struct GoogleResponse {
  std::vector<std::vector<CandidatePart>> candidates;  // the parts of each candidate
  std::optional<UsageMetadata> usage;
  bool has_feedback = false;
  std::optional<std::string> block_reason;
};

// Reading errors read like the JSON reader's own: what was wrong, and which member.
using ReadResult = std::expected<GoogleResponse, std::string>;

// Missing and null give nullopt, a success. 4294967295 is the largest value accepted; 4294967296
// and -1 are invalid values, while 3.0 is an invalid type because it was written as a fraction.
std::expected<std::optional<std::uint32_t>, std::string> read_u32(const Json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer())
    return std::unexpected(std::string("invalid type for `") + name + "`, expected u32");
  // The parser stores non-negative integers as unsigned, so an integer that is not unsigned is
  // negative and is refused without a comparison.
  if (it->is_number_unsigned() ? it->get<std::uint64_t>() > 0xffffffffull : true)
    return std::unexpected(std::string("invalid value for `") + name + "`, expected u32");
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// Checks a reply from the outside in and gives up at the first member of a wrong type, so a caller
// gets either a full GoogleResponse or an error, not a partly filled one. Members that are missing
// or null are skipped, except a part's `text`.
ReadResult read_response(const Json& v) {
  if (!v.is_object()) return std::unexpected("invalid type: expected struct GoogleResponse");
  GoogleResponse r;
  if (auto c = v.find("candidates"); c != v.end() && !c->is_null()) {
    if (!c->is_array())
      return std::unexpected("invalid type for `candidates`, expected a sequence");
    for (const auto& cand : *c) {
      if (!cand.is_object()) return std::unexpected("invalid type: expected struct Candidate");
      // Stays empty when the candidate has no content or no parts. The candidate is still added
      // below, so an empty `candidates` means that the reply listed none, not that they had no
      // text.
      std::vector<CandidatePart> parts;
      auto content = cand.find("content");
      if (content != cand.end() && !content->is_null()) {
        if (!content->is_object())
          return std::unexpected("invalid type for `content`, expected struct CandidateContent");
        auto ps = content->find("parts");
        if (ps != content->end() && !ps->is_null()) {
          if (!ps->is_array())
            return std::unexpected("invalid type for `parts`, expected a sequence");
          for (const auto& p : *ps) {
            if (!p.is_object())
              return std::unexpected("invalid type: expected struct CandidatePart");
            CandidatePart part;
            auto t = p.find("text");
            // The one member that must be there: a part without it fails the reply, even if its
            // other members are fine.
            if (t == p.end()) return std::unexpected("missing field `text`");
            if (!t->is_string())
              return std::unexpected("invalid type for `text`, expected a string");
            part.text = t->get<std::string>();
            if (auto th = p.find("thought"); th != p.end() && !th->is_null()) {
              if (!th->is_boolean())
                return std::unexpected("invalid type for `thought`, expected a boolean");
              part.thought = th->get<bool>();
            }
            if (auto s = p.find("thoughtSignature"); s != p.end() && !s->is_null()) {
              if (!s->is_string())
                return std::unexpected("invalid type for `thoughtSignature`, expected a string");
              part.thought_signature = s->get<std::string>();
            }
            parts.push_back(std::move(part));
          }
        }
      }
      r.candidates.push_back(std::move(parts));
    }
  }
  // The counts are read into a local first and stored only when all three have decoded.
  if (auto u = v.find("usageMetadata"); u != v.end() && !u->is_null()) {
    if (!u->is_object()) return std::unexpected("invalid type for `usageMetadata`");
    UsageMetadata m;
    ASSIGN_OR_RETURN(m.prompt, read_u32(*u, "promptTokenCount"));
    ASSIGN_OR_RETURN(m.candidates, read_u32(*u, "candidatesTokenCount"));
    ASSIGN_OR_RETURN(m.thoughts, read_u32(*u, "thoughtsTokenCount"));
    r.usage = m;
  }
  if (auto f = v.find("promptFeedback"); f != v.end() && !f->is_null()) {
    if (!f->is_object()) return std::unexpected("invalid type for `promptFeedback`");
    r.has_feedback = true;
    // complete() quotes this reason when the reply has no candidates.
    if (auto br = f->find("blockReason"); br != f->end() && !br->is_null()) {
      if (!br->is_string())
        return std::unexpected("invalid type for `blockReason`, expected a string");
      r.block_reason = br->get<std::string>();
    }
  }
  return r;
}

// The reply records' shapes: members not listed are skipped whatever they hold; a listed member
// given twice keeps the later value.
using veltrane::jsonread::Shape;
constexpr auto LATER = Shape::Repeats::LaterWins;
// Used for the leaf members, whose types read_response checks itself so that it can name the
// member in its error.
const Shape* const KEEP = &veltrane::jsonread::loose_shape();
// Made in place, as the members point at each other.
struct Shapes {
  // A member that read_response is to look up must be listed in these shapes as well; otherwise it
  // is skipped during parsing and looks missing there.
  Shape part = Shape{.kind = Shape::Kind::Record,
                     .members = {{"text", KEEP}, {"thought", KEEP}, {"thoughtSignature", KEEP}},
                     .repeats = LATER};
  Shape parts = Shape{.kind = Shape::Kind::List, .element = &part};
  Shape content =
      Shape{.kind = Shape::Kind::Record, .members = {{"parts", &parts}}, .repeats = LATER};
  Shape candidate =
      Shape{.kind = Shape::Kind::Record, .members = {{"content", &content}}, .repeats = LATER};
  Shape candidates = Shape{.kind = Shape::Kind::List, .element = &candidate};
  Shape usage = Shape{.kind = Shape::Kind::Record,
                      .members = {{"promptTokenCount", KEEP},
                                  {"candidatesTokenCount", KEEP},
                                  {"thoughtsTokenCount", KEEP}},
                      .repeats = LATER};
  Shape feedback =
      Shape{.kind = Shape::Kind::Record, .members = {{"blockReason", KEEP}}, .repeats = LATER};
  Shape response = Shape{.kind = Shape::Kind::Record,
                         .members = {{"candidates", &candidates},
                                     {"usageMetadata", &usage},
                                     {"promptFeedback", &feedback}},
                         .repeats = LATER};
  // A streamed answer is one JSON array whose elements have the form of a whole reply, so both
  // kinds share `response`.
  Shape streamed = Shape{.kind = Shape::Kind::List, .element = &response};
};
// A batch thread may still read a reply while the process exits.
const Shapes& shapes() {
  // Built once, on first use, even when several threads ask at the same time. The object must not
  // be copied, as a copy's pointers would lead back to the original.
  static const veltrane::base::NoDestructor<Shapes> held;
  return *held;
}

std::expected<Json, std::string> parse_json(std::string_view text, const Shape& shape) {
  return veltrane::jsonread::read(text, shape);  // whitespace only may follow the value
}

}  // namespace

// Appends to the three strings and does not clear them, so it can run over one stream element
// after another. The parts "a" (a thought), "b" and "c" add "a" to `thinking` and "bc" to
// `answer`, and return {"b", "c"}, the pieces for the callback. Thoughts are thus kept from the
// callback.
std::vector<std::string> process_candidate_parts(const std::vector<CandidatePart>& parts,
                                                 std::string& answer, std::string& thinking,
                                                 std::string& signature) {
  std::vector<std::string> pieces;
  for (const auto& p : parts) {
    if (p.thought.value_or(false)) {
      thinking += p.text;
    } else {
      answer += p.text;
      pieces.push_back(p.text);
    }
    // Taken from thoughts and answer parts alike, and joined in the order in which they come.
    if (p.thought_signature) signature += *p.thought_signature;
  }
  return pieces;
}

std::string api_base() {
  return veltrane::settings::value(veltrane::settings::Setting::GOOGLE_API_BASE);
}

GoogleDriver::GoogleDriver(GoogleDriverOptions options,
                           std::shared_ptr<veltrane::http::Client> client, std::string base_url)
    : options_(std::move(options)), client_(std::move(client)), base_url_(std::move(base_url)) {}

std::string_view GoogleDriver::model() const {
  return models::model_name(static_cast<std::uint8_t>(Provider::Google), options_.model_selector);
}

// Writes the conversation into `contents`, with the prompt as the last entry, and the system
// prompt into a member of its own. Options that are not set are left out, not written as null.
std::string GoogleDriver::request_body(const std::string& prompt, const LlmArgs& args) const {
  ordered_json body;
  auto contents = ordered_json::array();
  if (args.compiled_history) {
    for (const auto& m : *args.compiled_history) {
      ordered_json part;
      const std::string* text = m.content_text();
      part["text"] = text ? *text : std::string();
      // Sent back on the same part as the text of the message that it came with.
      if (m.thought_signature) part["thoughtSignature"] = *m.thought_signature;
      ordered_json c;
      // Gemini calls the assistant "model". Any other role in the history goes out as "user".
      c["role"] = m.role == Role::Assistant ? "model" : "user";
      c["parts"] = ordered_json::array({std::move(part)});
      contents.push_back(std::move(c));
    }
  }
  {
    ordered_json part;
    part["text"] = prompt;
    ordered_json c;
    c["role"] = "user";
    c["parts"] = ordered_json::array({std::move(part)});
    contents.push_back(std::move(c));
  }
  body["contents"] = std::move(contents);
  if (args.compiled_system_prompt) {
    ordered_json part;
    part["text"] = *args.compiled_system_prompt;
    // Indexing a null ordered_json turns it into an object, so `system_instruction` comes into
    // being here and is absent when there is no system prompt.
    body["system_instruction"]["parts"] = ordered_json::array({std::move(part)});
  }
  ordered_json gen;
  gen["temperature"] = options_.sampling.temperature;  // NaN and infinities are written as null
  gen["maxOutputTokens"] = options_.sampling.max_tokens;
  ordered_json thinking;
  // Asks for the parts marked as thoughts, from which process_candidate_parts fills the thinking
  // trace.
  thinking["include_thoughts"] = true;
  if (options_.thinking_budget) thinking["thinkingBudget"] = *options_.thinking_budget;
  if (options_.thinking_level)
    thinking["thinkingLevel"] = reasoning_level_name(*options_.thinking_level);
  gen["thinking_config"] = std::move(thinking);
  body["generation_config"] = std::move(gen);
  auto safety = ordered_json::array();
  for (const char* cat : SAFETY_CATEGORIES) {
    ordered_json s;
    s["category"] = cat;
    s["threshold"] = "OFF";
    safety.push_back(std::move(s));
  }
  body["safety_settings"] = std::move(safety);
  // Invalid UTF-8 in a prompt or in the history is replaced; the default handler would throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The presence of a callback chooses the endpoint and the way the body is read. Both ways leave
// `answer`, `thinking`, `signature` and `final_reply` filled, and from there on the code is the
// same.
CompletionResult GoogleDriver::complete(const ApiKeyConfig& key, std::string prompt,
                                        const LlmArgs& args, const CallContext& ctx) const {
  const bool streaming = static_cast<bool>(args.stream_callback);
  std::string body = request_body(prompt, args);
  auto& clock = ctx.clock ? *ctx.clock : veltrane::tasks::real_clock();
  auto start = clock.now();

  // The key goes into the query; it is percent-encoded so that a key cannot change the URL.
  veltrane::http::Request req;
  req.method = "POST";
  req.url = base_url_ + "/v1alpha/models/" + std::string(model()) + ":" +
            (streaming ? "streamGenerateContent" : "generateContent") +
            "?key=" + veltrane::http::percent_encode(key.api_key.value_or(""));
  req.headers = {{"content-type", "application/json"}};
  req.body = std::move(body);
  types::apply_limits(req, ctx);

  // Waits for the whole body even when streaming, so the callback gets nothing before the last
  // byte has arrived.
  auto reply = client_->send(req);
  if (!reply) {
    // A failure status whose body broke off is still the provider's answer.
    const auto& s = reply.error().status;
    if (s && (*s < 200 || *s > 299))
      return std::unexpected(CompletionError::api(*s, "Unknown error"));
    return std::unexpected(CompletionError::request_failed(std::move(reply.error())));
  }
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(
        CompletionError::api(reply->status, veltrane::utf8::to_lossy(reply->body)));

  std::string answer, thinking, signature;
  // Supplies the usage, the block reason and the test for candidates at the end; the text is
  // gathered separately in the strings above.
  GoogleResponse final_reply;
  if (!streaming) {
    // read as text, like a stream
    auto parsed = parse_json(veltrane::utf8::to_lossy(reply->body), shapes().response);
    if (!parsed) return std::unexpected(CompletionError::json(parsed.error()));
    auto r = read_response(*parsed);
    if (!r) return std::unexpected(CompletionError::json(r.error()));
    // Only the first candidate gives text, though read_response has checked them all.
    if (!r->candidates.empty())
      process_candidate_parts(r->candidates.front(), answer, thinking, signature);
    final_reply = std::move(*r);
  } else {
    std::string text = veltrane::utf8::to_lossy(reply->body);
    // Skips JSON whitespace to find the opening bracket. The npos test has to come first, as a
    // blank body has no character to look at.
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || text[first] != '[')
      return std::unexpected(CompletionError::json("expected a JSON array of replies"));
    auto parsed = parse_json(text, shapes().streamed);
    if (!parsed) return std::unexpected(CompletionError::json(parsed.error()));
    // All elements are decoded before the first piece goes out, so a malformed one fails the call
    // without the callback having seen part of the answer.
    std::vector<GoogleResponse> elements;
    for (const auto& el : *parsed) {
      auto r = read_response(el);
      if (!r) return std::unexpected(CompletionError::json(r.error()));
      elements.push_back(std::move(*r));
    }
    // The pieces of the reply go to the callback together; they have all run before it ends.
    veltrane::tasks::DeferralScope pieces;
    for (const auto& el : elements) {
      if (el.candidates.empty()) continue;
      for (auto& piece :
           process_candidate_parts(el.candidates.front(), answer, thinking, signature)) {
        // Asked before each piece, so the callback receives no more of them once the call is
        // cancelled.
        if (ctx.cancel.cancelled()) break;
        (*args.stream_callback)(std::move(piece));
      }
    }
    // The last element stands for the reply as a whole, so usage figures are not summed over the
    // elements. It is moved only now because the loop above still reads its candidates.
    if (!elements.empty()) final_reply = std::move(elements.back());
  }

  // The HTTP status was 2xx at this point; the 400 and 500 below are chosen here so that an answer
  // without candidates is reported as an API error.
  if (final_reply.candidates.empty()) {
    if (final_reply.block_reason)
      return std::unexpected(CompletionError::api(
          400, "Content was blocked by safety filters. Reason: " + *final_reply.block_reason));
    return std::unexpected(CompletionError::api(
        500, "No candidates returned from Google API and no block reason provided"));
  }
  std::uint32_t in = 0, out = 0;
  if (final_reply.usage) {
    in = final_reply.usage->prompt.value_or(0);
    // Thinking tokens count as output: 10 prompt, 5 candidate and 7 thought tokens give in = 10
    // and out = 12.
    out = final_reply.usage->candidates.value_or(0) + final_reply.usage->thoughts.value_or(0);
  }
  auto [secs, nanos] = types::split_duration(start, clock.now());
  completion_builder::Reply done;
  done.output = std::move(answer);
  done.provider = provider();
  done.model_index = options_.model_selector;
  done.duration_secs = secs;
  done.duration_nanos = nanos;
  done.in_tokens = in;
  done.out_tokens = out;
  done.chat_history = args.chat_history;
  // Left unset when nothing was gathered, so an empty string does not pass for a trace or a
  // signature.
  if (!thinking.empty()) done.thinking_trace = std::move(thinking);
  if (!signature.empty()) done.thought_signature = std::move(signature);
  return completion_builder::build_completion(std::move(done));
}

}  // namespace ondrix::drivers::google
