#include <algorithm>

#include "base/try.h"
#include "ondrix/blocks/blocks.h"

namespace ondrix::blocks::compile {
namespace {
bool is_line_break(char c) { return c == '\r' || c == '\n'; }

std::string join_path(const std::vector<std::string>& path) {
  std::size_t n = path.empty() ? 0 : path.size() - 1;
  for (const auto& s : path) n += s.size();
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}
}  // namespace

error::PromptResult<void> compile_block(const Block& block, const std::vector<Behavior>& active,
                                        CompileAs inherited, std::vector<std::string>& path,
                                        std::vector<CompiledBlock>& out) {
  if (!block.behaviors.empty()) {
    bool any = std::any_of(block.behaviors.begin(), block.behaviors.end(), [&](Behavior b) {
      return std::find(active.begin(), active.end(), b) != active.end();
    });
    if (!any) return {};
  }
  const CompileAs mode = block.compile_as != CompileAs::defer ? block.compile_as : inherited;
  path.push_back(block.name);
  const std::size_t mark = out.size();

  std::size_t start = 0;
  while (start < block.text.size() && is_line_break(block.text[start])) ++start;
  if (start < block.text.size()) {
    CompiledBlock cb;
    cb.segments = path;
    cb.path = join_path(path);
    cb.text.assign(block.text, start);
    cb.behaviors = block.behaviors;
    cb.compile_as = mode;
    out.push_back(std::move(cb));
  }

  for (const Block& child : block.children) {
    TRY(compile_block(child, active, mode, path, out));
  }

  if (block.end_with_newline && out.size() > mark) {
    std::string& text = out.back().text;
    while (!text.empty() && is_line_break(text.back())) text.pop_back();
    text.push_back('\n');
  }
  path.pop_back();
  return {};
}

error::PromptResult<std::vector<CompiledBlock>> compiled_blocks(const Prompt& prompt) {
  if (prompt.root.compile_as == CompileAs::defer)
    return std::unexpected(error::PromptCompileError::compile_error(ROOT_MODE_MISSING));
  std::vector<std::string> path;
  std::vector<CompiledBlock> out;
  TRY(compile_block(prompt.root, prompt.behaviors, prompt.root.compile_as, path, out));
  return out;
}

namespace {
// compile_block's walk writing the texts straight into one string. An emitted text never
// consists of line breaks alone (its leading ones are dropped and something remains), so
// trimming the end of the string never reaches into an earlier block's text.
void append_block(const Block& block, const std::vector<Behavior>& active, std::string& out,
                  std::size_t& emitted) {
  if (!block.behaviors.empty()) {
    bool any = std::any_of(block.behaviors.begin(), block.behaviors.end(), [&](Behavior b) {
      return std::find(active.begin(), active.end(), b) != active.end();
    });
    if (!any) return;
  }
  const std::size_t mark = emitted;
  std::size_t start = 0;
  while (start < block.text.size() && is_line_break(block.text[start])) ++start;
  if (start < block.text.size()) {
    out.append(block.text, start);
    ++emitted;
  }
  for (const Block& child : block.children) append_block(child, active, out, emitted);
  if (block.end_with_newline && emitted > mark) {
    while (!out.empty() && is_line_break(out.back())) out.pop_back();
    out.push_back('\n');
  }
}

// An upper bound of the compiled text's size: every text and one line feed per block.
std::size_t text_bound(const Block& block) {
  std::size_t n = block.text.size() + 1;
  for (const Block& child : block.children) n += text_bound(child);
  return n;
}
}  // namespace

error::PromptResult<std::string> compile_prompt(const Prompt& prompt) {
  if (prompt.root.compile_as == CompileAs::defer)
    return std::unexpected(error::PromptCompileError::compile_error(ROOT_MODE_MISSING));
  std::string text;
  // One allocation: a prompt with a schema in it runs to a megabyte, grown in doublings otherwise.
  text.reserve(text_bound(prompt.root));
  std::size_t emitted = 0;
  append_block(prompt.root, prompt.behaviors, text, emitted);
  return text;
}

}  // namespace ondrix::blocks::compile
