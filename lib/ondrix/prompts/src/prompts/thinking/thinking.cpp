/*
 * Builds the "thinking" section of a prompt as a tree of named blocks, with a helper that turns
 * section content, either a block list or a text, into one block. The children stand in reading
 * order: process, objective, steps, example heading, example lines. The parent carries the
 * metathinking behavior, while its texts are compiled as static_.
 */
#include "ondrix/blocks/texts.h"
#include "sections_internal.h"

namespace ondrix::prompts {
using blocks::Behavior;
using blocks::Block;
using blocks::CompileAs;

// List content becomes the children as it is, so `inner_name` and `mode` have no effect on it. For
// a text, `inner_name` adds one more level of nesting.
Block section_block(SectionContent content, std::string_view name,
                    std::optional<std::string_view> inner_name, CompileAs mode) {
  if (auto* list = std::get_if<std::vector<Block>>(&content.content))
    return Block::make_children(std::move(*list), {}, name);
  std::string& text = std::get<std::string>(content.content);
  // Only line feeds are trimmed; a carriage return or blank stops the trimming.
  std::size_t begin = text.find_first_not_of('\n');
  std::string trimmed;
  // Text that is empty or all line feeds gives npos and still makes a block, with empty text. For
  // "\n\nab\n", begin is 2 and end is 3, so substr(2, 2) keeps "ab".
  if (begin != std::string::npos) {
    std::size_t end = text.find_last_not_of('\n');
    trimmed = text.substr(begin, end - begin + 1);
  }
  if (!inner_name) return Block::make_text(std::move(trimmed), {}, name).with_mode(mode);
  std::vector<Block> kids;
  kids.push_back(Block::make_text(std::move(trimmed), {}, *inner_name).with_mode(mode));
  return Block::make_children(std::move(kids), {}, name);
}

Block thinking_with_compile_as(std::string objective, std::string steps, std::string example) {
  std::vector<Block> kids;
  kids.push_back(Block::make_text(texts::prepared(texts::TextId::thinking_process), {}, "process")
                     .with_mode(CompileAs::static_));
  // Ends with the heading of the steps, so the steps block must come right after this one.
  std::string obj = "### Current Thinking Objective\n\n";
  obj += objective;
  obj += "\n\n### Current Thinking Steps\n\n";
  kids.push_back(Block::make_text(std::move(obj), {}, "objective").with_mode(CompileAs::static_));
  kids.push_back(section_block({std::move(steps)}, "steps", std::nullopt, CompileAs::static_));
  kids.push_back(Block::make_text("### Example Of Current Thinking Steps\n\nExample thinking trace "
                                  "(follow the format exactly):\n\n",
                                  {}, "example")
                     .with_mode(CompileAs::static_));
  kids.push_back(section_block({std::move(example)}, "example", "lines", CompileAs::static_));
  return Block::make_children(std::move(kids), {Behavior::metathinking}, "thinking");
}

}  // namespace ondrix::prompts
