// OpenAI's chat-completions API: the token limit is "max_completion_tokens", and a streamed
// request asks for usage in the stream so that it is priced.
#include "drivers/providers_internal.h"
#include "settings/settings.h"

namespace ondrix::drivers::openai {

std::string api_base() {
  return veltrane::settings::value(veltrane::settings::Setting::OPENAI_API_BASE);
}

const chat::Dialect DIALECT{Provider::OpenAI, "max_completion_tokens", true, api_base};

}  // namespace ondrix::drivers::openai
