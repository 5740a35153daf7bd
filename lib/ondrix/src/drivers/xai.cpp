// xAI's chat-completions API: the token limit is "max_tokens"; the whole reply carries the
// model's reasoning text.
#include "drivers/providers_internal.h"
#include "settings/settings.h"

namespace ondrix::drivers::xai {
namespace {
const chat::Dialect XAI{Provider::XAI, "max_tokens", false};
}
std::unique_ptr<Driver> make_driver(SamplingParams params, std::uint8_t model_index,
                                    std::shared_ptr<veltrane::http::Client> client,
                                    std::string base_url) {
  return std::make_unique<chat::ChatCompletionsDriver>(XAI, std::move(params), model_index,
                                                       std::move(client), std::move(base_url));
}
std::string api_base() {
  return veltrane::settings::value(veltrane::settings::Setting::XAI_API_BASE);
}

}  // namespace ondrix::drivers::xai
