// The one-shot prompts: a root named like the key over one leaf.

#include "codec/debug_quote.h"
#include "ondrix/blocks/texts.h"
#include "sections_internal.h"

namespace ondrix::prompts {
using blocks::Block;
using blocks::CompileAs;
using blocks::Prompt;
using texts::TextId;

namespace {
// Builds the tree that the prompts below share: one text leaf inside one root. The mode is set on
// the root alone, so a caller picks how the whole prompt is compiled, and the leaf gets no mode or
// behaviours here. The prompt itself is returned with all behaviours enabled.
Prompt two_level(std::string_view root, std::string_view leaf, std::string text, CompileAs mode) {
  std::vector<Block> kids;
  kids.push_back(Block::make_text(std::move(text), {}, leaf));
  return Prompt{Block::make_children(std::move(kids), {}, root).with_mode(mode),
                blocks::all_behaviors()};
}
}  // namespace

namespace functions {
// Writes the items in brackets, separated by a comma and a space. The quoting is left to
// append_debug_quoted, which writes straight into the output. An empty list gives "[]", so the
// placeholder it replaces never ends up blank.
std::string list_notation(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    veltrane::codec::append_debug_quoted(out, items[i]);
  }
  out += ']';
  return out;
}

// Numbers from 1 and trims each item, so {" a", "b "} becomes "1. a" and "2. b" on two lines. A
// blank item keeps its number, which holds the numbering in step with the caller's list. No items
// give an empty string.
std::string numbered_lines(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += std::to_string(i + 1);
    out += ". ";
    out += trim_white_space(items[i]);
  }
  return out;
}

namespace extraction {
Prompt prompt(ExtractionPromptParams params) {
  std::string t = texts::get(TextId::extraction);
  replace_all(t, "{texts_str}", list_notation(params.texts));
  replace_all(t, "{extraction}", params.extraction);
  return two_level("extraction", "prompt", std::move(t), CompileAs::last_only);
}
}  // namespace extraction

namespace classification {
// Exactly one text selects the single wording. Any other size, zero included, takes the batch
// wording, where an empty list yields the count "0" and no numbered lines.
Prompt prompt(ClassificationPromptParams params) {
  const std::string labels = list_notation(params.labels);
  std::string main;
  std::string closing;
  if (params.texts.size() == 1) {
    main = texts::get(TextId::classification_single);
    replace_all(main, "{labels_str}", labels);
    replace_all(main, "{text}", params.texts.front());
    closing = texts::get(TextId::classification_single_closing);
  } else {
    // Used twice, in the main text and in the closing, so both name the same number of texts.
    const std::string count = std::to_string(params.texts.size());
    main = texts::get(TextId::classification_batch);
    replace_all(main, "{count}", count);
    replace_all(main, "{labels_str}", labels);
    replace_all(main, "{joined_texts}", numbered_lines(params.texts));
    closing = texts::get(TextId::classification_batch_closing);
    replace_all(closing, "{count}", count);
  }
  return two_level("classification", "main", main + "\n\n" + closing, CompileAs::last_only);
}
}  // namespace classification

namespace pole_generation {
// The sample values are joined one per line as they come, without the numbering, trimming or
// quoting that other prompts here apply.
Prompt prompt(PoleGenerationPromptParams params) {
  std::string sample;
  for (std::size_t i = 0; i < params.sample.size(); ++i) {
    if (i) sample += '\n';
    sample += params.sample[i];
  }
  std::string t = texts::prepared(TextId::pole_generation);
  replace_all(t, "{frm}", params.frm);
  replace_all(t, "{to}", params.to);
  replace_all(t, "{sample_str}", sample);
  return two_level("pole_generation", "prompt", std::move(t), CompileAs::last_only);
}
}  // namespace pole_generation

namespace synthetic_generation {
Prompt prompt(SyntheticGenerationPromptParams params) {
  std::string columns;
  for (std::size_t i = 0; i < params.columns.size(); ++i) {
    if (i) columns += '\n';
    // A column named "age" with the description "years" becomes "- age: years".
    columns += "- " + params.columns[i].name + ": " + params.columns[i].description;
  }
  std::string t = texts::prepared(TextId::synthetic_generation);
  replace_all(t, "{columns_text}", columns);
  return two_level("synthetic_generation", "prompt", std::move(t), CompileAs::last_only);
}
}  // namespace synthetic_generation

namespace merge {
Prompt prompt(MergePromptParams params) {
  std::string t = texts::prepared(TextId::merge);
  replace_all(t, "{category}", params.category);
  replace_all(t, "{labels_str}", list_notation(params.labels));
  return two_level("merge", "prompt", std::move(t), CompileAs::last_only);
}
}  // namespace merge

namespace filter {
// Splits on the number of texts as the classification prompt does, so an empty list goes to the
// batch wording. A single text is inserted untouched, while batch texts are trimmed by
// numbered_lines.
Prompt prompt(FilterPromptParams params) {
  std::string t;
  if (params.texts.size() == 1) {
    t = texts::get(TextId::filter_single);
    replace_all(t, "{category}", params.category);
    replace_all(t, "{text}", params.texts.front());
  } else {
    t = texts::get(TextId::filter_batch);
    replace_all(t, "{count}", std::to_string(params.texts.size()));
    replace_all(t, "{category}", params.category);
    replace_all(t, "{numbered_texts}", numbered_lines(params.texts));
  }
  return two_level("filter", "prompt", std::move(t), CompileAs::last_only);
}
}  // namespace filter
}  // namespace functions

namespace variables::column_description {
Prompt prompt(ColumnDescriptionPromptParams params) {
  std::string language = texts::get(TextId::column_description_language);
  // The language code is filled in before the pieces are joined. The caller's context is appended
  // rather than substituted, so braces inside it stay as they are.
  replace_all(language, "{language_code}", params.language_code);
  std::string t =
      texts::get(TextId::column_description_opening) + params.context + "\n\n" + language;
  return two_level("column_description", "main", std::move(t), CompileAs::last_only);
}
}  // namespace variables::column_description

namespace sql::sql_explanation {
Prompt prompt(SqlExplanationPromptParams params) {
  std::string t = texts::prepared(TextId::sql_explanation);
  replace_all(t, "{sql}", params.sql);
  replace_all(t, "{artifact_type}", params.artifact_type);
  return two_level("sql_explanation", "prompt", std::move(t), CompileAs::last_only);
}
}  // namespace sql::sql_explanation

namespace text::message {
// No template is involved: the caller's content becomes the leaf as it is. This prompt compiles on
// every turn, where the others built by two_level use last_only.
Prompt prompt(MessagePromptParams params) {
  return two_level("message", "prompt", std::move(params.content), CompileAs::every_turn);
}
}  // namespace text::message

}  // namespace ondrix::prompts
