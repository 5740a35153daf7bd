// What the bridge's sources share inside the layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane::webview {

// bridge_world_script, where a message longer than `max_message_bytes` (0: no bound) is answered
// in the bridge's world with a refusal and never crosses to the program.
std::string bridge_world_script(std::string_view nonce, std::size_t max_message_bytes);

}  // namespace veltrane::webview
