// The registry build behind table_specs(), reachable for the tests of a failing build.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "corvith/registry.h"

namespace veltrane::corvith {

namespace detail {
// The registry build with an injectable encoder, so a failing build can be tested.
using Encoder =
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(const arrow::Schema&)>;
std::expected<std::vector<TableSpec>, SchemaIssue> build_specs(const Encoder& encode);
// Whether this process has built TABLE_SPECS yet.
bool specs_built();
}  // namespace detail

}  // namespace veltrane::corvith
