/*
 * Renders a prompt as a plain text report for developers. dump_prompt resolves the key, parses the
 * parameters and builds the prompt, then hands it to dump_blocks, which compiles it and lists the
 * blocks before the joined text. A failure at any step returns a one-line "error:" report and
 * leaves ok false.
 */
#include "prompt_dump.h"

#include "dispatch_internal.h"

namespace ondrix::prompts::tools {

namespace {
std::string_view mode_name(blocks::CompileAs m) {
  switch (m) {
    case blocks::CompileAs::defer:
      return "defer";
    case blocks::CompileAs::static_:
      return "static";
    case blocks::CompileAs::hoist_latest:
      return "hoist_latest";
    case blocks::CompileAs::last_only:
      return "last_only";
    case blocks::CompileAs::every_turn:
      return "every_turn";
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new mode is not named here.
  return "?";
}
}  // namespace

std::string dump_prompt(std::string_view key_text, std::string_view params_text, bool& ok) {
  ok = false;
  auto key = prompt_key_from_str(key_text);
  if (!key) return "error: Unknown prompt key: " + std::string(key_text) + "\n";
  auto params = parse_params(params_text);
  if (!params) return "error: unreadable parameters: " + params.error().message + "\n";
  auto p = prompt(*key, std::move(*params));
  if (!p) return "error: " + p.error().debug_string() + "\n";
  return dump_blocks(*p, ok);
}

std::string dump_blocks(const blocks::Prompt& p, bool& ok) {
  ok = false;
  auto compiled = blocks::compile::compiled_blocks(p);
  if (!compiled) return "error: " + compiled.error().debug_string() + "\n";

  std::string out;
  std::string text;
  std::size_t n = 0;
  for (const auto& b : *compiled) {
    out += "=== block " + std::to_string(++n) + ": " + b.path + "\n";
    out += "mode: " + std::to_string(static_cast<int>(b.compile_as)) + " " +
           std::string(mode_name(b.compile_as)) + "\n";
    out += "tags:";
    if (b.behaviors.empty()) out += " (none)";
    for (std::size_t i = 0; i < b.behaviors.size(); ++i)
      out += std::string(i ? ", " : " ") + std::string(blocks::behavior_name(b.behaviors[i]));
    out += "\n---\n";
    out += b.text;
    // The marker goes into the block listing only; the joined text below keeps the block's exact
    // bytes.
    if (!b.text.ends_with('\n')) out += "\n[no final line feed]\n";
    text += b.text;
  }
  // The size counts bytes, so "é" in UTF-8 adds 2.
  out += "=== text (" + std::to_string(text.size()) + " bytes)\n";
  out += text;
  ok = true;
  return out;
}

}  // namespace ondrix::prompts::tools
