/*
 * Expands texts.inc into one constant table; all() exposes it whole and the other lookups index it
 * by TextId.
 */
#include "text/texts.h"

#include <array>

#include "text_internal.h"

namespace ondrix::prompts::texts {
namespace {
// Entries must stand in TextId order, because stored() uses the id as index.
constexpr TextInfo kTexts[] = {
#define PROMPT_TEXT(id, placeholders, prepared, body) \
  {TextId::id, #id, placeholders, prepared, body},
#include "text/texts.inc"
#undef PROMPT_TEXT
};
}  // namespace

std::span<const TextInfo> all() { return kTexts; }
std::string_view stored(TextId id) { return kTexts[static_cast<std::size_t>(id)].stored; }
std::string get(TextId id) { return std::string(stored(id)); }
std::string prepared(TextId id) { return unescape_lc(get(id)); }

}  // namespace ondrix::prompts::texts
