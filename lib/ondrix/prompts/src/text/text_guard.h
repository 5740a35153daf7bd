// Checks applied to parameters before any decoding: nesting depth and UTF-8 of every string and
// member name, both without recursion.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

namespace ondrix::prompts::detail {

std::size_t nesting_depth(const nlohmann::json& v);
bool params_acceptable(const nlohmann::json& v, std::size_t max_depth);

}  // namespace ondrix::prompts::detail
