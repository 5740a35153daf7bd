/*
 * Expands tool_texts.inc into a constant table and returns single texts from it after unescape_lc.
 * The header expands the same list into the ToolTextId enumerators, so an id's numeric value is
 * also its row. Two further rule texts are plain constants that skip the table.
 */
#include "ondrix/blocks/text.h"
#include "tools_internal.h"

namespace ondrix::prompts::tools {
namespace texts {
namespace {
constexpr ToolTextInfo TEXTS[] = {
#define TOOL_TEXT(id, placeholders, body) {ToolTextId::id, #id, placeholders, body},
#include "tool_texts.inc"
#undef TOOL_TEXT
};
}  // namespace

std::span<const ToolTextInfo> all() { return TEXTS; }
std::string prepared(ToolTextId id) {
  // The id must be a real enumerator, as the array is indexed without a range check. Adding a text
  // to the shared list keeps ids and rows in step.
  return unescape_lc(std::string(TEXTS[static_cast<std::size_t>(id)].stored));
}
}  // namespace texts

// Both end with a line that holds a single space; they are written into usage texts as they are.
const std::string_view LABEL_SPAN_RULES =
    "- When referring to tables or variables, use spans with fully qualified table labels: <span "
    "data-type=\"table\" table-label=\"schema.table\">schema.table</span> and <span "
    "data-type=\"variable\" table-label=\"schema.table\">variable</span>.\n"
    " - Never wrap table or variable names in code ticks; always use span tags for them.\n"
    " ";
const std::string_view SOURCES_RULES =
    "Sources:\n"
    " - Do not add any source markers; they are inserted automatically.\n"
    " - Every numeric value must come directly from an artifact payload or the user's question. "
    "If a number is not in either, do not include it.\n"
    " - Dates follow the same rule as numbers: only include dates that appear in artifacts or the "
    "user's question.\n"
    " - Use code ticks for exact numeric values, dates, and names, but remember ticks are "
    "formatting only.\n"
    " ";

}  // namespace ondrix::prompts::tools
