// What every answer channel shares: the answer built as its own text, and the holds that stay
// until the web view has taken the answer.
#include <utility>

#include "webview/webview.h"

namespace veltrane::webview {
namespace {

// The opening the bridge's answer text has for a resolved call ({"ok":true,"value":...}), as
// the JSON writer spells it.
constexpr std::string_view RESOLVED_OPENING = R"({"ok":true,"value":)";

}  // namespace

std::size_t answer_text_bytes(std::size_t value_bytes) {
  return RESOLVED_OPENING.size() + value_bytes + 1;
}

std::string begin_answer_text(std::size_t value_bytes) {
  std::string text;
  text.reserve(answer_text_bytes(value_bytes));
  text.append(RESOLVED_OPENING);
  return text;
}

void end_answer_text(std::string& text) { text.push_back('}'); }

void Reply::resolve_answer_text(std::string answer_text) {
  auto parsed = nlohmann::json::parse(answer_text, nullptr, false);
  std::string().swap(answer_text);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value"))
    return reject(std::string("the answer could not be made"));
  resolve(std::move(parsed["value"]));
}

void Reply::hold_until_delivered(std::shared_ptr<void> hold) {
  std::lock_guard lock(holds_mu_);
  holds_.push_back(std::move(hold));
}

std::vector<std::shared_ptr<void>> Reply::take_holds() {
  std::lock_guard lock(holds_mu_);
  return std::exchange(holds_, {});
}

}  // namespace veltrane::webview
