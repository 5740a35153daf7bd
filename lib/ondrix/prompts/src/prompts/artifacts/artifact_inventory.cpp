/*
 * Turns a list of artifacts into the inventory text of a prompt and wraps that text in a block
 * tied to the artifact_use behavior. The block builder fetches the heading and passes it to the
 * formatter, which fills one line template per artifact and numbers the artifacts separately
 * within each type. Calculations take a template of their own and no number.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <unordered_map>

#include "ondrix/blocks/texts.h"
#include "sections_internal.h"

namespace ondrix::prompts::artifacts::artifact_inventory {
using blocks::Behavior;
using blocks::Block;
using texts::TextId;

namespace {
// Full Unicode upper-case mapping (ß becomes SS), independent of the process locale.
std::string to_upper_full(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result the same on every machine. Under a Turkish locale, for
  // example, "i" would become a dotted capital.
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}
}  // namespace

std::string format_artifacts(const std::vector<ArtifactData>& artifacts, std::string_view heading) {
  // Without artifacts the heading is dropped too, so no title stands over an empty list.
  if (artifacts.empty()) return {};
  std::string out(heading);
  std::unordered_map<std::string, std::uint64_t> counts;
  // The templates are fetched once and copied for each artifact, because replace_all changes its
  // text in place.
  const std::string calculation = texts::prepared(TextId::artifact_calculation_line);
  const std::string plot_template = texts::prepared(TextId::artifact_plot_type);
  const std::string line_template = texts::prepared(TextId::artifact_line);
  for (const ArtifactData& a : artifacts) {
    if (a.artifact_type == "calculation") {
      std::string line = calculation;
      replace_all(line, "{description}", a.description);
      out += line;
      continue;
    }
    // A new type starts at zero and is raised before use. The types chart, calculation, chart,
    // table give the counts 1, none, 2 and 1. The key is the type as given, so "Chart" and "chart"
    // count apart although both print in upper case.
    const std::uint64_t count = ++counts[a.artifact_type];
    // Stays empty without a plot type, which removes the placeholder from the line.
    std::string plot;
    if (a.plot_type) {
      plot = plot_template;
      replace_all(plot, "{ptype}", *a.plot_type);
    }
    std::string line = line_template;
    replace_all(line, "{type_upper}", to_upper_full(a.artifact_type));
    replace_all(line, "{count}", std::to_string(count));
    replace_all(line, "{plot_type}", plot);
    // The description goes in last, so text in it that looks like one of the earlier placeholders
    // is left as written.
    replace_all(line, "{description}", a.description);
    out += line;
  }
  return out;
}

Block artifact_inventory_block(const std::vector<ArtifactData>& artifacts) {
  std::string heading = texts::prepared(TextId::artifact_inventory_heading);
  std::vector<Block> kids;
  kids.push_back(Block::make_text(format_artifacts(artifacts, heading), {Behavior::artifact_use},
                                  "inventory"));
  return Block::make_children(std::move(kids), {Behavior::artifact_use}, "artifact");
}

}  // namespace ondrix::prompts::artifacts::artifact_inventory
