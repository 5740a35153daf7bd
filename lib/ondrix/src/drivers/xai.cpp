// xAI's chat-completions API: the token limit is "max_tokens"; the whole reply carries the
// model's reasoning text.
#include "drivers/providers_internal.h"
#include "settings/settings.h"

namespace ondrix::drivers::xai {

std::string api_base() {
  return veltrane::settings::value(veltrane::settings::Setting::XAI_API_BASE);
}

const chat::Dialect DIALECT{Provider::XAI, "max_tokens", false, api_base};

}  // namespace ondrix::drivers::xai
