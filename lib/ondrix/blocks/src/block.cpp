/*
 * Maps behaviors to and from their text names, turns a switch map into the list of behaviors that
 * are on, and builds the two shapes of block, one with text and one with children. The behavior
 * functions go by the numeric value of the enum, which doubles as the index into a single name
 * table. The list from active_behaviors has the form that the compile step compares a block's tags
 * against.
 */
#include <array>
#include <stdexcept>

#include "ondrix/blocks/blocks.h"

namespace ondrix::blocks {
namespace {
// Indexed by the numeric value of Behavior, so the entries must stand in the order of the
// enumerators. A new behavior needs its name here too: a list shorter than BEHAVIOR_COUNT still
// compiles and leaves empty names at the end.
constexpr std::array<std::string_view, BEHAVIOR_COUNT> BEHAVIOR_NAMES = {"formatting",
                                                                         "citing",
                                                                         "memory_management",
                                                                         "disambiguation",
                                                                         "metathinking",
                                                                         "join_consideration",
                                                                         "previous_understanding",
                                                                         "custom_sql",
                                                                         "artifact_use",
                                                                         "dsl_guidelines",
                                                                         "steerability",
                                                                         "data_quality_checking",
                                                                         "state_assumptions",
                                                                         "avoid_math",
                                                                         "grain_consideration",
                                                                         "tenacity",
                                                                         "branding"};

// Both factories call this before they build anything, since the name becomes a segment of the
// dotted path of a compiled block.
void check_name(std::string_view name) {
  if (name.empty()) throw std::invalid_argument("Block name must be non-empty");
}
}  // namespace

// at() throws std::out_of_range when b was cast from a number beyond the table.
std::string_view behavior_name(Behavior b) {
  return BEHAVIOR_NAMES.at(static_cast<std::size_t>(b));
}

// The match is exact and case-sensitive: "branding" is found, "Branding" gives nullopt.
std::optional<Behavior> behavior_from_name(std::string_view name) {
  for (std::size_t i = 0; i < BEHAVIOR_NAMES.size(); ++i)
    if (BEHAVIOR_NAMES[i] == name) return static_cast<Behavior>(i);
  return std::nullopt;
}

std::vector<Behavior> all_behaviors() {
  std::vector<Behavior> out;
  out.reserve(BEHAVIOR_COUNT);
  for (std::size_t i = 0; i < BEHAVIOR_COUNT; ++i) out.push_back(static_cast<Behavior>(i));
  return out;
}

// A behavior missing from the map counts as on; only an explicit false removes it. The loop runs
// over the enum and not over the map, so the result is in enum order without duplicates.
std::vector<Behavior> active_behaviors(const BehaviorSwitches& switches) {
  std::vector<Behavior> out;
  out.reserve(BEHAVIOR_COUNT);
  for (std::size_t i = 0; i < BEHAVIOR_COUNT; ++i) {
    auto b = static_cast<Behavior>(i);
    auto it = switches.find(b);
    if (it != switches.end() && !it->second) continue;
    out.push_back(b);
  }
  return out;
}

// An empty tag list keeps the block under every set of active behaviors; otherwise one active tag
// is enough.
Block Block::make_text(std::string text, std::vector<Behavior> tags, std::string_view name) {
  check_name(name);
  Block b;
  b.text = std::move(text);
  b.behaviors = std::move(tags);
  b.name = std::string(name);
  return b;
}

// The block's own text stays empty, so it emits nothing itself, but its tags and mode still govern
// the children.
Block Block::make_children(std::vector<Block> children, std::vector<Behavior> tags,
                           std::string_view name) {
  check_name(name);
  Block b;
  b.children = std::move(children);
  b.behaviors = std::move(tags);
  b.name = std::string(name);
  return b;
}

}  // namespace ondrix::blocks
