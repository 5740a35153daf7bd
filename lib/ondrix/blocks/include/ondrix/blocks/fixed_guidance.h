// Blocks and sections made of instruction texts alone, which both the prompt renderers and the
// tool catalogue place: the response rules of the agents' query language and the guidance on
// join paths. They take no request data beyond a name.
#pragma once

#include <string>
#include <string_view>

#include "ondrix/blocks/blocks.h"

namespace ondrix::prompts {

blocks::Block dsl_rules_block(std::string_view name);
blocks::Block qualified_label_guidance_block();
blocks::Block dsl_response_rules_block();
blocks::Block output_format_requirements_block();

namespace join_configs {
// The join-path guidance for the tool `tool_name`.
std::string section(std::string_view tool_name);
}  // namespace join_configs

}  // namespace ondrix::prompts
