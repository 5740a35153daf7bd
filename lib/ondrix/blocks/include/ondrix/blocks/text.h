// Preparing instruction texts and the small section builders many renderers share, plus the
// risk sections handed to the prompt-injection check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ondrix/blocks/blocks.h"

namespace ondrix::prompts {

// Strips the raw-text markers (#" ... "# or #" ... ") and resolves \\ \n \r \t \" escapes.
std::string unescape_lc(std::string text);

// Replaces every occurrence of `placeholder` in `text` by `value`; the inserted value is not
// searched again by this step (later steps do search it).
void replace_all(std::string& text, std::string_view placeholder, std::string_view value);

// The items with `sep` between each two.
std::string join_texts(const std::vector<std::string>& items, std::string_view sep);

// The same as replace_all for each pair in order. When no value holds a brace and every brace of
// the text opens one of the placeholders, that comes to one pass over the text, which is taken.
using Fill = std::pair<std::string_view, std::string_view>;
void fill_placeholders(std::string& text, std::span<const Fill> values);
// Appends `text` with fill_placeholders applied, without a copy of `text` when one pass does.
void append_filled(std::string& out, std::string_view text, std::span<const Fill> values);

// `text` around the one occurrence of `placeholder`, so that a caller can write the value in
// between: the same as replace_all. Nothing when it occurs other than once.
std::optional<std::pair<std::string_view, std::string_view>> split_at_placeholder(
    std::string_view text, std::string_view placeholder);

// A stored text cut once at its placeholders, for writers that append it thousands of times.
// Writing it gives what append_filled gives whenever no value holds a brace, provided `usable`:
// the placeholders are distinct {name}s and every "{" of the text opens one of them.
class SplitText {
 public:
  SplitText(std::string_view text, std::span<const std::string_view> placeholders);
  bool usable() const { return usable_; }
  // Appends the text with `value(out, i)` writing the value of placeholder i at each place.
  template <class W>
  void write(std::string& out, W&& value) const {
    out += pieces_[0];
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      value(out, slots_[i]);
      out += pieces_[i + 1];
    }
  }

 private:
  std::vector<std::string_view> pieces_;  // one more than slots_
  std::vector<std::size_t> slots_;
  bool usable_ = true;
};

// Whether a value written into a SplitText could hold a brace, which the one pass must not meet.
inline bool holds_brace(std::string_view value) {
  return value.find_first_of("{}") != std::string_view::npos;
}

std::string render_heading(std::string_view title);
std::string render_section(std::string_view title, std::string_view body);
// Nothing for a body of white space only; otherwise block "text" over leaf "titled".
std::optional<blocks::Block> titled_text_block(std::string_view title, std::string_view body);

// Unicode helpers (ICU): White_Space trimming and scalar-value counting.
std::string_view trim_white_space(std::string_view text);
std::size_t scalar_count(std::string_view text);
// Bytes taken by the first `n` scalar values of `text` (all of it when it holds fewer), so a cut
// there never splits a character. An ill-formed byte counts as one value, as in scalar_count.
std::size_t scalar_prefix_bytes(std::string_view text, std::size_t n);

enum class Risk : std::uint8_t {
  ConversationHistory = 0,
  GuidanceEntries = 1,
  DatasetMap = 2,
  TableMap = 3,
};

struct RiskSection {
  std::vector<blocks::Block> blocks;
  Risk risk = Risk::ConversationHistory;
};

}  // namespace ondrix::prompts
