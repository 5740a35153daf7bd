/*
 * Turns a driver's finished reply into a priced completion. A provider number and an index within
 * that provider identify the model, and this pair is the key to both the name lookup and the price
 * table. The builder at the end takes the reply by value, fetches its price and name, clamps its
 * duration to a signed 64-bit count and moves its texts over. The lookups read constant tables and
 * raise no error: a reply whose pair has no price is still built, at 0.0.
 */
#include <array>
#include <limits>

#include "pricing_internal.h"

namespace ondrix {
namespace models {

std::string_view model_name(std::uint8_t provider, std::uint8_t index) {
  static constexpr std::array<std::string_view, 3> ANTHROPIC = {
      "claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5-20251001"};
  static constexpr std::array<std::string_view, 4> XAI = {"grok-4-0709", "grok-4-fast-reasoning",
                                                          "grok-4-fast-non-reasoning", "grok-4.3"};
  static constexpr std::array<std::string_view, 3> BEDROCK = {
      "anthropic.claude-sonnet-4-5-20250929-v1:0", "anthropic.claude-opus-4-1-20250805-v1:0",
      "anthropic.claude-haiku-4-5-20251001-v1:0"};
  switch (provider) {
    case 0:
      // The views point at string literals, so they stay valid for the whole run. The size check
      // makes an index such as 3 give an empty view instead of a read past the array.
      return index < ANTHROPIC.size() ? ANTHROPIC[index] : std::string_view();
    case 1:
      return (index & 1) ? "gpt-5-mini" : "gpt-5-nano";
    case 2:
      return (index & 1) ? "gemini-3.1-flash-lite" : "gemini-3-flash-preview";
    case 3:
      return index < XAI.size() ? XAI[index] : std::string_view();
    case 4:
      return index < BEDROCK.size() ? BEDROCK[index] : std::string_view();
    default:
      return {};
  }
}

}  // namespace models

namespace pricing {
namespace {
struct Entry {
  std::uint8_t provider, index;
  PriceModel price;
};
constexpr std::optional<double> NONE = std::nullopt;
// Each price lists its numbers in the field order of PriceModel: cache_write_5m, cache_write_1h,
// cache_read, input, output, all for a single token. Two swapped numbers would still compile.
const std::array<Entry, 14> MODEL_PRICES = {{
    {0, 0, {0.00000375, 0.000006, 0.0000003, 0.000003, 0.000015}},
    {0, 1, {0.00001875, 0.00003, 0.0000015, 0.000015, 0.000075}},
    {0, 2, {0.00000125, 0.000002, 0.0000001, 0.000001, 0.000005}},
    {1, 0, {NONE, NONE, 0.00000001, 0.00000005, 0.0000004}},
    {1, 1, {NONE, NONE, 0.00000003, 0.00000025, 0.000002}},
    {2, 0, {NONE, NONE, NONE, 0.0000005, 0.000003}},
    {2, 1, {NONE, NONE, NONE, 0.00000025, 0.0000015}},
    {3, 0, {NONE, NONE, 0.00000075, 0.000003, 0.000015}},
    {3, 1, {NONE, NONE, 0.00000005, 0.0000002, 0.0000005}},
    {3, 2, {NONE, NONE, 0.00000005, 0.000003, 0.000015}},
    {3, 3, {NONE, NONE, 0.0000002, 0.00000125, 0.0000025}},
    {4, 0, {NONE, NONE, NONE, 0.000003, 0.000015}},
    {4, 1, {NONE, NONE, NONE, 0.000015, 0.000075}},
    {4, 2, {NONE, NONE, NONE, 0.000001, 0.000005}},
}};
}  // namespace

const PriceModel* model_price(std::uint8_t provider, std::uint8_t index) {
  for (const auto& e : MODEL_PRICES)
    if (e.provider == provider && e.index == index) return &e.price;
  return nullptr;
}

double calculate_completion_price(std::uint8_t provider, std::uint8_t index,
                                  std::uint32_t in_tokens, std::uint32_t out_tokens,
                                  std::optional<std::uint32_t> cache_5m,
                                  std::optional<std::uint32_t> cache_1h,
                                  std::optional<std::uint32_t> cache_read) {
  const PriceModel* p = model_price(provider, index);
  if (!p) return 0.0;
  double price =
      static_cast<double>(out_tokens) * p->output + static_cast<double>(in_tokens) * p->input;
  // A count adds to the price only when both it and its rate are present. For provider 0, index 0,
  // 1,000 input and 200 output tokens cost 0.003 + 0.003, and 1,000 cache-read tokens add 0.0003.
  auto add = [&](std::optional<std::uint32_t> n, std::optional<double> rate) {
    if (n && rate) price += static_cast<double>(*n) * *rate;
  };
  add(cache_5m, p->cache_write_5m);
  add(cache_1h, p->cache_write_1h);
  add(cache_read, p->cache_read);
  return price;
}

}  // namespace pricing

namespace completion_builder {

Completion build_completion(Reply r) {
  Completion c;
  c.usage.price = pricing::calculate_completion_price(
      r.provider, r.model_index, r.in_tokens, r.out_tokens, r.cache_5m, r.cache_1h, r.cache_read);
  c.model = std::string(models::model_name(r.provider, r.model_index));
  c.timestamp = wall_seconds();
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t MAX_SECS = static_cast<std::uint64_t>(MAX) / 1'000'000'000;
  // Checking the seconds first keeps the multiplication from wrapping. At the limit of
  // 9,223,372,036 s the unsigned sum still fits, and more than 854,775,807 extra nanoseconds take
  // it past MAX, which the second check clamps.
  if (r.duration_secs > MAX_SECS) {
    c.duration_ns = MAX;
  } else {
    std::uint64_t ns = r.duration_secs * 1'000'000'000ull + r.duration_nanos;
    c.duration_ns = ns > static_cast<std::uint64_t>(MAX) ? MAX : static_cast<std::int64_t>(ns);
  }
  c.usage.model = c.model;
  c.usage.in_tokens = r.in_tokens;
  c.usage.out_tokens = r.out_tokens;
  c.usage.cache_5m = r.cache_5m;
  c.usage.cache_1h = r.cache_1h;
  c.usage.cache_read = r.cache_read;
  c.output = std::move(r.output);
  c.chat_history = std::move(r.chat_history);
  c.thinking_trace = std::move(r.thinking_trace);
  c.thought_signature = std::move(r.thought_signature);
  return c;
}

}  // namespace completion_builder
}  // namespace ondrix
