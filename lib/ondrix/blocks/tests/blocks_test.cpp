/*
 * Checks the behavior lists, the block factories and the compile walk. The helpers build small
 * trees, compile them and compare path, text and mode of each emitted block in order. Most
 * compiler tests go through compiled_blocks, and one also checks the single string from
 * compile_prompt. Paths are written from the root down, such as "R.P.b".
 */
#include "ondrix/blocks/blocks.h"

#include <gtest/gtest.h>

namespace {
using namespace ondrix::blocks;
using ondrix::error::PromptCompileError;

Block leaf(std::string text, std::string_view name, std::vector<Behavior> tags = {}) {
  return Block::make_text(std::move(text), std::move(tags), name);
}
Block inner(std::vector<Block> kids, std::string_view name, std::vector<Behavior> tags = {}) {
  return Block::make_children(std::move(kids), std::move(tags), name);
}
// Moves the blocks in; a braced vector initializer would copy each one with its subtree.
std::vector<Block> list(Block a) {
  std::vector<Block> v;
  v.push_back(std::move(a));
  return v;
}
std::vector<Block> list(Block a, Block b) {
  std::vector<Block> v = list(std::move(a));
  v.push_back(std::move(b));
  return v;
}

// The root needs an explicit mode, or the expectation here fails and an empty list comes back. By
// default every behavior is active, so tags filter nothing.
std::vector<CompiledBlock> compile(Block root, std::vector<Behavior> active = all_behaviors()) {
  auto r = compile::compiled_blocks(Prompt{std::move(root), std::move(active)});
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<CompiledBlock>{};
}

// The mode is kept as its enum number; in the expectations below 1 is static_, 3 is last_only and
// 4 is every_turn.
struct Emitted {
  std::string path;
  std::string text;
  int mode;
};
std::vector<Emitted> emitted(const std::vector<CompiledBlock>& blocks) {
  std::vector<Emitted> out;
  for (const auto& b : blocks) out.push_back({b.path, b.text, static_cast<int>(b.compile_as)});
  return out;
}
void expect_emitted(const std::vector<CompiledBlock>& got, const std::vector<Emitted>& want) {
  auto g = emitted(got);
  // A fatal assertion, so with a wrong count the helper returns before the loop can read past the
  // end of `want`.
  ASSERT_EQ(g.size(), want.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_EQ(g[i].path, want[i].path) << i;
    EXPECT_EQ(g[i].text, want[i].text) << i;
    EXPECT_EQ(g[i].mode, want[i].mode) << i;
  }
}

// An empty map means everything is on. Switching custom_sql off leaves 16 of 17, and naming
// formatting as true adds nothing.
TEST(ActiveBehaviors, SwitchMapRules) {
  EXPECT_EQ(active_behaviors({}), all_behaviors());
  auto some = active_behaviors({{Behavior::custom_sql, false}, {Behavior::formatting, true}});
  EXPECT_EQ(some.size(), 16u);
  EXPECT_EQ(std::find(some.begin(), some.end(), Behavior::custom_sql), some.end());
  EXPECT_TRUE(std::is_sorted(some.begin(), some.end()));
  BehaviorSwitches off;
  for (auto b : all_behaviors()) off[b] = false;
  EXPECT_TRUE(active_behaviors(off).empty());
}

// A new block starts with the closing newline on and the mode deferred to its parent.
TEST(Block, ConstructorsAndNames) {
  auto a = leaf("x", "a");
  EXPECT_TRUE(a.end_with_newline);
  EXPECT_EQ(a.compile_as, CompileAs::defer);
  auto e = inner({}, "empty");
  EXPECT_TRUE(e.text.empty());
  EXPECT_TRUE(e.children.empty());
  EXPECT_THROW(leaf("x", ""), std::invalid_argument);
  EXPECT_THROW(inner({}, ""), std::invalid_argument);
  EXPECT_EQ(behavior_name(Behavior::grain_consideration), "grain_consideration");
  EXPECT_EQ(behavior_from_name("branding"), Behavior::branding);
  EXPECT_FALSE(behavior_from_name("Branding").has_value());
}

// Line breaks before a text are dropped and those after it become exactly one: "\n\nWorld\n\n\n"
// gives "World\n", and "Hello" gains its line feed.
TEST(Compiler, LeadingBreaksAndClosingNewline) {
  auto root = inner(list(leaf("Hello", "A"), leaf("\n\nWorld\n\n\n", "B")), "R")
                  .with_mode(CompileAs::static_);
  auto got = compile(std::move(root));
  expect_emitted(got, {{"R.A", "Hello\n", 1}, {"R.B", "World\n", 1}});
  EXPECT_EQ(got[0].segments, (std::vector<std::string>{"R", "A"}));

  // Only \r and \n are stripped in front, so the indentation stays. B is nothing but line breaks
  // and emits nothing.
  auto p = Prompt{inner(list(leaf("\r\n  indented", "A"), leaf("\n\n", "B")), "R")
                      .with_mode(CompileAs::static_),
                  all_behaviors()};
  EXPECT_EQ(*compile::compile_prompt(p), "  indented\n");
}

// With nothing emitted below it, the closing newline rule of B and R has no text to act on, so no
// lone line feed appears.
TEST(Compiler, EmptyAndBreakOnlyTextsEmitNothing) {
  auto root = inner(list(leaf("", "A"), inner(list(leaf("\r\n\n", "C")), "B")), "R")
                  .with_mode(CompileAs::last_only);
  EXPECT_TRUE(compile(std::move(root)).empty());
}

// The untagged child goes with its filtered parent, while "both" stays because formatting, one of
// its two tags, is still active.
TEST(Compiler, BehaviourFilterCoversSubtree) {
  auto root = inner(list(inner(list(leaf("child", "c")), "sql", {Behavior::custom_sql}),
                         leaf("both", "both", {Behavior::custom_sql, Behavior::formatting})),
                    "R")
                  .with_mode(CompileAs::static_);
  auto active = active_behaviors({{Behavior::custom_sql, false}});
  expect_emitted(compile(std::move(root), active), {{"R.both", "both\n", 1}});
}

// A block's own text comes before its children. The closing newline of c goes to the last text
// emitted under it, which is "deep", so "own" ends without one. The mode of g overrides last_only
// for d, while c inherits it from the root.
TEST(Compiler, ModeInheritanceAndOwnText) {
  Block grand = inner(list(leaf("deep", "d")), "g").with_mode(CompileAs::every_turn);
  Block child = leaf("own", "c");
  child.children.push_back(std::move(grand));
  auto root = inner(list(std::move(child)), "R").with_mode(CompileAs::last_only);
  expect_emitted(compile(std::move(root)), {{"R.c", "own", 3}, {"R.c.g.d", "deep\n", 4}});
}

// Clearing the flag switches off only the block's own rule. R applies its rule to "b" once more
// after P, which changes nothing because line breaks are trimmed before one is added.
TEST(Compiler, ClearedFlagAndParentRule) {
  auto a = leaf("a\n\n", "a").without_newline();
  auto b = leaf("b", "b").without_newline();
  auto root =
      inner(list(std::move(a), inner(list(std::move(b)), "P")), "R").with_mode(CompileAs::static_);
  // "a" keeps its text; "b" is the last emitter under P, whose rule closes it with one LF.
  expect_emitted(compile(std::move(root)), {{"R.a", "a\n\n", 1}, {"R.P.b", "b\n", 1}});
}

// Sibling names need not be unique, so a path does not identify a single compiled block.
TEST(Compiler, SameNamesSamePathsAndRootWithoutMode) {
  auto root = inner(list(leaf("1", "x"), leaf("2", "x")), "R").with_mode(CompileAs::static_);
  auto got = compile(std::move(root));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, got[1].path);

  // The root has no parent to take a mode from, so deferring there is an error even when the tree
  // would emit nothing.
  Prompt p{inner({}, "R"), all_behaviors()};
  auto r = compile::compiled_blocks(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PromptCompileError::compile_error("root must set compile_as explicitly"));
  EXPECT_EQ(r.error().debug_string(), "CompileError(\"root must set compile_as explicitly\")");
}

// Copying a block copies its children as well, so the change in `copy` must not show in `root`.
TEST(Compiler, DeepCopyCompilesTheSame) {
  auto root = inner(list(leaf("a", "a", {Behavior::citing}), inner(list(leaf("b", "b")), "i")), "R")
                  .with_mode(CompileAs::hoist_latest);
  Block copy = root;
  copy.children[0].text = "changed";
  EXPECT_NE(compile(root), compile(copy));
  Block again = root;
  EXPECT_EQ(compile(root), compile(std::move(again)));
}

}  // namespace
