// The instruction texts of every renderer, kept in one table so that a test can check that each
// carries exactly the placeholders its renderer fills. They are written in texts.inc and stored
// enciphered by a build step; the first lookup deciphers them all once. `stored` is the text as
// written (a view for writers that only append it), `get` a copy, `prepared` its unescape_lc.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ondrix::prompts::texts {

enum class TextId : std::uint16_t {
#define PROMPT_TEXT(id, placeholders, prepared, body) id,
#include "ondrix/blocks/texts.inc"
#undef PROMPT_TEXT
};

struct TextInfo {
  TextId id;
  std::string_view name;
  std::string_view placeholders;  // space separated, e.g. "{heading} {body}"
  bool prepared;                  // passed through unescape_lc before use
  std::string_view stored;
};

std::span<const TextInfo> all();
std::string get(TextId id);          // the text as stored
std::string_view stored(TextId id);  // the same without a copy
std::string prepared(TextId id);     // unescape_lc of the stored text

}  // namespace ondrix::prompts::texts
