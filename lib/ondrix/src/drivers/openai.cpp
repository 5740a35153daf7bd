// OpenAI's chat-completions API: the token limit is "max_completion_tokens", and a streamed
// request asks for usage in the stream so that it is priced.
#include "drivers/providers_internal.h"
#include "settings/settings.h"

namespace ondrix::drivers::openai {
namespace {
const chat::Dialect OPENAI{Provider::OpenAI, "max_completion_tokens", true};
}
std::unique_ptr<Driver> make_driver(SamplingParams params, std::uint8_t model_index,
                                    std::shared_ptr<veltrane::http::Client> client,
                                    std::string base_url) {
  return std::make_unique<chat::ChatCompletionsDriver>(OPENAI, std::move(params), model_index,
                                                       std::move(client), std::move(base_url));
}
std::string api_base() {
  return veltrane::settings::value(veltrane::settings::Setting::OPENAI_API_BASE);
}

}  // namespace ondrix::drivers::openai
