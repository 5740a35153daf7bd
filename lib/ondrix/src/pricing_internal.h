// Model names, the built-in price table and the builder every driver finishes a call with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrix/types.h"

namespace ondrix {

namespace models {
// The model id for (provider, model index); empty for a pair outside the table.
std::string_view model_name(std::uint8_t provider, std::uint8_t index);
}  // namespace models

namespace pricing {
struct PriceModel {
  std::optional<double> cache_write_5m, cache_write_1h, cache_read;
  double input = 0.0, output = 0.0;
};
// Nullptr for a pair outside the table.
const PriceModel* model_price(std::uint8_t provider, std::uint8_t index);
// A pair outside the table costs 0.0.
double calculate_completion_price(std::uint8_t provider, std::uint8_t index,
                                  std::uint32_t in_tokens, std::uint32_t out_tokens,
                                  std::optional<std::uint32_t> cache_5m,
                                  std::optional<std::uint32_t> cache_1h,
                                  std::optional<std::uint32_t> cache_read);
}  // namespace pricing

namespace completion_builder {
struct Reply {
  std::string output;
  std::uint8_t provider = 0;
  std::uint8_t model_index = 0;
  std::uint64_t duration_secs = 0;
  std::uint32_t duration_nanos = 0;
  std::uint32_t in_tokens = 0, out_tokens = 0;
  std::optional<std::uint32_t> cache_5m, cache_1h, cache_read;
  std::optional<std::vector<ChatMessage>> chat_history;
  std::optional<std::string> thinking_trace;
  std::optional<std::string> thought_signature;
};
Completion build_completion(Reply reply);
}  // namespace completion_builder

}  // namespace ondrix
